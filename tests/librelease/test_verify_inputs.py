"""What make verify hands its rebuild: the rebuild's environment for an unsigned release, a
signature made from a file and one made through a token."""

import unittest

from tools.librelease import verify
from tools.librelease.buildinfo import BuildInfo, Tool
from tools.librelease.published import Release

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


if __name__ == "__main__":
    unittest.main()
