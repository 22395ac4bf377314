"""tools/install-packages asks dpkg once for every package and installs exactly those that are not
installed: one dpkg knows only as removed and one it has never heard of; not one of several
architectures (which dpkg can name with its architecture), nor one whose name begins another's."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# Stand-ins that log their starts: dpkg-query answers as dpkg 1.21 does for these packages (a
# name it does not know goes to stderr, with exit 1 after the others), apt-get does nothing.
DPKG_QUERY = """#!/bin/sh
echo dpkg-query >> "$STARTS"
for name in "$@"; do
    case "$name" in
        -*) ;;
        make|cmake|python3|python3-pefile|wine64) echo "$name install ok installed";;
        libc6) case "$2" in
                   *binary:Package*) echo "libc6:amd64 install ok installed";;
                   *) echo "libc6 install ok installed";;
               esac;;
        wine) echo "wine deinstall ok config-files";;
        *) echo "dpkg-query: no packages found matching $name" >&2; unknown=1;;
    esac
done
exit ${unknown:-0}
"""
APT_GET = """#!/bin/sh
echo "apt-get $*" >> "$STARTS"
"""


class InstallPackagesTest(unittest.TestCase):
    def starts(self, *packages):
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            for name, text in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET)):
                (folder / name).write_text(text)
                (folder / name).chmod(0o755)
            starts = folder / "starts"
            env = dict(os.environ, PATH=f"{folder}:{os.environ['PATH']}", STARTS=str(starts))
            result = subprocess.run([ROOT / "tools" / "install-packages", *packages], env=env, capture_output=True,
                                    text=True, check=False)
            self.assertEqual(result.returncode, 0, result.stderr)
            return starts.read_text().splitlines() if starts.exists() else []

    @unittest.skipUnless(os.geteuid() == 0, "installs only as root")
    def test_installs_only_what_is_missing(self):
        starts = self.starts("wine", "wine64", "libc6", "osslsigncode")
        self.assertEqual(starts, ["dpkg-query", "apt-get update -q",
                                  "apt-get install -y --no-install-recommends wine osslsigncode"])

    def test_nothing_when_everything_is_installed(self):
        self.assertEqual(self.starts("wine64", "libc6"), ["dpkg-query"])


if __name__ == "__main__":
    unittest.main()
