"""Packaging without a build: the zip's bytes, SHA256SUMS, the folders release.py may remove, the
version and release-time checks of make dist, and the settings read from an environment value."""

import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

from tests.harness import PYTHON, ROOT
from tools.librelease import dist, package
from tools.librelease.refusal import Refusal
from tools.librelease.settings import Signing, check_signing, read_settings

EPOCH = 1767225600  # 2026-01-01 00:00:00 UTC


class ZipTest(unittest.TestCase):
    def zip_in_another_process(self, environment):
        """The zip of the same input made by another process with another time zone and umask."""
        code = ("import sys; from tools.librelease.package import zip_bytes; "
                "sys.stdout.buffer.write(zip_bytes(b'MZ', b'README\\r\\n', 1767225600))")
        return subprocess.run([PYTHON, "-c", code], cwd=ROOT, env=dict(os.environ, **environment),
                              capture_output=True, check=True).stdout

    def test_the_same_bytes_anywhere(self):
        here = package.zip_bytes(b"MZ", b"README\r\n", EPOCH)
        for environment in ({"TZ": "Asia/Tokyo"}, {"TZ": "America/St_Johns", "LC_ALL": "C"}):
            with self.subTest(environment=environment):
                self.assertEqual(self.zip_in_another_process(environment), here)

    def test_entries_times_and_modes(self):
        with tempfile.TemporaryFile() as file:
            file.write(package.zip_bytes(b"MZ", b"README\r\n", EPOCH))
            with zipfile.ZipFile(file) as archive:
                entries = [(info.filename, info.date_time, info.external_attr >> 16, info.compress_type, info.extra,
                            archive.read(info)) for info in archive.infolist()]
        time = (2026, 1, 1, 0, 0, 0)
        self.assertEqual(entries, [
            ("Zorvane Launcher/", time, 0o040755, zipfile.ZIP_STORED, b"", b""),
            ("Zorvane Launcher/README.txt", time, 0o100644, zipfile.ZIP_STORED, b"", b"README\r\n"),
            ("Zorvane Launcher/Zorvane Launcher.exe", time, 0o100755, zipfile.ZIP_STORED, b"", b"MZ")])

    def test_release_times(self):
        cases = [(0, (1980, 1, 1, 0, 0, 0)), (315532799, (1980, 1, 1, 0, 0, 0)), (315532801, (1980, 1, 1, 0, 0, 0)),
                 (315532802, (1980, 1, 1, 0, 0, 2)), (4354819199, (2107, 12, 31, 23, 59, 58))]
        for epoch, date_time in cases:
            with self.subTest(epoch=epoch):
                with tempfile.TemporaryFile() as file:
                    file.write(package.zip_bytes(b"MZ", b"R", epoch))
                    with zipfile.ZipFile(file) as archive:
                        self.assertEqual({info.date_time for info in archive.infolist()}, {date_time})
        for epoch in (-1, 4354819200, 999999999999):
            with self.subTest(epoch=epoch):
                with self.assertRaises(Refusal) as raised:
                    package.zip_bytes(b"MZ", b"R", epoch)
                self.assertIn("outside what a zip entry can carry", str(raised.exception))

    def test_checksums(self):
        self.assertEqual(package.checksums({"b c": b"", "A": b"abc"}), (
            b"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  A\n"
            b"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  b c\n"))


# README.md fixtures and the README.txt each gives: the contract section, heading included, to the
# next "## " heading or the end, blank lines at its end dropped, every line ended by CRLF, UTF-8.
README_CASES = [
    ("a section between others",
     "# Zorvane Launcher\n\nText before.\n\n## Behaviour contract\n\nOne client \u2014 only one.\n   \n"
     "### Messages\n\n    A message\twith a tab\n#### Deeper\n##Not a heading\n\n\n## Building\n\nText after.\n",
     b"## Behaviour contract\r\n\r\nOne client \xe2\x80\x94 only one.\r\n   \r\n### Messages\r\n\r\n"
     b"    A message\twith a tab\r\n#### Deeper\r\n##Not a heading\r\n"),
    ("the last section, CRLF in README.md",
     "# Title\r\n## Behaviour contract\r\nThe last words.\r\n\r\n  \r\n",
     b"## Behaviour contract\r\nThe last words.\r\n"),
]


class ContractTest(unittest.TestCase):
    def test_the_readme_txt_each_readme_gives(self):
        for name, markdown, expected in README_CASES:
            with self.subTest(case=name):
                self.assertEqual(package.contract_of(markdown), expected)
        with self.assertRaises(Refusal) as raised:
            package.contract_of("# Title\n\n## Behaviour\n")
        self.assertEqual(str(raised.exception), "README.md has no '## Behaviour contract' section")


