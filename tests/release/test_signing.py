"""Signing with a throwaway certificate chain: the signature verifies against its own root, comes
off again to give the unsigned build, and attached from its detached file gives the same signed
executable and zip; make dist signs from a copy of the tree the same way; the password is never
an argument, never shown and never written; bad key material and half-given settings are refused
in one line with nothing left behind; the signed image passes the image tests and starts the
client under Wine."""

import shutil
import subprocess
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from tests.release.release_helpers import (IMAGE, OSSLSIGNCODE, PACKAGE, ROOT, SIGNED_FILES, MakeDistRefusals,
                                           OsslsigncodeRecorder, environment, files_containing, fresh_output,
                                           git_copy, image_tests, make_dist, osslsigncode_verify, release,
                                           release_file_names, release_folder, sha256, shared_chain, temporary_folder,
                                           zip_entries)

from tests.wine import test_end_to_end as end_to_end  # the Wine suite's installation helpers
from tests.wine.wine import WinePrefix
from tools.wine_prefix import wine_slot

INFORMATION_URL = "https://zorvane.example/launcher"
RELEASE_FILES = release_file_names(signed=True)

work = chain = recorder = signed = attached = tree = None
runs = []  # every run that had the password, for the check that it never shows
make_releases = {}  # the files of make dist in the copy: signed, attached, from the command line
COMMAND_LINE_LOG = "command line starts.jsonl"


def signed_release(output, **more):
    result = release(output, epoch=chain.release_time, path_prefix=recorder.folder, **chain.signing(**more))
    runs.append(result)
    return result


def make_dist_in_copy(*arguments, **settings):
    env = environment(**settings)
    env["PATH"] = f"{recorder.folder}:{env['PATH']}"
    result = make_dist(tree, f"SOURCE_DATE_EPOCH={chain.release_time}", *arguments, env=env)
    runs.append(result)
    if result.code:
        raise AssertionError(f"make dist in the copy failed: {result}")
    folder = release_folder(tree)
    return {name: (folder / name).read_bytes() for name in RELEASE_FILES if (folder / name).exists()}


