"""Timestamped signatures, against a loopback RFC 3161 responder: the timestamp verifies, the
published signature with its timestamp attaches to a rebuild, and a timestamp that does not
verify or a server that does not answer is refused with nothing left behind, with the system's
osslsigncode and with Debian 12's own 2.5."""

import itertools
import subprocess
import unittest

from tests.release.release_helpers import (IMAGE, OSSLSIGNCODE, PACKAGE, LoopbackTimestampServer,
                                           debian_osslsigncode, fresh_output, osslsigncode_programs,
                                           osslsigncode_verify, release, sha256, shared_chain, temporary_folder)
from tools.throwaway_chain import closed_port

chain = server = foreign_server = timestamped = None


def setUpModule():
    global chain, server, foreign_server, timestamped
    work = temporary_folder("zorvane release timestamps")
    chain = shared_chain()
    server = LoopbackTimestampServer(work / "server", "tsa", chain.root)
    unittest.addModuleCleanup(server.stop)
    foreign_server = LoopbackTimestampServer(work / "foreign server", "foreign-tsa", chain.foreign_root)
    unittest.addModuleCleanup(foreign_server.stop)
    timestamped = fresh_output("timestamped")
    result = release(timestamped, epoch=chain.release_time, **chain.signing(LAUNCHER_SIGN_TIMESTAMP_URL=server.url))
    if result.code:
        raise AssertionError(f"timestamped signing failed: {result}")


class TimestampTest(unittest.TestCase):
    def test_debian_12s_own_osslsigncode_is_among_the_versions(self):
        debian_osslsigncode()  # a skip, counted, where Debian's 2.5 cannot be had
        self.assertIn("osslsigncode 2.5", osslsigncode_programs())

    def test_the_timestamp_verifies_against_the_root(self):
        self.assertEqual(server.requests, 1)
        result = osslsigncode_verify(timestamped / "Zorvane Launcher.exe", chain.root)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Timestamp Server Signature verification: ok", result.stdout)
        self.assertIn("Signature verification: ok", result.stdout)

    def test_the_timestamp_comes_off_with_the_signature(self):
        folder = fresh_output("timestamp removed")
        folder.mkdir()
        removed = folder / "removed.exe"
        subprocess.run([OSSLSIGNCODE, "remove-signature", "-in", str(timestamped / "Zorvane Launcher.exe"),
                        "-out", str(removed)], capture_output=True, check=True)
        self.assertEqual(sha256(removed), sha256(IMAGE))

    def test_the_published_timestamped_signature_attaches(self):
        output = fresh_output("timestamp attached")
        result = release(output, epoch=chain.release_time, LAUNCHER_SIGN_CAFILE=chain.root,
                         LAUNCHER_ATTACH_SIGNATURE=timestamped / f"{PACKAGE}.sig")
        self.assertEqual(result.code, 0, result)
        for name in ("Zorvane Launcher.exe", f"{PACKAGE}.sig", f"{PACKAGE}.zip", "SHA256SUMS"):
            with self.subTest(name=name):
                self.assertEqual(sha256(output / name), sha256(timestamped / name))

    def test_refused_with_nothing_left_behind(self):
        cases = [
            # osslsigncode itself calls a signature with an unverifiable timestamp a success.
            (foreign_server.url, "the timestamp does not verify against"),
            (f"http://127.0.0.1:{closed_port()}/", "no timestamp from"),
        ]
        versions = {version: None if str(program) == OSSLSIGNCODE else program.parent
                    for version, program in osslsigncode_programs().items()}
        for (version, path_prefix), (url, words) in itertools.product(versions.items(), cases):
            with self.subTest(version=version, url=url):
                output = fresh_output("timestamp refused")
                result = release(output, path_prefix=path_prefix, **chain.signing(LAUNCHER_SIGN_TIMESTAMP_URL=url))
                self.assertEqual(result.code, 1, result)
                self.assertEqual(len(result.error_lines), 1, result)
                self.assertIn(words, result.stderr)
                self.assertFalse(output.exists(), "left behind")


if __name__ == "__main__":
    unittest.main()
