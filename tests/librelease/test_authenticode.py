"""The Authenticode byte functions on small made-up images and signatures: DER lengths, the
certificate table of a signed image, the forms a published signature comes in."""

import base64
import struct
import unittest

from tools.librelease import authenticode
from tools.librelease.refusal import Refusal

DER = bytes([0x30, 0x82, 0x00, 0x04]) + b"abcd"  # a SEQUENCE of 4 bytes, long form length


def win_certificate(content, revision=0x0200, kind=0x0002, padding=b"\0" * 4):
    return struct.pack("<IHH", 8 + len(content), revision, kind) + content + padding


def image(table=b"", magic=0x20B):
    """A PE image as far as its security directory, then its certificate table at the end."""
    header = 0x40
    directories = header + 24 + (112 if magic == 0x20B else 96)
    data = bytearray(directories + 16 * 8)
    struct.pack_into("<I", data, 0x3C, header)
    data[header:header + 4] = b"PE\0\0"
    struct.pack_into("<H", data, header + 24, magic)
    if table:
        struct.pack_into("<II", data, directories + 8 * authenticode.SECURITY_DIRECTORY, len(data), len(table))
    return bytes(data) + table


class DerTest(unittest.TestCase):
    def test_der_lengths(self):
        cases = [(b"\x30\x03abc", 5), (b"\x30\x03abcdef", 5), (b"\x30\x00", 2), (DER, 8), (DER + b"tail", 8),
                 (b"\x30\x81\x80" + b"x" * 0x80, 0x83), (b"\x30\x03ab", None), (b"\x31\x03abc", None), (b"\x30", None),
                 (b"", None), (b"\x30\x80abc", None), (b"\x30\x85" + b"\0" * 8, None), (b"\x30\x82\x00", None),
                 (b"\x30\x84\xff\xff\xff\xff", None)]
        for data, length in cases:
            with self.subTest(data=data[:6]):
                self.assertEqual(authenticode.der_length(data), length)


class CertificateTableTest(unittest.TestCase):
    def test_the_signature_of_a_signed_image(self):
        for magic in (0x20B, 0x10B):
            with self.subTest(magic=hex(magic)):
                signed = image(win_certificate(DER), magic)
                self.assertTrue(authenticode.is_signed(signed))
                self.assertEqual(authenticode.certificate_table_signature(signed), DER)

    def test_images_without_a_signature_or_that_are_not_images(self):
        self.assertFalse(authenticode.is_signed(image()))
        for data in (b"", b"MZ", b"\0" * 0x40 + b"\xff" * 4, image()[:0x50], b"\x40".ljust(0x100, b"\0")):
            with self.subTest(data=data[:8]):
                self.assertFalse(authenticode.is_signed(data))
                self.assertRaises(Refusal, authenticode.certificate_table_signature, data)

    def test_a_security_directory_without_the_pe_signature_is_no_image(self):
        signed = image(win_certificate(DER))
        self.assertFalse(authenticode.is_signed(signed.replace(b"PE\0\0", b"\0" * 4, 1)))
        self.assertFalse(authenticode.is_signed(signed.replace(b"PE\0\0", b"NE\0\0", 1)))

    def test_certificate_tables_that_hold_no_signature(self):
        cases = [(win_certificate(DER, revision=0x0100), "revision 0x100"), (win_certificate(DER, kind=1), "type 0x1"),
                 (win_certificate(b"\x31\x02ab"), "is not DER"), (b"\x08\0\0", "shorter than its header")]
        for table, words in cases:
            with self.subTest(words=words):
                with self.assertRaises(Refusal) as raised:
                    authenticode.certificate_table_signature(image(table))
                self.assertIn(words, str(raised.exception))

    def test_a_table_that_runs_past_the_image(self):
        signed = bytearray(image(win_certificate(DER)))
        directories = 0x40 + 24 + 112
        struct.pack_into("<I", signed, directories + 8 * authenticode.SECURITY_DIRECTORY + 4, len(signed))
        self.assertRaises(Refusal, authenticode.certificate_table_signature, bytes(signed))


class PublishedSignatureTest(unittest.TestCase):
    def test_the_forms_of_a_published_signature(self):
        pem = authenticode.pem(DER)
        self.assertEqual(pem, b"-----BEGIN PKCS7-----\n" + base64.b64encode(DER) + b"\n-----END PKCS7-----\n")
        long_der = b"\x30\x81\x60" + bytes(range(0x60))
        cases = [("DER", DER), ("DER with bytes after it", DER + b"\0\0"), ("PEM", pem),
                 ("PEM after blank lines", b"\n\n" + pem), ("a certificate table entry", win_certificate(DER)),
                 ("PEM over many lines", authenticode.pem(long_der))]
        for what, data in cases:
            with self.subTest(form=what):
                expected = long_der if "many" in what else DER
                self.assertEqual(authenticode.published_signature_der(data), expected)

    def test_what_is_not_a_signature(self):
        for data in (b"", b"random bytes", b"\x7fELF\x02\x01\x01", b"-----BEGIN PKCS7-----\n!!!\n-----END PKCS7-----\n",
                     b"-----BEGIN PKCS7-----\nno end", b"\x30\x10short"):
            with self.subTest(data=data[:12]):
                with self.assertRaises(Refusal) as raised:
                    authenticode.published_signature_der(data)
                self.assertIn("not a signature", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