def setUpModule():
    global work, chain, recorder, signed, attached, tree
    work = temporary_folder("zorvane release signing")
    recorder = OsslsigncodeRecorder(work / "recorder")
    with ThreadPoolExecutor(2) as pool:
        copy = pool.submit(git_copy, work / "tree copy")
        chain = shared_chain()
        signed = fresh_output("signed")
        result = signed_release(signed, LAUNCHER_SIGN_URL=INFORMATION_URL)
        if result.code:
            raise AssertionError(f"signing failed: {result}")
        attached = fresh_output("attached")
        result = release(attached, epoch=chain.release_time, path_prefix=recorder.folder,
                         LAUNCHER_SIGN_CAFILE=chain.root, LAUNCHER_ATTACH_SIGNATURE=signed / f"{PACKAGE}.sig")
        if result.code:
            raise AssertionError(f"attaching failed: {result}")

        tree = copy.result()
        # The password in the environment, as the README says to give it.
        make_releases["signed"] = make_dist_in_copy(f"LAUNCHER_SIGN_URL={INFORMATION_URL}", **chain.signing())
        published = work / "published.sig"
        published.write_bytes(make_releases["signed"][f"{PACKAGE}.sig"])
        make_releases["attached"] = make_dist_in_copy(f"LAUNCHER_ATTACH_SIGNATURE={published}",
                                                      LAUNCHER_SIGN_CAFILE=chain.root)
        # Every other setting on make's command line: make hands it to the recipes' environment.
        arguments = [f"{name}={value}" for name, value in chain.signing(LAUNCHER_SIGN_URL=INFORMATION_URL).items()
                     if name != "LAUNCHER_SIGN_PASSWORD"]
        make_releases["command line"] = make_dist_in_copy(
            *arguments, LAUNCHER_SIGN_PASSWORD=chain.password, ZORVANE_OSSLSIGNCODE_LOG=recorder.folder / COMMAND_LINE_LOG)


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
        made = work / "made by make dist.exe"
        made.write_bytes(make_releases["signed"]["Zorvane Launcher.exe"])
        removed = work / "removed from make dist.exe"
        subprocess.run([OSSLSIGNCODE, "remove-signature", "-in", str(made), "-out", str(removed)],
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

    def test_signs_attaches_and_takes_the_settings_from_the_command_line_alike(self):
        for kind, files in make_releases.items():
            self.assertEqual(sorted(files), RELEASE_FILES, kind)
            for name in SIGNED_FILES:
                with self.subTest(kind=kind, name=name):
                    self.assertEqual(files[name], (signed / name).read_bytes())

    def test_the_unsigned_image_stays_in_build(self):
        self.assertEqual(sha256(tree / "build" / "release-1.0.0.0" / "Zorvane Launcher.exe"), sha256(IMAGE))


class PasswordTest(unittest.TestCase):
    def assertNotCarried(self, start, processes_above):
        self.assertNotIn("-pass", start["argv"])
        self.assertFalse(any(chain.password in argument for argument in start["argv"]), "in osslsigncode's arguments")
        self.assertFalse(any(chain.password in value for value in start["environ"].values()),
                         "in osslsigncode's environment")
        self.assertFalse(any(chain.password in line for line in processes_above),
                         "in the command line of a process above osslsigncode (a recipe, release.py)")
        if start["argv"][0] == "sign":
            self.assertIn("-readpass", start["argv"])

    def test_never_an_argument_never_in_a_child_environment(self):
        starts = recorder.starts()
        self.assertGreaterEqual(len([start for start in starts if start["argv"][0] == "sign"]), 2)
        for start in starts:
            with self.subTest(argv=start["argv"][:1]):
                self.assertNotCarried(start, start["ancestors"])

    def test_not_in_a_recipe_when_the_other_settings_are_on_make_s_command_line(self):
        starts = recorder.starts(recorder.folder / COMMAND_LINE_LOG)
        self.assertEqual([start["argv"][0] for start in starts].count("sign"), 1)
        for start in starts:
            # make itself holds the password in its environment; everything below it must not.
            below_make = []
            for line in start["ancestors"]:
                if line.split(" ", 1)[0].rsplit("/", 1)[-1] == "make":
                    break
                below_make.append(line)
            self.assertTrue(any("release.py" in line for line in below_make), start["ancestors"])
            with self.subTest(argv=start["argv"][:1]):
                self.assertNotCarried(start, below_make)

    def test_never_shown_and_never_written(self):
        for result in runs:
            self.assertFalse(chain.password in result.stdout + result.stderr, "in the output of a run")
        self.assertEqual(files_containing([ROOT, tree], chain.password), [], "in a file under the tree")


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
            ("missing file", dict(LAUNCHER_SIGN_PKCS12=work / "missing.p12"), "cannot read LAUNCHER_SIGN_PKCS12"),
            ("folder", dict(LAUNCHER_SIGN_PKCS12=work), "cannot read LAUNCHER_SIGN_PKCS12"),
            ("not PKCS#12", dict(LAUNCHER_SIGN_PKCS12=junk), "is not a PKCS#12 file"),
            ("foreign root", dict(LAUNCHER_SIGN_CAFILE=chain.foreign_root), "the signature does not verify against"),
            ("missing root file", dict(LAUNCHER_SIGN_CAFILE=work / "missing.pem"), "cannot read LAUNCHER_SIGN_CAFILE"),
        ]
        for name, settings, words in cases:
            with self.subTest(case=name):
                output = fresh_output("refused")
                result = signed_release(output, **settings)
                self.assertRefused(output, result, words)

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

    def test_settings_that_do_not_fit_together(self):
        cases = [
            (dict(LAUNCHER_SIGN_PKCS12=chain.pkcs12), "LAUNCHER_SIGN_PKCS12 is given without LAUNCHER_SIGN_PASSWORD"),
            (dict(LAUNCHER_SIGN_PASSWORD=chain.password),
             "LAUNCHER_SIGN_PASSWORD is given without LAUNCHER_SIGN_PKCS12"),
            (dict(LAUNCHER_SIGN_PKCS12="", LAUNCHER_SIGN_PASSWORD=chain.password), "without LAUNCHER_SIGN_PKCS12"),
            (dict(chain.signing(), LAUNCHER_ATTACH_SIGNATURE=signed / f"{PACKAGE}.sig"), "instead of signing"),
            (dict(LAUNCHER_SIGN_TIMESTAMP_URL="http://127.0.0.1:9/"),
             "LAUNCHER_SIGN_TIMESTAMP_URL is given but nothing"),
            (dict(LAUNCHER_SIGN_URL=INFORMATION_URL), "LAUNCHER_SIGN_URL is given but nothing is signed"),
            (dict(LAUNCHER_SIGN_CAFILE=chain.root), "LAUNCHER_SIGN_CAFILE is given but nothing"),
            (dict(LAUNCHER_ATTACH_SIGNATURE=work / "missing.sig"), "cannot read LAUNCHER_ATTACH_SIGNATURE"),
        ]
        for settings, words in cases:
            with self.subTest(settings=sorted(settings)):
                output = fresh_output("refused")
                self.assertRefused(output, release(output, **settings), words)

    def test_make_dist_refuses_them_before_building(self):
        copy = git_copy(work / "refusals copy")
        cases = [
            ([f"LAUNCHER_SIGN_PKCS12={chain.pkcs12}"], {}, "without LAUNCHER_SIGN_PASSWORD"),
            ([], dict(LAUNCHER_SIGN_PASSWORD=chain.password), "without LAUNCHER_SIGN_PKCS12"),
            (["LAUNCHER_SIGN_PASSWORD=given-on-the-command-line"], {}, "LAUNCHER_SIGN_PASSWORD on make's command line"),
            ([f"LAUNCHER_ATTACH_SIGNATURE={signed / (PACKAGE + '.sig')}"], chain.signing(), "instead of signing"),
            ([f"LAUNCHER_SIGN_PKCS12={work / 'missing.p12'}"], dict(LAUNCHER_SIGN_PASSWORD="x"), "cannot read"),
            (["LAUNCHER_SIGN_TIMESTAMP_URL=http://127.0.0.1:9/"], {}, "but nothing is signed"),
        ]
        for arguments, settings, words in cases:
            with self.subTest(arguments=arguments, settings=sorted(settings)):
                result = make_dist(copy, *arguments, env=environment(**settings))
                self.assertRefusedBeforeBuilding(copy, result, words, secret=chain.password)


