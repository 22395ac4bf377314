"""The tools a BUILDINFO records and how verify compares them: the version read from a tool's own
line, the Debian package found for a program under merged /usr, and the lines that name each
tool whose version or package differs, on either side."""

import shutil
import tempfile
import unittest
from pathlib import Path

from tools.librelease import buildinfo, verify
from tools.librelease.buildinfo import BuildInfo, Tool

COMMIT = "c" * 40


class ToolRecordsTest(unittest.TestCase):
    def test_the_version_word_of_a_tools_line(self):
        cases = [
            ("GNU ld (GNU Binutils for Debian) 2.40", "2.40"),
            ("osslsigncode 2.9, using:", "2.9"),
            ("cmake version 3.25.1", "3.25.1"),
            ("x86_64-w64-mingw32-g++ (GCC) 12-win32", "12-win32"),
            ("tool 1.2;", "1.2"),
            ("no number at all", "unknown"),
        ]
        for line, version in cases:
            with self.subTest(line=line):
                self.assertEqual(buildinfo.reported_version(line), version)

    @unittest.skipUnless(shutil.which("dpkg-query"), "dpkg-query is Debian's")
    def test_the_package_of_a_program_that_dpkg_knows_by_its_old_path(self):
        # Under merged /usr, coreutils lists /bin/ls; the program is found as /usr/bin/ls.
        self.assertTrue((buildinfo.owning_package(Path("/usr/bin/ls")) or "").startswith("coreutils "))
        with tempfile.NamedTemporaryFile() as file:
            self.assertIsNone(buildinfo.owning_package(Path(file.name)))

    def test_the_tools_that_differ_are_named_from_both_sides(self):
        published = BuildInfo(COMMIT, "1.0.0.0", 0, (
            Tool("g++", "12", "/usr/bin/x86_64-w64-mingw32-g++", "g++-mingw-w64-x86-64-win32 12.2.0-14+25.2"),
            Tool("ld", "2.40", "/usr/bin/x86_64-w64-mingw32-ld", "binutils-mingw-w64-x86-64 2.40-2+10.3"),
            Tool("python", "3.11.2", "/usr/bin/python3.11", "python3.11-minimal 3.11.2-6")))
        rebuilt = BuildInfo(COMMIT, "1.0.0.0", 0, (
            Tool("g++", "12", "/usr/bin/x86_64-w64-mingw32-g++", "g++-mingw-w64-x86-64-win32 12.2.0-14+25.3"),
            Tool("ld", "2.40", "/usr/bin/x86_64-w64-mingw32-ld", "binutils-mingw-w64-x86-64 2.40-2+10.3"),
            Tool("osslsigncode", "2.9", "/usr/local/bin/osslsigncode", "none (not from a Debian package)")))
        self.assertEqual(verify.tool_differences(published, rebuilt), [
            "tool differs: g++: 12 here (package g++-mingw-w64-x86-64-win32 12.2.0-14+25.3), '12' in BUILDINFO "
            "(package 'g++-mingw-w64-x86-64-win32 12.2.0-14+25.2')",
            "tool differs: osslsigncode: 2.9 here (package none (not from a Debian package)), not in BUILDINFO",
            "tool differs: python: not used here, '3.11.2' in BUILDINFO (package 'python3.11-minimal 3.11.2-6')",
        ])
        self.assertEqual(verify.tool_differences(published, published), [])


if __name__ == "__main__":
    unittest.main()
