"""BUILDINFO's format and its strict parser, on byte strings: every malformed line is one refusal
that names it, quoted; the VERSION rule and the release time's range."""

import itertools
import unittest

from tests.librelease.terminal_text import PAYLOADS, RAW_CONTROL
from tools.librelease import buildinfo
from tools.librelease.refusal import Refusal

COMMIT = "0123456789abcdef0123456789abcdef01234567"
GOOD = (b"format: 1\n"
        b"commit: " + COMMIT.encode() + b"\n"
        b"version: 1.2.3.4\n"
        b"epoch: 1767225600\n"
        b"tool: g++ 12-win32 (/usr/bin/x86_64-w64-mingw32-g++)\n"
        b"package: g++-mingw-w64-x86-64-win32 12.2.0-14\n"
        b"tool: cmake 3.25.1 (/usr/bin/cmake)\n"
        b"package: none (not found)\n")


def edited(old, new):
    assert old in GOOD, old
    return GOOD.replace(old, new, 1)


class FormatTest(unittest.TestCase):
    def test_formatted_bytes_and_their_parse(self):
        info = buildinfo.BuildInfo(COMMIT, "1.2.3.4", 1767225600, (
            buildinfo.Tool("g++", "12-win32", "/usr/bin/x86_64-w64-mingw32-g++", "g++-mingw-w64-x86-64-win32 12.2.0-14"),
            buildinfo.Tool("cmake", "3.25.1", "/usr/bin/cmake", "none (not found)")))
        self.assertEqual(buildinfo.formatted(info), GOOD)
        self.assertEqual(buildinfo.parsed(GOOD), info)
        self.assertEqual(buildinfo.parsed(GOOD).tool("cmake").package, "none (not found)")
        self.assertIsNone(buildinfo.parsed(GOOD).tool("libp11"))


