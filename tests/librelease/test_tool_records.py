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

    def test_the_owner_of_each_path_that_dpkg_query_names(self):
        search = ("coreutils: /bin/ls\n"
                  "libssl3:amd64: /lib/x86_64-linux-gnu/libcrypto.so.3\n"
                  "gcc-12, g++-12: /usr/share/doc/gcc-12\n"
                  "diversion by dash from: /bin/sh\n"
                  "diversion by dash to: /bin/sh.distrib\n"
                  "dash: /bin/sh\n"
                  "other: /bin/ls\n"
                  "tool: /opt/a: b\n")
        self.assertEqual(buildinfo.owners_in(search), {
            "/bin/ls": "coreutils", "/lib/x86_64-linux-gnu/libcrypto.so.3": "libssl3:amd64",
            "/usr/share/doc/gcc-12": "gcc-12", "/bin/sh": "dash", "/opt/a: b": "tool"})

    @unittest.skipUnless(shutil.which("dpkg-query"), "dpkg-query is Debian's")
    def test_the_package_of_a_program_that_dpkg_knows_by_its_old_path(self):
        # Under merged /usr, coreutils lists /bin/ls; the program is found as /usr/bin/ls.
        with tempfile.NamedTemporaryFile() as file:
            found = buildinfo.owning_packages([Path("/usr/bin/ls"), Path(file.name)])
        self.assertEqual(list(found), [Path("/usr/bin/ls")])
        self.assertRegex(found[Path("/usr/bin/ls")], r"^coreutils [0-9]\S*$")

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
