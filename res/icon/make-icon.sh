#!/usr/bin/env bash
# Regenerates zorvane.ico from the SVG sources next to this script.
# Needs: rsvg-convert (librsvg2-bin), convert (imagemagick), icotool (icoutils).
# Image order in the .ico: 256 px as PNG, then 128, 96, 64, 48, 32, 16 px as 32-bit BMP with alpha.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

for tool in rsvg-convert convert icotool; do
    command -v "$tool" >/dev/null 2>&1 || { echo "make-icon.sh: missing tool: $tool" >&2; exit 1; }
done

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Small sizes use grid-fitted redraws; 48 px and up use the master artwork.
source_for() {
    case "$1" in
        16) echo "$here/zorvane-16.svg" ;;
        32) echo "$here/zorvane-32.svg" ;;
        *)  echo "$here/zorvane.svg" ;;
    esac
}

sizes=(256 128 96 64 48 32 16)
for size in "${sizes[@]}"; do
    rsvg-convert -w "$size" -h "$size" -o "$tmp/raw$size.png" "$(source_for "$size")"
    # Force 8-bit RGBA (PNG colour type 6) whatever rsvg-convert chose.
    convert "$tmp/raw$size.png" -depth 8 "PNG32:$tmp/x$size.png"
done

bmp_images=()
for size in "${sizes[@]:1}"; do
    bmp_images+=("$tmp/x$size.png")
done

# -b 32 keeps full alpha in the BMP entries (icotool would otherwise pick the smallest depth).
icotool -c -b 32 -o "$tmp/zorvane.ico" --raw="$tmp/x256.png" "${bmp_images[@]}"
mv -f "$tmp/zorvane.ico" "$here/zorvane.ico"
echo "wrote $here/zorvane.ico ($(stat -c %s "$here/zorvane.ico") bytes)"