class RemovalTest(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="librelease tree "))
        self.addCleanup(shutil.rmtree, self.root, True)
        for folder in ("build/release-1.0.0.0", "release/1.0.0.0", "src", "outside"):
            (self.root / folder).mkdir(parents=True)
            (self.root / folder / "file").write_bytes(b"x")

    def test_only_folders_under_build_and_release_are_removed(self):
        (self.root / "build" / "link").symlink_to(self.root / "outside")
        removable = ["build/release-1.0.0.0", "release/1.0.0.0"]
        kept = ["build", "release", "src", "outside", "build/../src", "build/link", "release/1.0.0.0/../../outside",
                "build/release-1.0.0.0\n/../../../outside"]
        for name in kept:
            with self.subTest(kept=name):
                with self.assertRaises(Refusal):
                    package.remove_own_folder(self.root / name, self.root)
        self.assertTrue((self.root / "outside" / "file").exists())
        self.assertTrue((self.root / "src" / "file").exists())
        for name in removable:
            with self.subTest(removed=name):
                package.remove_own_folder(self.root / name, self.root)
                self.assertFalse((self.root / name).exists())


class DistChecksTest(unittest.TestCase):
    def settings(self, **environment):
        return read_settings(environment, None)

    def test_versions(self):
        root = Path(tempfile.mkdtemp(prefix="librelease version "))
        self.addCleanup(shutil.rmtree, root, True)
        (root / "VERSION").write_text("2.3.4.5\n")
        self.assertEqual(dist.checked_version(root, ""), "2.3.4.5")
        self.assertEqual(dist.checked_version(root, "1.2.3.4"), "1.2.3.4")
        for version in ("1.0.0.0\n/../../..", "1.0.0.0\n", "1.2.3", "\x1b[31m"):
            with self.subTest(version=ascii(version)):
                with self.assertRaises(Refusal) as raised:
                    dist.checked_version(root, version)
                self.assertIn("VERSION must be four numbers from 0 to 65535", str(raised.exception))
                self.assertNotIn("\n", str(raised.exception))
                self.assertNotIn("\x1b", str(raised.exception))
        (root / "VERSION").write_text("1.0.0.0\n2.0.0.0\n")
        self.assertRaises(Refusal, dist.checked_version, root, "")

    def test_release_times(self):
        root = Path(tempfile.mkdtemp(prefix="librelease epoch "))  # no git: SOURCE_DATE_EPOCH alone
        self.addCleanup(shutil.rmtree, root, True)
        for value, expected in (("0", 0), ("4354819199", 4354819199)):
            with self.subTest(value=value):
                self.assertEqual(dist.release_epoch(root, self.settings(SOURCE_DATE_EPOCH=value)), expected)
        cases = [("4354819200", "must be from 0 to 4354819199"), ("999999999999", "must be from 0 to 4354819199"),
                 ("-5", "whole number of seconds since 1970, not '-5'"), ("it's", r"not 'it\'s'"),
                 ("yesterday", "not 'yesterday'"), ("1.5", "not '1.5'"),
                 ("1\n2", r"not '1\x0a2'")]
        for value, words in cases:
            with self.subTest(value=ascii(value)):
                with self.assertRaises(Refusal) as raised:
                    dist.release_epoch(root, self.settings(SOURCE_DATE_EPOCH=value))
                self.assertIn(words, str(raised.exception))
        with self.assertRaises(Refusal) as raised:
            dist.release_epoch(root, self.settings())
        self.assertIn("no git history to date the release", str(raised.exception))


