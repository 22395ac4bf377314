"""make dist's settings at their edges: an empty password is no password, only "1" says a
signature was made through a token, the signer's URLs need a signature made here while a root to
verify against fits an attached one, and the VERSION file is one line of the rule and nothing
around it."""

import os
import shutil
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from tools.librelease import dist, settings
from tools.librelease.refusal import Refusal
from tools.librelease.settings import Signing, check_signing, read_settings


class PasswordTest(unittest.TestCase):
    def test_the_password_taken_out_of_the_environment(self):
        cases = [(b"", None), (b"\xff secret\n", b"\xff secret\n")]
        for given, taken in cases:
            with self.subTest(given=given), mock.patch.dict(os.environ, {"MAKEFLAGS": "-j2"}):
                os.environb[b"LAUNCHER_SIGN_PASSWORD"] = given
                self.assertEqual(settings.take_password_out_of_the_environment(), taken)
                self.assertFalse({"LAUNCHER_SIGN_PASSWORD", "MAKEFLAGS"} & set(os.environ))


class SigningSettingsTest(unittest.TestCase):
    def setUp(self):
        folder = Path(tempfile.mkdtemp(prefix="librelease settings "))
        self.addCleanup(shutil.rmtree, folder, True)
        self.signature, self.root = folder / "published.sig", folder / "root.pem"
        self.signature.write_bytes(b"0\x82")
        self.root.write_text("-----BEGIN CERTIFICATE-----\n")

    def test_only_1_says_an_attached_signature_was_made_through_a_token(self):
        for value, through in (("1", True), ("0", False), ("", False), ("yes", False)):
            with self.subTest(value=value):
                read = read_settings({"LAUNCHER_ATTACH_SIGNATURE": str(self.signature),
                                      "LAUNCHER_ATTACH_THROUGH_TOKEN": value}, None)
                self.assertIs(read.signing.through_token, through)

    def test_what_an_attached_signature_takes_beside_it(self):
        attach = str(self.signature)
        for name in ("url", "timestamp_url"):
            with self.subTest(setting=name):
                with self.assertRaises(Refusal) as raised:
                    check_signing(Signing(attach=attach, **{name: "http://127.0.0.1:9/"}))
                self.assertIn(f"LAUNCHER_SIGN_{name.upper()} is given but nothing is signed", str(raised.exception))
        check_signing(Signing(attach=attach, cafile=str(self.root)))  # make verify gives both


class VersionFileTest(unittest.TestCase):
    def test_the_version_file_is_one_line_and_nothing_around_it(self):
        root = Path(tempfile.mkdtemp(prefix="librelease version file "))
        self.addCleanup(shutil.rmtree, root, True)
        for text in (b"2.3.4.5\n", b"2.3.4.5"):
            with self.subTest(text=text):
                (root / "VERSION").write_bytes(text)
                self.assertEqual(dist.checked_version(root, ""), "2.3.4.5")
        for text in (b"2.3.4.5\n\n", b" 2.3.4.5\n", b"2.3.4.5 \n", b"2.3.4.5\r\n"):
            with self.subTest(text=text):
                (root / "VERSION").write_bytes(text)
                with self.assertRaises(Refusal) as raised:
                    dist.checked_version(root, "")
                self.assertIn("the VERSION file must hold four numbers from 0 to 65535", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
