"""The conformance program's own test (tests/conformance/faulty_launchers.py): a run against a
faulty launcher counts only when the program finished, exited 1 and failed the expected check
for the expected reason; any other run is that case's failure."""

import unittest

from tests.conformance.faulty_launchers import verdict

CHECK, REASON = "client missing: ", "expected exit 1 after one box, got exit 0"
SEEN = f"FAIL client missing: no box: {REASON}"
SUMMARY = "40 passed, 1 failed, 0 skipped"


class FaultyLauncherVerdictTest(unittest.TestCase):
    def test_what_counts_as_the_check_seeing_the_fault(self):
        cases = [
            # the program's lines, its exit code, the line found, the start of the problem
            ("the check fails for the reason", ["ok image", SEEN, SUMMARY], 1, SEEN, None),
            ("another check fails for that reason", [f"FAIL a folder at the client path: {REASON}", SUMMARY], 1,
             None, 'expected a line "FAIL client missing: ..." with'),
            ("the check fails for another reason", ["FAIL client missing: expected MessageBoxA's caption", SUMMARY],
             1, None, 'expected a line "FAIL client missing: ..." with'),
            ("a crash after the line", [SEEN, SUMMARY], 0xC0000005, None, "expected exit 1, got 3221225477"),
            ("the program passed", ["ok client missing: ", "41 passed, 0 failed, 0 skipped"], 0, None,
             "expected exit 1, got 0"),
            ("the run stopped before its summary", ["ok image", SEEN], 1, None,
             "expected the conformance program to finish"),
            ("no output", [], 1, None, "expected the conformance program to finish, got 'no output'"),
        ]
        for what, lines, exit_code, found, problem in cases:
            with self.subTest(case=what):
                line, why = verdict(lines, exit_code, CHECK, REASON)
                self.assertEqual(line, found)
                if problem is None:
                    self.assertIsNone(why)
                else:
                    self.assertTrue(why and why.startswith(problem), why)


if __name__ == "__main__":
    unittest.main()
