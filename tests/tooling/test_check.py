"""tests/check.py: its runner of a test folder fails a test that starts a program this system
lacks naming the program, leaves any other missing file the test's own error, and counts each
test that ran once, each failure once (a subtest's, a class fixture's), each skip once; a suite
that ran no test, skipped every one or wrote no summary fails; the last line adds up every suite."""

import contextlib
import io
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path
from unittest import mock

ROOT = Path(__file__).resolve().parents[2]
from tests import check
from tools.wine_prefix import wine_slot

CASES = '''import subprocess, unittest

class Cases(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["/usr/bin/no-such-program-in-setup"], check=False)

    def test_nothing(self):
        pass

class Files(unittest.TestCase):
    def test_missing_program(self):
        subprocess.run(["no-such-program-in-a-test", "--version"], check=False)

    def test_missing_file(self):
        open("/no-such-file-read-by-a-test")

    def test_two_failing_subtests(self):
        for number in (1, 2):
            with self.subTest(number=number):
                self.fail()

    def test_passes(self):
        pass
'''


class MissingProgramTest(unittest.TestCase):
    def test_missing_programs_named_and_the_summary(self):
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "test_cases.py").write_text(CASES)
            output = subprocess.run([check.PYTHON, "-m", "tests.check", "--run-folder", folder,
                                     "--name", "cases"], cwd=ROOT, capture_output=True, text=True, check=True).stdout
        for program in ("/usr/bin/no-such-program-in-setup", "no-such-program-in-a-test"):
            self.assertIn(f"AssertionError: the program {program} is not installed", output)
        self.assertIn("FileNotFoundError: [Errno 2] No such file or directory: '/no-such-file-read-by-a-test'", output)
        self.assertNotIn("FileNotFoundError: [Errno 2] No such file or directory: 'no-such", output)
        self.assertIn("FAIL: setUpClass", output)
        self.assertTrue(output.rstrip().endswith("cases: 1 passed, 5 failed, 0 skipped"), output)


SKIPS_AND_PASSES = '''import unittest

class Cases(unittest.TestCase):
    def test_passes(self):
        pass

    @unittest.skip("not here")
    def test_skips(self):
        pass
'''


class SuiteRunTest(unittest.TestCase):
    def run_suite(self, name, folder, pattern="*.py"):
        suite = check.Suite(name, [check.PYTHON, "-m", "tests.check", "--run-folder", str(folder),
                                   "--name", name, "--pattern", pattern])
        return check.run_for_check(suite)

    def test_a_suite_passes_only_when_a_test_ran_and_none_failed(self):
        # (name, the files of its folder, (passed, failed, skipped), the line its log ends with)
        cases = [
            ("harness fixture, a suite that passes and skips", {"cases.py": SKIPS_AND_PASSES}, (1, 0, 1),
             "harness fixture, a suite that passes and skips: 1 passed, 0 failed, 1 skipped"),
            ("harness fixture, a suite whose every test skips", None, (0, 1, 2),
             "harness fixture, a suite whose every test skips: FAILED: it skipped all of its 2 tests"),
            ("harness fixture, a suite with no test", {}, (0, 1, 0),
             "harness fixture, a suite with no test: FAILED: it ran no test"),
            ("harness fixture, a suite that crashes", {"cases.py": "import os\nos._exit(3)\n"}, (0, 1, 0),
             "harness fixture, a suite that crashes: no summary (the suite crashed)"),
        ]
        for name, files, expected, last_line in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                for file, text in (files or {}).items():
                    (Path(folder) / file).write_text(text)
                # The committed fixture: a suite folder whose every test skips.
                passed, failed, skipped, text = self.run_suite(name, folder if files is not None else
                                                              Path(__file__).parent / "every_test_skips")
                self.assertEqual((passed, failed, skipped), expected, text)
                self.assertEqual(text.rstrip().splitlines()[-1], last_line, text)

    def test_the_last_line_adds_up_every_suite_and_any_failure_fails(self):
        suites = [check.Suite(name, []) for name in ("a", "b", "c")]
        cases = [
            ([(3, 0, 1), (5, 0, 0), (1, 0, 4)], 0, ["a: 3 passed, 0 failed, 1 skipped",
                                                  "b: 5 passed, 0 failed, 0 skipped",
                                                  "c: 1 passed, 0 failed, 4 skipped", "9 passed, 0 failed, 5 skipped"]),
            ([(3, 0, 1), (0, 1, 2), (1, 2, 0)], 1, ["a: 3 passed, 0 failed, 1 skipped", "log of b",
                                                  "b: 0 passed, 1 failed, 2 skipped", "log of c",
                                                  "c: 1 passed, 2 failed, 0 skipped", "4 passed, 3 failed, 3 skipped"]),
        ]
        for results, code, lines in cases:
            with self.subTest(results):
                printed = io.StringIO()
                with contextlib.redirect_stdout(printed):
                    returned = check.report(suites, [(*counts, f"log of {suite.name}\n")
                                                     for suite, counts in zip(suites, results)])
                self.assertEqual((returned, printed.getvalue().splitlines()), (code, lines))


class SchedulingTest(unittest.TestCase):
    def test_wine_suites_share_the_slots_and_hold_up_no_other_suite(self):
        # (name, runs Wine, how long its run takes in s, its declared rough time)
        declared = [("plain-short", False, 0.1, 5), ("wine-short", True, 0.1, 40), ("wine-long", True, 0.5, 50),
                    ("plain-long", False, 0.1, 10)]
        suites = [check.Suite(name, [], runs_wine=wine, seconds=seconds) for name, wine, _, seconds in declared]
        lasts = {name: last for name, _, last, _ in declared}
        events, lock = [], threading.Lock()

        def run(suite):
            with lock:
                events.append(f"{suite.name} starts")
            time.sleep(lasts[suite.name])
            with lock:
                events.append(f"{suite.name} ends")
            return suite.name

        with tempfile.TemporaryDirectory() as slots, \
                mock.patch.object(check, "wine_slot", lambda: wine_slot(slots, 1)):
            # More threads for the Wine suites than slots: the one slot keeps them apart.
            results = check.run_suites(suites, run, wine_threads=2, threads=1)
        self.assertEqual(results, [name for name, *_ in declared])
        wine = [event for event in events if event.startswith("wine-")]
        self.assertIn(wine, [["wine-long starts", "wine-long ends", "wine-short starts", "wine-short ends"],
                             ["wine-short starts", "wine-short ends", "wine-long starts", "wine-long ends"]])
        plain = [event for event in events if event.startswith("plain-")]
        self.assertEqual(plain, ["plain-long starts", "plain-long ends", "plain-short starts", "plain-short ends"])
        self.assertLess(events.index("plain-short ends"), events.index("wine-long ends"))


if __name__ == "__main__":
    unittest.main()
