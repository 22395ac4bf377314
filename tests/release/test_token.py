"""Signing with a key in a PKCS#11 token (a SoftHSM2 token holding the throwaway chain's key), with
each osslsigncode there is: the one first on PATH and Debian 12's own 2.5. The token and the
PKCS#12 file sign the same bytes with each version, and make dist in a copy of the tree signs as
packaging the image does; every signature verifies offline with either version although its
certificate names a CRL distribution point nobody answers; a signature published by one version
attaches with the other and gives the signer's bytes, whether release.py wrote it or either
version's extract-signature did; a wrong PIN is refused in one line after a single attempt, and
so is each key the token cannot use (the settings that cannot work, refused before osslsigncode
starts, are judged in-process by tests/librelease)."""

import itertools
import subprocess
import unittest
from concurrent.futures import ThreadPoolExecutor

from tests.release.release_helpers import (PACKAGE, SIGNED_FILES, LoopbackTimestampServer, OsslsigncodeRecorder,
                                           debian_osslsigncode, environment, fresh_output, git_copy, make_dist,
                                           osslsigncode_programs, osslsigncode_verify, release, release_folder,
                                           shared_chain, shared_token, temporary_folder)

KEY_SOURCES = ("PKCS#12 file", "token")

work = chain = token = None
programs = {}  # version name: the osslsigncode program
recorders = {}  # version name: a recording stand-in running that program, for PATH
releases = {}  # (version name, key source): the release folder
made = {}  # version name: (a copy of the tree, its make dist signed with the token)


def settings_for(source, **more):
    return chain.signing(**more) if source == "PKCS#12 file" else token.signing(**more)


def release_with(version, output, log=None, **settings):
    if log is not None:
        settings["ZORVANE_OSSLSIGNCODE_LOG"] = log
    return release(output, epoch=chain.release_time, path_prefix=recorders[version].folder, **settings)


def setUpModule():
    global work, chain, token
    work = temporary_folder("zorvane release token")
    chain = shared_chain()
    token = shared_token()
    for name, program in osslsigncode_programs().items():
        programs[name] = program
        recorders[name] = OsslsigncodeRecorder(work / f"recorder {name}", real=program)
    with ThreadPoolExecutor(6) as pool:
        dists = {version: pool.submit(make_dist_with_the_token, version) for version in programs}
        signed = {(version, source): pool.submit(sign_with, version, source)
                  for version, source in itertools.product(programs, KEY_SOURCES)}
    for (version, source), future in signed.items():
        output, result = future.result()
        if result.code:
            raise AssertionError(f"signing with {version} from the {source} failed: {result}")
        releases[version, source] = output
    made.update({version: future.result() for version, future in dists.items()})


def sign_with(version, source):
    output = fresh_output(f"token {version} {source}")
    return output, release_with(version, output, work / f"signing {version} {source}.jsonl", **settings_for(source))


def make_dist_with_the_token(version):
    """make dist signed with the token by this version, in a copy of its own: (the copy, the run)."""
    copy = git_copy(work / f"token release copy {version}")
    env = environment(**token.signing())
    env["PATH"] = f"{recorders[version].folder}:{env['PATH']}"
    return copy, make_dist(copy, f"SOURCE_DATE_EPOCH={chain.release_time}", env=env)


def verify(program, path):
    return osslsigncode_verify(path, chain.root, program)


def sign_starts(version, log):
    return [start for start in recorders[version].starts(log) if start["argv"][0] == "sign"]


class SignatureTest(unittest.TestCase):
    def test_debian_12s_own_osslsigncode_is_among_the_versions(self):
        debian_osslsigncode()  # a skip, counted, where Debian's 2.5 cannot be had
        self.assertIn("osslsigncode 2.5", programs)

    def test_the_token_and_the_pkcs12_file_sign_the_same_bytes(self):
        for version in programs:
            for name in SIGNED_FILES:
                with self.subTest(version=version, name=name):
                    self.assertEqual((releases[version, "token"] / name).read_bytes(),
                                     (releases[version, "PKCS#12 file"] / name).read_bytes())

    def test_osslsigncode_is_given_the_module_and_the_key_uri_and_reads_the_pin_from_its_input(self):
        token_starts = [start for version in programs
                        for start in sign_starts(version, work / f"signing {version} token.jsonl")
                        if "-pkcs11module" in start["argv"]]
        self.assertEqual(len(token_starts), len(programs))
        for start in token_starts:
            self.assertEqual(start["argv"][start["argv"].index("-key") + 1], token.key_uri)
            self.assertNotIn("-pkcs11engine", start["argv"])
            self.assertNotIn("-pkcs12", start["argv"])
            self.assertEqual(start["argv"][start["argv"].index("-readpass") + 1], "/dev/stdin")

    def test_every_version_verifies_every_signature_offline(self):
        for signer, verifier in itertools.product(programs, programs):
            with self.subTest(signer=signer, verifier=verifier):
                result = verify(programs[verifier], releases[signer, "token"] / "Zorvane Launcher.exe")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("Signature verification: ok", result.stdout)

    def test_a_token_signature_is_timestamped(self):
        server = LoopbackTimestampServer(work / "timestamp server", "tsa", chain.root)
        self.addCleanup(server.stop)
        for version in programs:
            with self.subTest(version=version):
                output = fresh_output("token timestamped")
                result = release_with(version, output, work / f"timestamped {version}.jsonl",
                                      **token.signing(LAUNCHER_SIGN_TIMESTAMP_URL=server.url))
                self.assertEqual(result.code, 0, result)
                verified = verify(programs[version], output / "Zorvane Launcher.exe")
                self.assertIn("Timestamp Server Signature verification: ok", verified.stdout)
        self.assertEqual(server.requests, len(programs))

    def test_the_signing_certificate_names_a_distribution_point(self):
        for version in programs:
            with self.subTest(version=version):
                certificates = subprocess.run(
                    ["openssl", "pkcs7", "-inform", "DER", "-in", str(releases[version, "token"] / f"{PACKAGE}.sig"),
                     "-print_certs", "-text", "-noout"], capture_output=True, text=True, check=True).stdout
                self.assertIn("X509v3 CRL Distribution Points", certificates)
                self.assertIn(chain.crl_url, certificates)


