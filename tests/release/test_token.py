"""Signing with a key in a PKCS#11 token (a SoftHSM2 token holding the throwaway chain's key), with
each osslsigncode there is: the one first on PATH and Debian 12's own 2.5. The token and the
PKCS#12 file sign the same bytes with each version, and make dist in a copy of the tree signs as
packaging the image does; every signature verifies offline with either version although its
certificate names a CRL distribution point nobody answers; a signature published by one version
attaches with the other and gives the signer's bytes, whether release.py wrote it or either
version's extract-signature did; a wrong PIN is refused in one line after a single attempt;
settings that cannot work are refused in one line before osslsigncode starts."""

import itertools
import subprocess
import unittest

from tests.release.release_helpers import (OUTPUT, PACKAGE, SIGNED_FILES, LoopbackTimestampServer, MakeDistRefusals,
                                           OsslsigncodeRecorder, environment, files_containing, fresh_output,
                                           git_copy, make_dist, osslsigncode_programs, osslsigncode_verify, release,
                                           release_folder, shared_chain, shared_token, temporary_folder)

KEY_SOURCES = ("PKCS#12 file", "token")

work = chain = token = None
programs = {}  # version name: the osslsigncode program
recorders = {}  # version name: a recording stand-in running that program, for PATH
releases = {}  # (version name, key source): the release folder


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
    for version, source in itertools.product(programs, KEY_SOURCES):
        output = fresh_output(f"token {version} {source}")
        result = release_with(version, output, work / f"signing {version}.jsonl", **settings_for(source))
        if result.code:
            raise AssertionError(f"signing with {version} from the {source} failed: {result}")
        releases[version, source] = output


def verify(program, path):
    return osslsigncode_verify(path, chain.root, program)


def sign_starts(version, log):
    return [start for start in recorders[version].starts(log) if start["argv"][0] == "sign"]


class SignatureTest(unittest.TestCase):
    def test_the_token_and_the_pkcs12_file_sign_the_same_bytes(self):
        for version in programs:
            for name in SIGNED_FILES:
                with self.subTest(version=version, name=name):
                    self.assertEqual((releases[version, "token"] / name).read_bytes(),
                                     (releases[version, "PKCS#12 file"] / name).read_bytes())

    def test_osslsigncode_is_given_the_module_and_the_key_uri_and_the_pin_on_its_input(self):
        token_starts = [start for version in programs
                        for start in sign_starts(version, work / f"signing {version}.jsonl")
                        if "-pkcs11module" in start["argv"]]
        self.assertEqual(len(token_starts), len(programs))
        for start in token_starts:
            self.assertEqual(start["argv"][start["argv"].index("-key") + 1], token.key_uri)
            self.assertNotIn("-pkcs11engine", start["argv"])
            self.assertNotIn("-pkcs12", start["argv"])
            self.assertEqual(start["argv"][start["argv"].index("-readpass") + 1], "/dev/stdin")
            self.assertFalse(any(token.pin in argument for argument in start["argv"]), "the PIN in an argument")
            self.assertFalse(any(token.pin in value for value in start["environ"].values()),
                             "the PIN in the environment")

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
        copy = git_copy(work / "token release copy")
        for version in programs:
            with self.subTest(version=version):
                env = environment(**token.signing(ZORVANE_OSSLSIGNCODE_LOG=work / f"make dist {version}.jsonl"))
                env["PATH"] = f"{recorders[version].folder}:{env['PATH']}"
                result = make_dist(copy, f"SOURCE_DATE_EPOCH={chain.release_time}", env=env)
                self.assertEqual(result.code, 0, result)
                self.assertNotIn(token.pin, result.stdout + result.stderr, "the PIN is shown")
                self.assertEqual(files_containing([copy, OUTPUT], token.pin), [], "the PIN in a file")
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


class RefusalTest(MakeDistRefusals, unittest.TestCase):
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

    def test_settings_refused_before_osslsigncode_starts(self):
        cases = [
            ("PIN in the URI", dict(LAUNCHER_SIGN_KEY=f"{token.key_uri};pin-value={token.pin}"), "carries pin-value"),
            ("PIN file in the query", dict(LAUNCHER_SIGN_KEY=f"{token.key_uri}?pin-source=file:/tmp/pin"),
             "carries pin-source"),
            ("encoded PIN attribute", dict(LAUNCHER_SIGN_KEY=f"{token.key_uri}?PIN%2dValue={token.pin}"),
             "carries pin-value"),
            ("key file", dict(LAUNCHER_SIGN_KEY=chain.folder / "leaf.pem"), "LAUNCHER_SIGN_KEY is not a pkcs11: URI"),
            ("both key sources", dict(LAUNCHER_SIGN_PKCS12=chain.pkcs12), "are both given"),
            ("no module", dict(LAUNCHER_SIGN_PKCS11_MODULE=""), "LAUNCHER_SIGN_PKCS11_MODULE not given"),
            ("no key", dict(LAUNCHER_SIGN_KEY=""), "LAUNCHER_SIGN_KEY not given"),
            ("no certificates", dict(LAUNCHER_SIGN_CERTS=""), "LAUNCHER_SIGN_CERTS not given"),
            ("no PIN", dict(LAUNCHER_SIGN_PASSWORD=""), "without LAUNCHER_SIGN_PASSWORD (its PIN)"),
            ("missing module", dict(LAUNCHER_SIGN_PKCS11_MODULE=work / "missing.so"),
             "cannot read LAUNCHER_SIGN_PKCS11_MODULE"),
            ("module folder", dict(LAUNCHER_SIGN_PKCS11_MODULE=work), "cannot read LAUNCHER_SIGN_PKCS11_MODULE"),
            ("missing certificates", dict(LAUNCHER_SIGN_CERTS=work / "missing.pem"), "cannot read LAUNCHER_SIGN_CERTS"),
            ("certificates not PEM", dict(LAUNCHER_SIGN_CERTS=chain.pkcs12), "holds no PEM certificate"),
            ("signature to attach", dict(LAUNCHER_ATTACH_SIGNATURE=chain.root), "instead of signing"),
        ]
        version = next(iter(programs))
        for name, settings, words in cases:
            with self.subTest(case=name):
                log = work / f"refused {name}.jsonl"
                output = fresh_output("token refused")
                result = release_with(version, output, log, **token.signing(**settings))
                self.assertRefused(output, result, words, token.pin)
                self.assertEqual(recorders[version].starts(log), [], "osslsigncode started")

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

    def test_make_dist_refuses_them_before_building(self):
        copy = git_copy(work / "token refusals copy")
        cases = [
            ([f"LAUNCHER_SIGN_KEY={token.key_uri};pin-value=1234"], "carries pin-value"),
            ([f"LAUNCHER_SIGN_PKCS12={chain.pkcs12}"], "are both given"),
            (["LAUNCHER_SIGN_CERTS="], "LAUNCHER_SIGN_CERTS not given"),
            ([f"LAUNCHER_SIGN_PKCS11_MODULE={work / 'missing.so'}"], "cannot read LAUNCHER_SIGN_PKCS11_MODULE"),
        ]
        for arguments, words in cases:
            with self.subTest(arguments=arguments):
                settings = token.signing()
                for argument in arguments:
                    settings.pop(argument.split("=", 1)[0], None)
                result = make_dist(copy, *arguments, env=environment(**settings))
                self.assertRefusedBeforeBuilding(copy, result, words, secret=token.pin)


if __name__ == "__main__":
    unittest.main()
