"""Signing with a throwaway certificate chain: the signature verifies against its own root, comes
off again to give the unsigned build, and attached from its detached file gives the same signed
executable and zip; make dist, the signing settings on its command line and the password in its
environment, signs from a copy of the tree the same way; bad key material is refused in one line
with nothing left behind and the password unshown, and make dist refuses signing settings that do
not fit before it builds (one case: the others are judged in-process by tests/librelease, and the
password's path through a whole make dist by test_secret_trace.py); the signed image passes the
image tests and starts the client under Wine."""

import shutil
import subprocess
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from tests.release.release_helpers import (IMAGE, OSSLSIGNCODE, PACKAGE, ROOT, SIGNED_FILES, MakeDistRefusals,
                                           environment, fresh_output, git_copy, image_tests, make_dist,
                                           osslsigncode_verify, release, release_file_names, release_folder, sha256,
                                           shared_chain, temporary_folder, zip_entries)
from tests.wine.wine import CLIENT_COMMAND, Installation, WinePrefix
from tools.wine_prefix import wine_slot

INFORMATION_URL = "https://zorvane.example/launcher"
RELEASE_FILES = release_file_names(signed=True)
EXECUTABLE = "Zorvane Launcher.exe"

work = chain = signed = attached = tree = made = None  # made: the files of make dist in the copy


def signed_release(output, **more):
    return release(output, epoch=chain.release_time, **chain.signing(**more))


def signed_then_attached():
    """The image signed, then its published signature attached to it again: (signed, attached)."""
    signed = fresh_output("signed")
    result = signed_release(signed, LAUNCHER_SIGN_URL=INFORMATION_URL)
    if result.code:
        raise AssertionError(f"signing failed: {result}")
    attached = fresh_output("attached")
    result = release(attached, epoch=chain.release_time, LAUNCHER_SIGN_CAFILE=chain.root,
                     LAUNCHER_ATTACH_SIGNATURE=signed / f"{PACKAGE}.sig")
    if result.code:
        raise AssertionError(f"attaching failed: {result}")
    return signed, attached


def make_dist_in_a_copy():
    """make dist in a copy of the tree with every signing setting but the password on make's command
    line (make hands them to the recipes' environment) and the password in its environment, as
    the README says to give it: (the tree, the release's files)."""
    copy = git_copy(work / "tree copy")
    arguments = [f"{name}={value}" for name, value in chain.signing(LAUNCHER_SIGN_URL=INFORMATION_URL).items()
                 if name != "LAUNCHER_SIGN_PASSWORD"]
    result = make_dist(copy, f"SOURCE_DATE_EPOCH={chain.release_time}", *arguments,
                       env=environment(LAUNCHER_SIGN_PASSWORD=chain.password))
    if result.code:
        raise AssertionError(f"make dist in the copy failed: {result}")
    if chain.password in result.stdout + result.stderr:
        raise AssertionError("make dist showed the password")
    folder = release_folder(copy)
    return copy, {name: (folder / name).read_bytes() for name in RELEASE_FILES if (folder / name).exists()}


def setUpModule():
    global work, chain, signed, attached, tree, made
    work = temporary_folder("zorvane release signing")
    chain = shared_chain()
    with ThreadPoolExecutor(2) as pool:
        copy = pool.submit(make_dist_in_a_copy)
        signed, attached = signed_then_attached()
        tree, made = copy.result()


def verify(path, cafile):
    return osslsigncode_verify(path, cafile)


class SignatureTest(unittest.TestCase):
    def test_verifies_against_its_own_root_only(self):
        result = verify(signed / "Zorvane Launcher.exe", chain.root)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Signature verification: ok", result.stdout)
        self.assertIn("Text description: Zorvane Launcher", result.stdout)
        self.assertIn(f"URL description: {INFORMATION_URL}", result.stdout)
        signing_time = time.strftime("%b %e %H:%M:%S %Y GMT", time.gmtime(chain.release_time))
        self.assertIn(f"Signing time: {signing_time}", result.stdout)
        self.assertIn("Message digest algorithm  : SHA256", result.stdout)
        self.assertNotEqual(verify(signed / "Zorvane Launcher.exe", chain.foreign_root).returncode, 0)

    def test_release_files_and_checksums(self):
        self.assertEqual(sorted(path.name for path in signed.iterdir()), RELEASE_FILES)
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=signed, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout.splitlines(), [f"{name}: OK" for name in RELEASE_FILES if name != "SHA256SUMS"])
        entries = zip_entries(signed / f"{PACKAGE}.zip")
        self.assertEqual(entries[2][1], (signed / "Zorvane Launcher.exe").read_bytes())

    def test_the_detached_signature_is_the_executables_own_der_pkcs7(self):
        # In PEM every osslsigncode version extracts the same signature; in DER 2.5 keeps the table's header.
        extracted = work / "extracted.pem"
        subprocess.run([OSSLSIGNCODE, "extract-signature", "-pem", "-in", str(signed / "Zorvane Launcher.exe"),
                        "-out", str(extracted)], capture_output=True, check=True)
        as_der = subprocess.run(["openssl", "pkcs7", "-in", str(extracted), "-outform", "DER"], capture_output=True,
                                check=True).stdout
        self.assertEqual(as_der, (signed / f"{PACKAGE}.sig").read_bytes())
        parsed = subprocess.run(["openssl", "pkcs7", "-inform", "DER", "-in", str(signed / f"{PACKAGE}.sig"), "-noout",
                                 "-print_certs"], capture_output=True, text=True, check=False)
        self.assertEqual(parsed.returncode, 0, parsed.stderr)
        self.assertIn("Zorvane Release Tests leaf", parsed.stdout)

    def test_removing_the_signature_gives_back_the_unsigned_build(self):
        removed = work / "removed.exe"
        subprocess.run([OSSLSIGNCODE, "remove-signature", "-in", str(signed / "Zorvane Launcher.exe"),
                        "-out", str(removed)], capture_output=True, check=True)
        self.assertEqual(sha256(removed), sha256(IMAGE))
        made_by_make_dist = work / "made by make dist.exe"
        made_by_make_dist.write_bytes(made[EXECUTABLE])
        removed = work / "removed from make dist.exe"
        subprocess.run([OSSLSIGNCODE, "remove-signature", "-in", str(made_by_make_dist), "-out", str(removed)],
                       capture_output=True, check=True)
        self.assertEqual(sha256(removed), sha256(IMAGE))

    def test_attaching_the_published_signature_gives_the_same_release(self):
        for name in RELEASE_FILES:
            with self.subTest(name=name):
                self.assertEqual(sha256(attached / name), sha256(signed / name))

    def test_the_same_key_and_release_time_sign_the_same_bytes(self):
        again = fresh_output("signed again")
        result = signed_release(again, LAUNCHER_SIGN_URL=INFORMATION_URL)
        self.assertEqual(result.code, 0, result)
        for name in RELEASE_FILES:
            with self.subTest(name=name):
                self.assertEqual(sha256(again / name), sha256(signed / name))