class MakeDistTest(unittest.TestCase):
    def test_signs_with_the_token_as_packaging_the_image_does(self):
        for version, (copy, result) in made.items():
            with self.subTest(version=version):
                self.assertEqual(result.code, 0, result)
                for name in SIGNED_FILES:
                    self.assertEqual((release_folder(copy) / name).read_bytes(),
                                     (releases[version, "token"] / name).read_bytes(), name)


class AttachTest(unittest.TestCase):
    def assertSameRelease(self, output, expected):
        for name in SIGNED_FILES:
            with self.subTest(name=name):
                self.assertEqual((output / name).read_bytes(), (expected / name).read_bytes())

    def test_a_published_signature_attaches_with_either_version(self):
        for signer, attacher in itertools.product(programs, programs):
            with self.subTest(signer=signer, attacher=attacher):
                output = fresh_output("token attached")
                result = release_with(attacher, output, LAUNCHER_SIGN_CAFILE=chain.root,
                                      LAUNCHER_ATTACH_SIGNATURE=releases[signer, "token"] / f"{PACKAGE}.sig")
                self.assertEqual(result.code, 0, result)
                self.assertSameRelease(output, releases[signer, "token"])

    def test_what_extract_signature_writes_attaches_too(self):
        # A signing service's route: sign there, extract the signature there, attach it here.
        signer = next(iter(programs))
        signed = releases[signer, "token"] / "Zorvane Launcher.exe"
        for extractor, form, attacher in itertools.product(programs, ("DER", "PEM"), programs):
            with self.subTest(extractor=extractor, form=form, attacher=attacher):
                extracted = work / f"extracted by {extractor}.{form.lower()}"
                extracted.unlink(missing_ok=True)
                subprocess.run([str(programs[extractor]), "extract-signature", *(["-pem"] if form == "PEM" else []),
                                "-in", str(signed), "-out", str(extracted)], capture_output=True, check=True)
                output = fresh_output("extracted attached")
                result = release_with(attacher, output, LAUNCHER_SIGN_CAFILE=chain.root,
                                      LAUNCHER_ATTACH_SIGNATURE=extracted)
                self.assertEqual(result.code, 0, result)
                self.assertSameRelease(output, releases[signer, "token"])


class RefusalTest(unittest.TestCase):
    def assertRefused(self, output, result, words, secret):
        self.assertEqual(result.code, 1, result)
        self.assertEqual(len(result.error_lines), 1, result)
        self.assertIn(words, result.stderr)
        self.assertNotIn(secret, result.stdout + result.stderr, "the PIN is shown")
        self.assertFalse(output.exists(), "left behind")

    def test_a_wrong_pin_is_tried_once(self):
        wrong_pin = token.pin + "0"
        for version in programs:
            with self.subTest(version=version):
                log = work / f"wrong pin {version}.jsonl"
                output = fresh_output("wrong pin")
                result = release_with(version, output, log, **token.signing(LAUNCHER_SIGN_PASSWORD=wrong_pin))
                self.assertRefused(output, result, "LAUNCHER_SIGN_PASSWORD is not the token's PIN", wrong_pin)
                starts = sign_starts(version, log)
                self.assertEqual(len(starts), 1, "signing attempts")
                self.assertFalse(any(wrong_pin in argument for argument in starts[0]["argv"]))

    def test_keys_the_token_cannot_use_are_named(self):
        cases = [
            ("no such key", dict(LAUNCHER_SIGN_KEY=token.key_uri.replace("object=", "object=another%20")),
             "the token holds no private key at LAUNCHER_SIGN_KEY"),
            ("another key's certificate", dict(LAUNCHER_SIGN_CERTS=chain.root), "is not the token key's"),
            ("not a PKCS#11 module", dict(LAUNCHER_SIGN_PKCS11_MODULE=chain.root), "is not a PKCS#11 module"),
            ("unreadable URI", dict(LAUNCHER_SIGN_KEY="pkcs11:%%%"), "not a pkcs11: URI that libp11 reads"),
        ]
        for version, (name, settings, words) in itertools.product(programs, cases):
            with self.subTest(version=version, case=name):
                log = work / f"unusable {version} {name}.jsonl"
                output = fresh_output("token unusable")
                result = release_with(version, output, log, **token.signing(**settings))
                self.assertRefused(output, result, words, token.pin)
                self.assertEqual(len(sign_starts(version, log)), 1, "signing attempts")


if __name__ == "__main__":
    unittest.main()
