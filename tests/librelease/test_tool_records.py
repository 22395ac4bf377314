"""The tools a BUILDINFO records and how verify compares them: the version read from a tool's own
line, the Debian package found for a program under merged /usr, and the lines that name each
tool whose version or package differs, on either side."""

import os
import tempfile
import unittest
import unittest.mock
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

    def test_the_package_of_a_program_that_dpkg_knows_by_its_old_path(self):
        # Under merged /usr as Debian 12 has it, coreutils lists /bin/ls and libssl3 /lib/...; the
        # programs are found as /usr/bin/ls and /usr/lib/... (Debian 13's dpkg knows them by /usr:
        # a stand-in dpkg-query answers as Debian 12's, on either system).
        with tempfile.TemporaryDirectory() as folder:
            query = Path(folder) / "dpkg-query"
            query.write_text('#!/bin/sh\nif [ "$1" = -S ]; then\n'
                             '  for path; do case "$path" in\n'
                             '    /bin/ls) echo "coreutils: /bin/ls";;\n'
                             '    /lib/x86_64-linux-gnu/libcrypto.so.3) echo "libssl3:amd64: $path";;\n'
                             '  esac; done\nelse\n  echo "coreutils 9.1-1"; echo "libssl3:amd64 3.0.17-1"\nfi\n')
            query.chmod(0o755)
            with unittest.mock.patch.dict(os.environ, PATH=f"{folder}:{os.environ['PATH']}"):
                found = buildinfo.owning_packages([Path("/usr/bin/ls"), Path("/usr/lib/x86_64-linux-gnu/libcrypto.so.3"),
                                                   Path("/usr/bin/not-in-a-package")])
        self.assertEqual(found, {Path("/usr/bin/ls"): "coreutils 9.1-1",
                                 Path("/usr/lib/x86_64-linux-gnu/libcrypto.so.3"): "libssl3:amd64 3.0.17-1"})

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