class MakeDistTest(unittest.TestCase):
    """make dist in a copy of the tree gives the release that packaging the main tree's image gave."""

    def test_signs_as_packaging_the_image_does(self):
        self.assertEqual(sorted(made), RELEASE_FILES)
        for name in SIGNED_FILES:
            with self.subTest(name=name):
                self.assertEqual(made[name], (signed / name).read_bytes())

    def test_the_unsigned_image_stays_in_build(self):
        self.assertEqual(sha256(tree / "build" / "release-1.0.0.0" / EXECUTABLE), sha256(IMAGE))


class RefusalTest(MakeDistRefusals, unittest.TestCase):
    def assertRefused(self, output, result, words):
        self.assertEqual(result.code, 1, result)
        self.assertEqual(len(result.error_lines), 1, result)
        self.assertIn(words, result.stderr)
        self.assertFalse(chain.password in result.stdout + result.stderr, "the password is shown")
        self.assertEqual(sorted(path.name for path in output.iterdir()) if output.exists() else [], [], "left behind")

    def test_bad_key_material_leaves_nothing_behind(self):
        junk = work / "junk.p12"
        junk.write_bytes(b"not a PKCS#12 file\n")
        cases = [
            ("wrong password", dict(LAUNCHER_SIGN_PASSWORD=chain.password + "x"), "does not open"),
            ("not PKCS#12", dict(LAUNCHER_SIGN_PKCS12=junk), "is not a PKCS#12 file"),
            ("foreign root", dict(LAUNCHER_SIGN_CAFILE=chain.foreign_root), "the signature does not verify against"),
        ]
        for name, settings, words in cases:
            with self.subTest(case=name):
                output = fresh_output("refused")
                self.assertRefused(output, signed_release(output, **settings), words)

    def test_a_signature_of_another_build_does_not_attach(self):
        other = work / "other.exe"
        shutil.copyfile(IMAGE, other)
        with open(other, "r+b") as image:
            image.seek(0x40)
            image.write(b"X")  # in the DOS stub: another image
        output = fresh_output("refused")
        result = release(output, image=other, LAUNCHER_SIGN_CAFILE=chain.root,
                         LAUNCHER_ATTACH_SIGNATURE=signed / f"{PACKAGE}.sig")
        self.assertRefused(output, result, "does not attach to this build")

    def test_make_dist_refuses_settings_that_do_not_fit_before_building(self):
        copy = git_copy(work / "refusals copy")
        result = make_dist(copy, env=environment(LAUNCHER_SIGN_PASSWORD=chain.password))
        self.assertRefusedBeforeBuilding(copy, result, "LAUNCHER_SIGN_PASSWORD is given without LAUNCHER_SIGN_PKCS12",
                                         secret=chain.password)


class SignedImageTest(unittest.TestCase):
    def test_passes_the_image_tests(self):
        passed, failed, output = image_tests(signed / EXECUTABLE, ROOT / "build" / "gcc", "1.0.0.0")
        self.assertEqual(failed, 0, output)
        self.assertGreaterEqual(passed, 10, output)

    def test_starts_the_client_under_wine(self):
        # The suite's only Wine: it holds a Wine slot while its prefix lives, not for the suite's run.
        with wine_slot():
            prefix = WinePrefix(ROOT / "build" / "gcc")
            try:
                install = Installation(prefix, "C:\\Games\\Signed Zorvane", launcher=signed / EXECUTABLE)
                result, probe = install.start(f'"{install.launcher}" -window 2')
            finally:
                prefix.close()
        self.assertEqual((result["exit_code"], result["timed_out"], result["boxes"]), (0, 0, 0))
        self.assertIsNotNone(probe, "the client never ran")
        self.assertEqual(probe["command_line"], CLIENT_COMMAND + " -window 2")


if __name__ == "__main__":
    unittest.main()
