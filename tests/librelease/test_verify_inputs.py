"""What make verify hands its rebuild and what it takes from the folder's zip: the rebuild's
environment for an unsigned release, a signature made from a file and one made through a token;
and a zip whose folder entry carries bytes is no release's."""

import io
import unittest
import zipfile

from tools.librelease import verify
from tools.librelease.buildinfo import BuildInfo, Tool
from tools.librelease.package import EXECUTABLE, FOLDER
from tools.librelease.published import Release
from tools.librelease.refusal import Refusal

OSSLSIGNCODE = Tool("osslsigncode", "2.9", "/usr/bin/osslsigncode", "osslsigncode 2.9-1")
LIBP11 = Tool("libp11", "0.4.12-1", "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so",
              "libengine-pkcs11-openssl 0.4.12-1")


def release(*tools, files=None):
    return Release("/downloads/r", files or {}, BuildInfo("c" * 40, "1.2.3.4", 1767225600, tools))


class RebuildEnvironmentTest(unittest.TestCase):
    def test_what_the_rebuild_gets(self):
        user = {"PATH": "/usr/bin", "HOME": "/home/u", "CFLAGS": "-O0", "MAKEFLAGS": "-j1", "GIT_DIR": "/elsewhere",
                "LAUNCHER_SIGN_PKCS12": "/home/u/key.p12", "LAUNCHER_SIGN_CAFILE": "/home/u/root.pem"}
        isolation = {"GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1"}
        plain = dict(PATH="/usr/bin", HOME="/home/u", VERSION="1.2.3.4", SOURCE_DATE_EPOCH="1767225600", **isolation)
        attached = dict(plain, LAUNCHER_ATTACH_SIGNATURE="/work/published.sig")
        cases = [
            # the release, the signature's copy, the root given, what the rebuild gets
            ("unsigned", release(), None, None, plain),
            ("signed from a file", release(OSSLSIGNCODE), "/work/published.sig", None, attached),
            ("against a root", release(OSSLSIGNCODE), "/work/published.sig", "/home/u/root.pem",
             dict(attached, LAUNCHER_SIGN_CAFILE="/home/u/root.pem")),
            ("signed through a token", release(OSSLSIGNCODE, LIBP11), "/work/published.sig", None,
             dict(attached, LAUNCHER_ATTACH_THROUGH_TOKEN="1")),
        ]
        for what, published, signature, cafile, expected in cases:
            with self.subTest(case=what):
                self.assertEqual(verify.rebuild_environment(user, published, signature, cafile, isolation), expected)


class ZipFolderEntryTest(unittest.TestCase):
    def test_a_folder_entry_that_carries_bytes_is_refused(self):
        executable = b"MZ the launcher"
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w") as archive:
            archive.writestr(FOLDER, b"hidden in the folder entry")
            archive.writestr(FOLDER + "README.txt", b"README")
            archive.writestr(FOLDER + EXECUTABLE, executable)
        folder = release(files={EXECUTABLE: executable, "Zorvane-Launcher-1.2.3.4.zip": buffer.getvalue()})
        with self.assertRaises(Refusal) as raised:
            verify.judge_zip(folder, None)  # refused before the commit's README is read
        self.assertIn(f"does not hold the folder's {EXECUTABLE}: not a release", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
