"""tools/mutate.py: what counts as the conformance program catching a fault. Only a FAIL line of one
of its checks does; a run that did not finish, or whose only failures are Wine's internal error
1359 or the runner's own expectations, shows nothing about the fault."""

import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
from tools.mutate import conformance_verdict

SUMMARY = "40 passed, 1 failed, 0 skipped"
WINE_1359 = 'FAIL client missing: expected MessageBoxA\'s text "Create process failed, error = 0x0000054F\\n", got ...'


class ConformanceVerdictTest(unittest.TestCase):
    def test_outcomes(self):
        cases = [
            ("a check's FAIL line", ["ok a", "FAIL image: no link timestamp: expected 0", SUMMARY],
             ("caught", "FAIL image: no link timestamp: expected 0")),
            ("the first named FAIL, past Wine's error", [WINE_1359, "FAIL b: expected x, got y", SUMMARY],
             ("caught", "FAIL b: expected x, got y")),
            ("a check's FAIL noting reruns after 1359 is still a catch",
             ["FAIL c: expected x, got y (1 launch(es) run again after Wine's internal error 1359)", SUMMARY],
             ("caught", "FAIL c: expected x, got y (1 launch(es) run again after Wine's internal error 1359)")),
            ("everything passed", ["ok a", "40 passed, 0 failed, 0 skipped", "conformance: 40 passed, 0 failed, 0 skipped"],
             ("missed", None)),
        ]
        for label, lines, expected in cases:
            with self.subTest(label):
                self.assertEqual(conformance_verdict("\n".join(lines)), expected)

    def test_inconclusive(self):
        cases = [
            ("a crash: no summary of the program", ["ok a", "FAIL runner: expected the summary line last, got 'ok a'",
                                                   "conformance: 1 passed, 1 failed, 0 skipped"]),
            ("a timeout: no output at all", []),
            ("only Wine's internal error", [WINE_1359, SUMMARY]),
            ("only the runner's expectations", ["ok a", "40 passed, 0 failed, 0 skipped", "FAIL runner: expected x"]),
        ]
        for label, lines in cases:
            with self.subTest(label):
                self.assertEqual(conformance_verdict("\n".join(lines))[0], "inconclusive")


if __name__ == "__main__":
    unittest.main()
