"""tools/host-system: the host's system from its os-release and dpkg's architecture, each field of
a supported one (Debian 12 and 13, amd64, with their LLVM majors), and every other host refused in
one line that names the supported systems and shows nothing raw; tools/install-packages asks no
package tool on such a host."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SUPPORTED = "the supported systems are Debian 12 (bookworm) and Debian 13 (trixie), amd64"
# dpkg --print-architecture as the host gives it; the stand-in's starts are logged.
DPKG = """#!/bin/sh
echo "dpkg $*" >> "$STARTS"
echo "$ARCHITECTURE"
"""


class HostSystemTest(unittest.TestCase):
    def run_with(self, os_release, *arguments, architecture="amd64", program="host-system"):
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            (folder / "os-release").write_text(os_release)
            for name in ("dpkg", "dpkg-query", "apt-get"):
                (folder / name).write_text(DPKG)
                (folder / name).chmod(0o755)
            env = dict(os.environ, PATH=f"{folder}:{os.environ['PATH']}", OS_RELEASE=str(folder / "os-release"),
                       ARCHITECTURE=architecture, STARTS=str(folder / "starts"))
            result = subprocess.run([ROOT / "tools" / program, *arguments], env=env, capture_output=True, text=True,
                                    check=False)
            starts = (folder / "starts").read_text().splitlines() if (folder / "starts").exists() else []
            return result, starts

    def test_each_field_of_a_supported_system(self):
        bookworm = 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nID=debian\nVERSION_ID="12"\nVERSION_CODENAME=bookworm\n'
        trixie = "ID='debian'\nVERSION_CODENAME=\"trixie\"\n"
        cases = [(bookworm, [], "Debian 12"), (bookworm, ["codename"], "bookworm"), (bookworm, ["llvm-major"], "16"),
                 (trixie, [], "Debian 13"), (trixie, ["codename"], "trixie"), (trixie, ["llvm-major"], "19")]
        for os_release, arguments, printed in cases:
            with self.subTest(os_release=os_release, arguments=arguments):
                result, _ = self.run_with(os_release, *arguments)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, printed + "\n", ""))

    def test_any_other_host_is_refused_in_one_line(self):
        cases = [
            ("Ubuntu", 'PRETTY_NAME="Ubuntu 24.04 LTS"\nID=ubuntu\nVERSION_CODENAME=noble\n', "amd64",
             "this host is Ubuntu 24.04 LTS (amd64)"),
            ("Debian 11", "ID=debian\nVERSION_CODENAME=bullseye\n", "amd64", "this host is an unknown system (amd64)"),
            ("Debian 12 on arm64", "PRETTY_NAME=Debian\nID=debian\nVERSION_CODENAME=bookworm\n", "arm64",
             "this host is Debian (arm64)"),
            ("a codename alone", "VERSION_CODENAME=bookworm\n", "amd64", "this host is an unknown system (amd64)"),
            ("controls in its name", 'PRETTY_NAME="Evil\x1b]0;title\x07"\nID=evil\n', "amd64",
             "this host is Evil??0?title? (amd64)"),
            ("no os-release", "", "amd64", "this host is an unknown system (amd64)"),
        ]
        for what, os_release, architecture, words in cases:
            with self.subTest(case=what):
                result, _ = self.run_with(os_release, "llvm-major", architecture=architecture)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", f"{words}: {SUPPORTED}\n"))

    def test_install_packages_refuses_such_a_host_before_any_package_tool(self):
        result, starts = self.run_with("ID=ubuntu\nVERSION_CODENAME=noble\n", "wine", program="install-packages")
        self.assertEqual((result.returncode, result.stderr), (1, f"this host is an unknown system (amd64): {SUPPORTED}\n"))
        self.assertEqual(starts, ["dpkg --print-architecture"])


if __name__ == "__main__":
    unittest.main()