class SettingsTest(unittest.TestCase):
    def test_read_from_the_value_given(self):
        before = dict(os.environ)
        settings = read_settings({"VERSION": "1.2.3.4", "LAUNCHER_SIGN_PKCS12": "key.p12", "LAUNCHER_SIGN_URL": "",
                                  "MAKEFLAGS": "x", "PATH": "/bin"}, b"secret")
        self.assertEqual(dict(os.environ), before)
        self.assertEqual((settings.version, settings.signing.pkcs12, settings.signing.url, settings.signing.password),
                         ("1.2.3.4", "key.p12", None, b"secret"))
        self.assertEqual(settings.child_environment, {"VERSION": "1.2.3.4", "LAUNCHER_SIGN_PKCS12": "key.p12",
                                                      "LAUNCHER_SIGN_URL": "", "PATH": "/bin"})
        self.assertNotIn("secret", repr(settings))
        through = read_settings({"LAUNCHER_ATTACH_SIGNATURE": "s.sig", "LAUNCHER_ATTACH_THROUGH_TOKEN": "1"}, None)
        self.assertEqual(through.signing.packages(), ["osslsigncode", "libengine-pkcs11-openssl"])
        self.assertEqual(read_settings({"LAUNCHER_ATTACH_THROUGH_TOKEN": "1"}, None).signing.packages(), [])

    def test_signing_settings_that_do_not_fit(self):
        files = tempfile.mkdtemp(prefix="librelease signing ")
        self.addCleanup(shutil.rmtree, files, True)
        (Path(files) / "key.p12").write_bytes(b"0\x82 not PEM")
        (Path(files) / "module.so").write_bytes(b"\x7fELF")
        (Path(files) / "chain.pem").write_bytes(b"-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n")

        def token(**settings):
            given = dict(module=f"{files}/module.so", key="pkcs11:token=T;object=k;type=private",
                         certs=f"{files}/chain.pem", password=b"pin")
            given.update(settings)
            return Signing(**given)

        cases = [
            (Signing(pkcs12="k.p12"), "LAUNCHER_SIGN_PKCS12 is given without LAUNCHER_SIGN_PASSWORD"),
            (Signing(password=b"p"), "LAUNCHER_SIGN_PASSWORD is given without"),
            (Signing(attach="s.sig", password=b"p"), "LAUNCHER_ATTACH_SIGNATURE attaches a published signature"),
            (Signing(pkcs12="k.p12", module="m.so", password=b"p"), "are both given"),
            (Signing(module="m.so", password=b"p"), "LAUNCHER_SIGN_KEY and LAUNCHER_SIGN_CERTS not given"),
            (Signing(module="m.so", key="pkcs11:object=k", certs="c.pem"), "without LAUNCHER_SIGN_PASSWORD"),
            (Signing(module="m.so", key="object=k", certs="c.pem", password=b"p"), "is not a pkcs11: URI"),
            (Signing(module="m.so", key="pkcs11:object=k?pin-value=1", certs="c.pem", password=b"p"),
             "carries pin-value"),
            (Signing(url="https://x"), "LAUNCHER_SIGN_URL is given but nothing is signed"),
            (Signing(cafile="ca.pem"), "LAUNCHER_SIGN_CAFILE is given but nothing is signed or attached"),
            (Signing(attach="/nonexistent/s.sig"), "cannot read LAUNCHER_ATTACH_SIGNATURE '/nonexistent/s.sig'"),
            (Signing(timestamp_url="http://127.0.0.1:9/"), "LAUNCHER_SIGN_TIMESTAMP_URL is given but nothing is signed"),
            (Signing(pkcs12=f"{files}/missing.p12", password=b"p"), "cannot read LAUNCHER_SIGN_PKCS12"),
            (Signing(pkcs12=files, password=b"p"), "cannot read LAUNCHER_SIGN_PKCS12"),
            (Signing(pkcs12=f"{files}/key.p12", password=b"p", cafile=f"{files}/missing.pem"),
             "cannot read LAUNCHER_SIGN_CAFILE"),
            # A key in a token.
            (token(key="pkcs11:object=k?pin-source=file:/tmp/pin"), "carries pin-source"),
            (token(key="pkcs11:object=k?PIN%2dValue=1234"), "carries pin-value"),
            (token(module=None), "LAUNCHER_SIGN_PKCS11_MODULE not given"),
            (token(key=None), "LAUNCHER_SIGN_KEY not given"),
            (token(certs=None), "LAUNCHER_SIGN_CERTS not given"),
            (token(module=f"{files}/missing.so"), "cannot read LAUNCHER_SIGN_PKCS11_MODULE"),
            (token(module=files), "cannot read LAUNCHER_SIGN_PKCS11_MODULE"),
            (token(certs=f"{files}/missing.pem"), "cannot read LAUNCHER_SIGN_CERTS"),
            (token(certs=f"{files}/key.p12"), "holds no PEM certificate"),
            (token(attach=f"{files}/chain.pem"), "instead of signing"),
        ]
        for signing, words in cases:
            with self.subTest(words=words):
                with self.assertRaises(Refusal) as raised:
                    check_signing(signing)
                self.assertIn(words, str(raised.exception))
        check_signing(Signing())
        check_signing(token())
        check_signing(Signing(pkcs12=f"{files}/key.p12", password=b"p", cafile=f"{files}/chain.pem"))


if __name__ == "__main__":
    unittest.main()