class SignedImageTest(unittest.TestCase):
    def test_passes_the_image_tests(self):
        passed, failed, output = image_tests(signed / "Zorvane Launcher.exe", ROOT / "build" / "gcc", "1.0.0.0")
        self.assertEqual(failed, 0, output)
        self.assertGreaterEqual(passed, 10, output)

    def test_starts_the_client_under_wine(self):
        # The suite's only Wine: it holds a Wine slot while its prefix lives, not for the suite's run.
        with wine_slot():
            end_to_end.prefix = WinePrefix(ROOT / "build" / "gcc")
            try:
                end_to_end.PROBE = ROOT / "build" / "gcc" / "tests" / "wine" / "probe_client.exe"
                end_to_end.LAUNCHER = signed / "Zorvane Launcher.exe"
                install = end_to_end.Installation("C:\\Games\\Signed Zorvane")
                try:
                    result, probe = install.run(f'"{install.launcher}" -window 2')
                finally:
                    install.remove()
            finally:
                end_to_end.prefix.close()
        self.assertEqual((result["exit_code"], result["timed_out"], result["box_count"]), (0, 0, 0))
        self.assertIsNotNone(probe, "the client never ran")
        self.assertEqual(probe["command_line"], end_to_end.CLIENT_COMMAND + " -window 2")


if __name__ == "__main__":
    unittest.main()
