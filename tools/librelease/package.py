"""The release folder: its file names, the zip, README.txt, SHA256SUMS, and publishing it whole."""

import ctypes
import hashlib
import io
import os
import secrets
import shutil
import tempfile
import time
import zipfile
from pathlib import Path

from . import buildinfo, lifetime
from .refusal import Refusal

PRODUCT = "Zorvane Launcher"
EXECUTABLE = "Zorvane Launcher.exe"
FOLDER = PRODUCT + "/"
CONTRACT_HEADING = "## Behaviour contract"
CHECKSUMS = "SHA256SUMS"
BUILDINFO = "BUILDINFO"
# Files the release build makes that the release folder holds as built: unsigned, not in the zip.
BUILT_ALONGSIDE = ("Zorvane Launcher Conformance.exe",)
ZIP_EARLIEST = 315532800  # 1980-01-01 00:00:00 UTC, the first time a zip entry can carry


def package_name(version):
    return f"Zorvane-Launcher-{version}"


def release_names(version, signed):
    """Every file name a release folder of version holds."""
    names = {BUILDINFO, CHECKSUMS, EXECUTABLE, *BUILT_ALONGSIDE, package_name(version) + ".zip"}
    return names | ({package_name(version) + ".sig"} if signed else set())


def contract_text(root):
    """The README's "Behaviour contract" section, heading included, with CRLF line ends."""
    return contract_of((Path(root) / "README.md").read_text(encoding="utf-8"))


def contract_of(markdown):
    """contract_text of the README.md text markdown."""
    lines = markdown.splitlines()
    if CONTRACT_HEADING not in lines:
        raise Refusal(f"README.md has no '{CONTRACT_HEADING}' section")
    start = lines.index(CONTRACT_HEADING)
    end = next((index for index in range(start + 1, len(lines)) if lines[index].startswith("## ")), len(lines))
    section = lines[start:end]
    while section and not section[-1].strip():
        section.pop()
    return "".join(line + "\r\n" for line in section).encode("utf-8")


def zip_bytes(executable, readme, epoch):
    """Fixed entry times (UTC), modes and order, no extra fields, and stored entries (deflated
    bytes would depend on the zlib build): the same bytes wherever and whenever they are made.
    epoch: 0 to buildinfo.LAST_EPOCH; times before 1980 are dated 1980."""
    if not 0 <= epoch <= buildinfo.LAST_EPOCH:
        raise Refusal(f"the release time {epoch} is outside what a zip entry can carry (1980 to 2107)")
    date_time = time.gmtime(max(epoch, ZIP_EARLIEST))[:6]
    entries = [(FOLDER, None, 0o040755), (FOLDER + "README.txt", readme, 0o100644),
               (FOLDER + EXECUTABLE, executable, 0o100755)]
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_STORED) as archive:
        for name, data, mode in sorted(entries):
            info = zipfile.ZipInfo(name, date_time)
            info.create_system = 3
            info.compress_type = zipfile.ZIP_STORED
            info.external_attr = mode << 16 | (0x10 if data is None else 0)
            archive.writestr(info, b"" if data is None else data)
    return buffer.getvalue()


def checksums(files):
    """sha256sum's own format, names in C order, so that `sha256sum -c SHA256SUMS` checks them."""
    return "".join(f"{hashlib.sha256(files[name]).hexdigest()}  {name}\n" for name in sorted(files)).encode()


def image_version(image):
    import pefile  # python3-pefile, installed with every build

    try:
        pe = pefile.PE(str(image), fast_load=True)
    except FileNotFoundError:
        raise Refusal(f"no image at '{image}': build it first (make gcc)") from None
    except pefile.PEFormatError as error:
        raise Refusal(f"'{image}' is not a Windows image: {error}") from None
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    if not getattr(pe, "VS_FIXEDFILEINFO", None):
        raise Refusal(f"'{image}' carries no version block")
    fixed = pe.VS_FIXEDFILEINFO[0]
    return (f"{fixed.FileVersionMS >> 16}.{fixed.FileVersionMS & 0xFFFF}."
            f"{fixed.FileVersionLS >> 16}.{fixed.FileVersionLS & 0xFFFF}")


def release_files(root, image, info, signing, osslsigncode, work):
    """Every file of the release folder of info (a BuildInfo without tools), by name; signed in
    work, this run's own folder."""
    name = package_name(info.version)
    files = {}
    with tempfile.TemporaryDirectory(prefix="signing-", dir=work) as staging:
        staging = Path(staging)
        unsigned = staging / EXECUTABLE
        shutil.copyfile(image, unsigned)
        if signing.mode:
            files[EXECUTABLE], files[name + ".sig"] = osslsigncode.signed_executable(signing, unsigned, staging,
                                                                                     info.epoch)
        else:
            files[EXECUTABLE] = unsigned.read_bytes()
    for extra in BUILT_ALONGSIDE:
        files[extra] = (Path(image).parent / extra).read_bytes()
    files[name + ".zip"] = zip_bytes(files[EXECUTABLE], contract_text(root), info.epoch)
    files[BUILDINFO] = buildinfo.formatted(buildinfo.probed(info.commit, info.version, info.epoch, signing,
                                                            osslsigncode))
    files[CHECKSUMS] = checksums(files)
    return files


def is_inside(path, folders):
    """True when path, resolved, lies strictly inside one of folders, resolved."""
    resolved = Path(path).resolve()
    return any(resolved != Path(folder).resolve() and resolved.is_relative_to(Path(folder).resolve())
               for folder in folders)


def remove_own_folder(path, root):
    """Removes a folder release.py makes (its build folder), only under the tree's build/ or
    release/, checked once the path is resolved."""
    if not is_inside(path, (Path(root) / "build", Path(root) / "release")):
        raise Refusal(f"'{path}' is not under this tree's build/ or release/: not removed")
    shutil.rmtree(path, ignore_errors=True)


RENAME_NOREPLACE, RENAME_EXCHANGE = 1, 2
AT_FDCWD = -100


def rename_folder(source, target, flags):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(source), AT_FDCWD, os.fsencode(target), flags) != 0:
        error = ctypes.get_errno()
        raise Refusal(f"cannot put '{target}' in place: {os.strerror(error)}")


def publish(output, files, work):
    """Makes the release folder whole beside its place (same file system), then puts it there in
    one step. rename(2) cannot replace a non-empty folder, and removing the old one first would
    leave a moment with none; renameat2's RENAME_EXCHANGE swaps the two names at once, so that
    output is the old folder or the new one, never a part. (A symlink switched by rename would do
    the same, but leaves a link where tools that copy or upload a release expect a folder.) The
    staging folder is claimed in work, this run's folder, before it is made: a run that is killed
    leaves it to the next run to remove, and no run removes a folder it did not make."""
    output = Path(output)
    output.parent.mkdir(parents=True, exist_ok=True)
    staging = output.parent / f".{output.name}.{secrets.token_hex(8)}"
    lifetime.claim(work, staging)
    staging.mkdir(mode=0o700)
    try:
        for name, data in files.items():
            (staging / name).write_bytes(data)
            (staging / name).chmod(0o755 if name.endswith(".exe") else 0o644)
        staging.chmod(0o755)
        if output.is_dir() and not output.is_symlink():
            rename_folder(staging, output, RENAME_EXCHANGE)  # staging now holds the old folder
        else:
            rename_folder(staging, output, RENAME_NOREPLACE)
    finally:
        shutil.rmtree(staging, ignore_errors=True)  # made above: this run's own
