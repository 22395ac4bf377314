"""The driver results file, line by line, where a slip in its reader would pass a wrong number or
crash: a run whose client never started, a frequency of zero, a failed warm-up round (the driver
numbers them below zero) and a run still going at the wait limit, as the tables name them."""

import tempfile
import unittest
from pathlib import Path

from bench.benchlib import programs, results


def driver_file(*lines, frequency="1000000", processes=2):
    """Two rounds of every program at 1 MHz, after lines (failed= or retried=)."""
    runs = [f"run={number}\t{name}\t{1000 * (number + 1)}\t{processes if name == programs.LAUNCHER else 2}\t0"
            for number in range(2) for name in programs.PROGRAM_NAMES]
    return "\n".join([*lines, f"frequency={frequency}", *runs]) + "\n"


class ResultsLinesTest(unittest.TestCase):
    def read(self, text):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "driver-results.txt"
            path.write_text(text)
            return results.read_results(path)

    def test_runs_that_went_wrong_or_cannot_be_timed_are_refused(self):
        cases = [
            ("the client never started", driver_file(processes=1), "run 0 of launcher went wrong: 1 processes"),
            ("a frequency of zero", driver_file(frequency="0"), "line 1 is not a line the driver writes"),
        ]
        for what, text, words in cases:
            with self.subTest(case=what):
                with self.assertRaises(SystemExit) as refusal:
                    self.read(text)
                self.assertIn(words, str(refusal.exception.code))

    def test_the_failed_runs_as_the_tables_name_them(self):
        timings = self.read(driver_file("failed=-3\tlauncher\t1\t5\t0", f"failed=1\t{programs.BATCH}\t3\t259\t1"))
        self.assertEqual(timings.failures, [
            "round -3, launcher: exit code 5, 1 processes",
            f"round 1, {programs.BATCH}: exit code 259, 3 processes, still running after the wait limit"])
        self.assertEqual(timings.seconds[programs.LAUNCHER], [0.001, 0.002])


if __name__ == "__main__":
    unittest.main()
