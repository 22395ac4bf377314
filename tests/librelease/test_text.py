"""How text is printed and read: the quoting of what came from a folder, a path offered as part of
a command, osslsigncode's last words and signer, the attribute names of a pkcs11: URI."""

import os
import subprocess
import unittest

from tools.librelease.osslsigncode import last_words, signer_subject
from tools.librelease.quoting import escaped, quoted, quoted_whole, shell_word
from tools.librelease.settings import uri_attribute_names


class QuotingTest(unittest.TestCase):
    def test_quoting(self):
        cases = [
            ("Zorvane Launcher.exe", "'Zorvane Launcher.exe'"),
            (b"Zorvane Launcher.exe", "'Zorvane Launcher.exe'"),
            ("\x1b[2K\rverified: 5 files identical", r"'\x1b[2K\x0dverified: 5 files identical'"),
            ("a\nb\tc\0", r"'a\x0ab\x09c\x00'"),
            ("\x7f", r"'\x7f'"),
            (b"\xff\xfe caf\xc3\xa9", r"'\xff\xfe café'"),
            (b"\xc3", r"'\xc3'"),  # a UTF-8 sequence cut short
            (b"\xed\xb2\x80", r"'\xed\xb2\x80'"),  # an encoded surrogate is not UTF-8
            ("\u0085\u009b", r"'\u{0085}\u{009B}'"),
            ("abc\u202edef\u2066\u2069\u202a", r"'abc\u{202E}def\u{2066}\u{2069}\u{202A}'"),
            # What ends a line, hides, or shows as other text: separators, marks, zero-width and
            # other spaces, the byte order mark, private use, unassigned.
            ("x\u2028verified\u2029", r"'x\u{2028}verified\u{2029}'"),
            ("\u200f\u200b\ufeff\u2067", r"'\u{200F}\u{200B}\u{FEFF}\u{2067}'"),
            ("format:\u00a01\u3000\u2009", r"'format:\u{00A0}1\u{3000}\u{2009}'"),
            ("\ue000\U000f0000\u0378", r"'\u{E000}\u{F0000}\u{0378}'"),
            ("\udcff", r"'\xff'"),  # a byte kept by surrogateescape (os.fsdecode)
            ("\ud800", r"'\u{D800}'"),
            ("it's \\x1b", r"'it\'s \\x1b'"),  # not the escaped form of an ESC byte
            ("日本語 ünïcödé", "'日本語 ünïcödé'"),
            ("", "''"),
        ]
        for text, expected in cases:
            with self.subTest(text=ascii(text)):
                self.assertEqual(quoted(text), expected)
                self.assertEqual(escaped(text), expected[1:-1])

    def test_text_from_outside_is_cut_and_the_user_path_is_not(self):
        long = "a" * 60000
        cases = [
            (quoted("a" * 200), "'" + "a" * 200 + "'"),
            (quoted("a" * 201), "'" + "a" * 200 + "'… (201 characters)"),
            (quoted(b"b" * 60000), "'" + "b" * 200 + "'… (60000 bytes)"),
            # An escape is never split: 199 characters, then one that takes 4.
            (quoted("a" * 199 + "\x1b"), "'" + "a" * 199 + "'… (200 characters)"),
            (escaped(long), "a" * 200 + "… (60000 characters)"),
        ]
        for text, expected in cases:
            with self.subTest(text=text[:20]):
                self.assertEqual(text, expected)
        self.assertEqual(quoted_whole("/home/" + long + "\n"), "'/home/" + long + "\\x0a'")


    def test_a_path_offered_as_a_command_is_one_shell_word_that_prints_nothing_raw(self):
        cases = [
            ("/srv/zorvane tree", "'/srv/zorvane tree'"),
            ("/srv/it's", "'/srv/it'\\''s'"),
            ("/srv/a\\b", "'/srv/a\\b'"),
            ("/srv/\x1b]0;title\x07", "$'/srv/\\x1b]0;title\\x07'"),
            ("/srv/it's\n", "$'/srv/it\\'s\\x0a'"),
            ("/srv/a\u202eb", "$'/srv/a\\U0000202Eb'"),
            ("/srv/\udcff", "$'/srv/\\xff'"),
        ]
        for text, word in cases:
            with self.subTest(text=text):
                self.assertEqual(shell_word(text), word)
                self.assertTrue(word.isprintable())
                pasted = subprocess.run(["bash", "-c", f"printf %s {word}"], capture_output=True, check=True).stdout
                self.assertEqual(pasted, os.fsencode(text), "bash reads another path")


class OsslsigncodeTextTest(unittest.TestCase):
    def test_last_words(self):
        cases = [
            ("", "no reason given"),
            ("Failed\n", "no reason given"),
            ("Engine \"pkcs11\" set.\nSucceeded\n", "no reason given"),
            ("Signature verification: failed\n\nFailed\n", "Signature verification: failed"),
            ("some line\n40D7A1B5E37F0000:error:11800071:PKCS12 routines:PKCS12_parse:mac verify failure:"
             "../crypto/pkcs12/p12_kiss.c:68:\nFailed\n", "mac verify failure"),
            ("40D7:error:0A00:PKCS11:ctx_load:PIN incorrect:p11.c:12:slot 0\n", "PIN incorrect: slot 0"),
            ("  padded reason  \n", "padded reason"),
        ]
        for text, words in cases:
            with self.subTest(text=text[:30]):
                self.assertEqual(last_words(text), words)

    def test_signer_subject(self):
        output = ("Signature Index: 0  (Primary Signature)\nMessage digest algorithm  : SHA256\n"
                  "\nSigner's certificate:\n\tSigner #0:\n\t\tSubject: /CN=Zorvane Release Tests leaf\n"
                  "\t\tIssuer : /CN=Zorvane Release Tests root\n\tSigner #1:\n\t\tSubject: /CN=Other\n")
        self.assertEqual(signer_subject(output), "/CN=Zorvane Release Tests leaf")
        self.assertIsNone(signer_subject("Signature verification: ok\n"))


class KeyUriTest(unittest.TestCase):
    def test_attribute_names(self):
        cases = [
            ("pkcs11:token=T;object=K;type=private", {"token", "object", "type"}),
            ("pkcs11:object=K?pin-value=1234", {"object", "pin-value"}),
            ("pkcs11:object=K?module-path=/m.so&pin-source=file:/p", {"object", "module-path", "pin-source"}),
            ("pkcs11:PIN-VALUE=1", {"pin-value"}),
            ("pkcs11:pin%2Dvalue=1", {"pin-value"}),
            ("pkcs11:%70in-source=x", {"pin-source"}),
            ("pkcs11: pin-value =1", {"pin-value"}),
            ("pkcs11:;;object=K;", {"object"}),
            ("pkcs11:", set()),
        ]
        for uri, names in cases:
            with self.subTest(uri=uri):
                self.assertEqual(uri_attribute_names(uri), names)


if __name__ == "__main__":
    unittest.main()
