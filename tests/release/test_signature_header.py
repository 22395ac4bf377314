"""The conformance program's signature line under Wine, for a launcher signed with the throwaway
chain: with --signer naming its leaf the check passes, with another name it fails; a byte changed
after signing makes it invalid. (The unsigned build's line is checked by every conformance run
under Wine, tests/conformance/run_under_wine.py.)

What Wine 8 says: its Authenticode policy accepts a chain whose root is in no store of the prefix
(the chain engine reports the chain partial or its root untrusted, and WinVerifyTrust still
answers 0), so a throwaway signature is "signed and trusted" without adding its root; Wine's
certutil is a stub that adds nothing. It does check the image's digest."""

import unittest

from tests.release.release_helpers import ROOT, fresh_output, release, shared_chain

from tests.conformance.run_under_wine import SIGNER_CHECK, run_program
from tests.harness import parse_summary
from tests.wine.wine import WinePrefix
from tools.wine_prefix import wine_slot

WINDOWS_BUILD = ROOT / "build" / "gcc"
PROGRAM = WINDOWS_BUILD / "Zorvane Launcher Conformance.exe"
LEAF = "Zorvane Release Tests leaf"
TRUSTED = f'launcher signature: signed and trusted (WinVerifyTrust 0x00000000), signer "CN={LEAF}"'
BAD_DIGEST = f'launcher signature: invalid (WinVerifyTrust 0x80096010), signer "CN={LEAF}"'
# Names the signer check must refuse for the leaf's signature: its common name whole and as written.
NOT_THE_SIGNERS_NAME = {"a part of the signer's name": "Zorvane Release Tests",
                        "the signer's name in other letters": LEAF.upper()}

runs = {}  # case: (exit code, lines, the end of Wine's output)


def setUpModule():
    chain = shared_chain()
    output = fresh_output("signature header")
    result = release(output, epoch=chain.release_time, **chain.signing())
    if result.code:
        raise AssertionError(f"signing failed: {result}")
    signed = output / "Zorvane Launcher.exe"
    changed = output / "changed after signing.exe"
    data = bytearray(signed.read_bytes())
    data[0x4E] ^= 0x01  # in the DOS stub's message: the image still runs
    changed.write_bytes(bytes(data))
    cases = {"signer named": (signed, "--signer", LEAF),
             "another signer named": (signed, "--signer", "Studio Signing"),
             "changed after signing": (changed, "--signer", LEAF)}
    cases.update((case, (signed, "--signer", name)) for case, name in NOT_THE_SIGNERS_NAME.items())
    # One prefix, one run after the other: cheaper than a prefix each on a machine of two cores. The
    # signature line and the signer check come before the launches' checks: each run makes only the
    # image's (the conformance suites make the others).
    with wine_slot():
        prefix = WinePrefix(WINDOWS_BUILD)
        try:
            for name, (launcher, *arguments) in cases.items():
                exit_code, lines, _, wine_output = run_program(prefix, PROGRAM, launcher, *arguments, "--only",
                                                               "image")
                runs[name] = exit_code, lines, wine_output
        finally:
            prefix.close()


class SignatureHeaderTest(unittest.TestCase):
    def test_signer_check_under_wine(self):
        cases = [
            # case, the signature line, the signer check's line, exit code
            ("signer named", TRUSTED, "ok signer", 0),
            ("another signer named", TRUSTED,
             f'FAIL signer: expected signed and trusted, signer\'s common name "Studio Signing", got '
             f'{TRUSTED.removeprefix("launcher signature: ")}', 1),
            ("changed after signing", BAD_DIGEST,
             f'FAIL signer: expected signed and trusted, signer\'s common name "{LEAF}", got '
             f'{BAD_DIGEST.removeprefix("launcher signature: ")}', 1),
        ]
        for case, signature_line, check_line, exit_code in cases:
            with self.subTest(case=case):
                code, lines, wine_output = runs[case]
                shown = "\n".join(lines) + "\nWine's output: " + wine_output
                self.assertTrue(signature_line in lines, f"expected the line {signature_line!r}, got\n{shown}")
                # The header line first, then the check, before the launches' checks.
                at = lines.index(signature_line)
                self.assertEqual(lines[at + 1], check_line, shown)
                self.assertEqual([line for line in lines if SIGNER_CHECK.match(line)], [check_line], shown)
                # No other check fails.
                self.assertEqual([line for line in lines if line.startswith("FAIL ") and not SIGNER_CHECK.match(line)],
                                 [], shown)
                summary = parse_summary(lines[-1])
                self.assertIsNotNone(summary, shown)
                self.assertEqual((code, summary.failed), (exit_code, exit_code), shown)


class SignerNameTest(unittest.TestCase):
    def test_only_the_whole_name_as_written_is_the_signers(self):
        for case, name in NOT_THE_SIGNERS_NAME.items():
            with self.subTest(case=case):
                code, lines, wine_output = runs[case]
                expected = (f'FAIL signer: expected signed and trusted, signer\'s common name "{name}", got '
                            f'{TRUSTED.removeprefix("launcher signature: ")}')
                self.assertEqual(([line for line in lines if SIGNER_CHECK.match(line)], code), ([expected], 1),
                                 "\n".join(lines) + "\nWine's output: " + wine_output)


if __name__ == "__main__":
    unittest.main()