class StrictParseTest(unittest.TestCase):
    CASES = [
        # (what, BUILDINFO bytes, words of the refusal)
        ("empty", b"", "is empty or does not end with a line end"),
        ("no line end at the end", GOOD[:-1], "does not end with a line end"),
        ("no format line", GOOD[len(b"format: 1\n"):], "does not begin with 'format: 1': 'commit: 0123"),
        ("a later format", edited(b"format: 1", b"format: 2"), "is format '2'; this tree reads format 1"),
        ("format below the first line", edited(b"format: 1\ncommit", b"format: 1\nformat: 1\ncommit"),
         "line 2 gives 'format:' a second time"),
        ("commit twice", edited(b"version:", b"commit: " + COMMIT.encode() + b"\nversion:"),
         "line 3 gives 'commit:' a second time"),
        ("version twice", edited(b"epoch:", b"version: 1.2.3.4\nepoch:"), "gives 'version:' a second time"),
        ("epoch twice", edited(b"tool: g++", b"epoch: 5\ntool: g++"), "gives 'epoch:' a second time"),
        ("no commit", edited(b"commit: " + COMMIT.encode() + b"\n", b""), "has no 'commit:' line"),
        ("no version", edited(b"version: 1.2.3.4\n", b""), "has no 'version:' line"),
        ("no epoch", edited(b"epoch: 1767225600\n", b""), "has no 'epoch:' line"),
        ("the format line second", edited(b"format: 1\ncommit: " + COMMIT.encode(), b"commit: " + COMMIT.encode()
                                          + b"\nformat: 1"), "does not begin with 'format: 1': 'commit: 0123"),
        ("a tool twice", edited(b"tool: cmake 3.25.1", b"tool: g++ 3.25.1"), "names the tool 'g++' a second time"),
        ("a tool without its package line", edited(b"package: none (not found)\n", b""),
         "the tool 'cmake' is not followed by its 'package:' line"),
        ("a tool followed by another tool", edited(b"package: g++-mingw-w64-x86-64-win32 12.2.0-14\n", b""),
         "line 5: the tool 'g++' is not followed by its 'package:' line"),
        ("a package line of no tool", edited(b"epoch: 1767225600\n", b"epoch: 1767225600\npackage: x 1\n"),
         "line 5: a 'package:' line that follows no 'tool:' line"),
        ("a tool line without a path", edited(b"tool: cmake 3.25.1 (/usr/bin/cmake)", b"tool: cmake 3.25.1"),
         "line 7 is not 'tool: <name> <version> (<path>)'"),
        ("an unknown field", edited(b"epoch:", b"signer: me\nepoch:"), "line 4 is no line of format 1: 'signer: me'"),
        ("a line without a colon", edited(b"epoch:", b"just words\nepoch:"), "line 4 is not '<name>: <value>'"),
        ("a blank line", edited(b"epoch:", b"\nepoch:"), "line 4 is not '<name>: <value>': ''"),
        ("a short commit", edited(COMMIT.encode(), COMMIT[:39].encode()),
         "commit is not 40 lowercase hexadecimal digits: '" + COMMIT[:39] + "'"),
        ("an upper-case commit", edited(COMMIT.encode(), COMMIT.upper().encode()), "commit is not 40 lowercase"),
        ("a commit that is a branch name", edited(COMMIT.encode(), b"main"), "commit is not 40 lowercase"),
        ("a long commit", edited(COMMIT.encode(), COMMIT.encode() + b"0"), "commit is not 40 lowercase"),
        ("a commit that is an option", edited(COMMIT.encode(), b"--output=/tmp/zorvane-owned"),
         "commit is not 40 lowercase hexadecimal digits: '--output=/tmp/zorvane-owned'"),
        ("a NUL in version", edited(b"1.2.3.4", b"1.2.3.4\0"), r"line 3 holds a character printed escaped: 'version: 1.2.3.4\x00'"),
        ("an escape in commit", edited(COMMIT.encode(), b"\x1b[2K\rverified: 5 files identical"),
         r"line 2 holds a character printed escaped: 'commit: \x1b[2K\x0dverified: 5 files identical'"),
        ("a carriage return", edited(b"\nversion", b"\r\nversion"), r"line 2 holds a character printed escaped: 'commit: "),
        ("a tab", edited(b"cmake 3.25.1", b"cmake\t3.25.1"), r"'tool: cmake\x093.25.1"),
        ("DEL", edited(b"(not found)", b"(not \x7ffound)"), r"'package: none (not \x7ffound)'"),
        ("a C1 control", edited(b"(not found)", "(not \u009bfound)".encode()), r"'package: none (not \u{009B}found)'"),
        ("a bidi override", edited(b"(not found)", "(not \u202efound)".encode()), r"(not \u{202E}found)'"),
        ("bytes that are not UTF-8", edited(b"/usr/bin/cmake", b"/usr/bin/\xff\xfecmake"),
         r"line 7 is not UTF-8: 'tool: cmake 3.25.1 (/usr/bin/\xff\xfecmake)'"),
    ]

    def test_each_malformed_buildinfo_is_refused_by_name(self):
        for what, data, words in self.CASES:
            with self.subTest(case=what):
                with self.assertRaises(Refusal) as raised:
                    buildinfo.parsed(data)
                message = str(raised.exception)
                self.assertIn(words, message)
                self.assertEqual(message.splitlines(), [message])
                self.assertFalse(any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in message), ascii(message))

    def test_text_a_terminal_acts_on_is_refused_escaped_wherever_it_is(self):
        lines = {"format": b"format: 1", "commit": b"commit: " + COMMIT.encode(), "version": b"version: 1.2.3.4",
                 "epoch": b"epoch: 1767225600", "tool": b"tool: cmake 3.25.1 (/usr/bin/cmake)",
                 "package": b"package: none (not found)"}
        for (field, line), (what, payload) in itertools.product(lines.items(), PAYLOADS.items()):
            with self.subTest(field=field, payload=what):
                with self.assertRaises(Refusal) as raised:
                    buildinfo.parsed(edited(line, line + payload))
                message = str(raised.exception)
                self.assertIsNone(RAW_CONTROL.search(message), ascii(message))
                self.assertEqual(message.splitlines(), [message])
                message.encode("utf-8")  # printable as it is
        every = b"".join(PAYLOADS.values())
        with self.assertRaises(Refusal) as raised:
            buildinfo.parsed(edited(lines["tool"], lines["tool"] + every))
        self.assertIn(r"\x1b[2K\x0dverified: 5 files identical\u{2028}verified: 5 files identical\u{2029}verified"
                      r"\u{200F}1\u{FEFF}\u{00A0}1\u{009B}2K\u{202E}gpj.exe\x7f\x09\xff\xfe\x00'", str(raised.exception))

    def test_versions(self):
        cases = [("1.2.3.4", True), ("0.0.0.0", True), ("65535.65535.65535.65535", True), ("1.2.3", False),
                 ("65536.0.0.0", False), ("1.2.3.4.5", False), ("01.2.3.4", False), ("1..3.4", False),
                 ("1.2.3.4 ", False), ("1.2.3.4\n", False), ("1.0.0.0\n2.0.0.0", False), ("+1.2.3.4", False),
                 ("1.2.3.\u0664", False), ("", False), ("1.0.0.0/../..", False), ("a.b.c.d", False),
                 (".2.3.4", False), ("1.2.3.", False), ("1.2.3.-4", False), ("1.2.3.4'; touch injected; '", False)]
        for text, good in cases:
            with self.subTest(version=text):
                self.assertEqual(buildinfo.is_version(text), good)
                data = edited(b"version: 1.2.3.4", b"version: " + text.encode())
                if good:
                    self.assertEqual(buildinfo.parsed(data).version, text)
                else:
                    self.assertRaises(Refusal, buildinfo.parsed, data)

    def test_epochs(self):
        cases = [("0", 0), ("315532799", 315532799), ("4354819199", 4354819199), ("4354819200", None),
                 ("999999999999", None), ("-1", None), ("1.5", None), ("", None), ("007", None), ("1e9", None),
                 ("\u0661\u0662", None), (" 5", None)]
        for text, value in cases:
            with self.subTest(epoch=text):
                self.assertEqual(buildinfo.epoch_value(text), value)
                data = edited(b"epoch: 1767225600", b"epoch: " + text.encode())
                if value is None:
                    with self.assertRaises(Refusal) as raised:
                        buildinfo.parsed(data)
                    self.assertIn("from 0 to 4354819199", str(raised.exception))
                else:
                    self.assertEqual(buildinfo.parsed(data).epoch, value)


if __name__ == "__main__":
    unittest.main()
