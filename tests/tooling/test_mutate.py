"""tools/mutate.py: what a run of a suite says about a fault. Only a reported failed test about the
code catches it; a timeout, no summary, no test run, or failures that are Wine's internal error
1359, a prefix that could not be made or a program that did not finish show nothing; all passed
is a miss. A suite that fails on the unchanged tree catches nothing."""

import unittest
from pathlib import Path
from unittest import mock

from tests.wine.wine import INTERNAL_ERROR_FAILURE
from tools import mutate
from tools.mutate import verdict

RULE, DASHES = "=" * 70, "-" * 70


def unittest_failure(kind, test, last_line):
    return [RULE, f"{kind}: {test} (module.Case.{test})", DASHES, "Traceback (most recent call last):",
            '  File "module.py", line 3, in test', last_line, ""]


def unittest_output(*failures, summary="suite: 3 passed, 1 failed, 0 skipped"):
    lines = ["test_a (module.Case.test_a) ... ok"]
    for failure in failures:
        lines += failure
    return "\n".join(lines + [DASHES, "Ran 4 tests in 1.0s", "", "FAILED (failures=1)", summary])


WINE_1359_BOX = ('FAIL client missing: expected MessageBoxA\'s text "Zorvane \\xf1lient not found.\\n", '
                 'got "Create process failed, error = 0x0000054F\\n"')
CONFORMANCE_SUMMARY = ["40 passed, 1 failed, 0 skipped", "conformance: 40 passed, 1 failed, 0 skipped"]


class VerdictTest(unittest.TestCase):
    def test_outcomes(self):
        # (what the run showed, its output, whether it timed out, the verdict)
        cases = [
            ("a failed unittest test", unittest_output(
                unittest_failure("FAIL", "test_box", "AssertionError: 'error' != 'Error'")), False,
             ("caught", "FAIL: test_box (module.Case.test_box): AssertionError: 'error' != 'Error'")),
            ("an assertion's message before its diff", unittest_output(
                unittest_failure("FAIL", "test_headers", "AssertionError: Lists differ: [1] != [2]\n\n- [1]\n+ [2]")),
             False, ("caught", "FAIL: test_headers (module.Case.test_headers): AssertionError: Lists differ: [1] != [2]")),
            ("a test's error about the code", unittest_output(
                unittest_failure("ERROR", "test_parse", "ValueError: no version")), False,
             ("caught", "ERROR: test_parse (module.Case.test_parse): ValueError: no version")),
            ("the first failure about the code, past Wine's", unittest_output(
                unittest_failure("FAIL", "test_one", f"AssertionError: {INTERNAL_ERROR_FAILURE} of 1 launch(es)"),
                unittest_failure("FAIL", "test_two", "AssertionError: 1 != 0"),
                summary="suite: 2 passed, 2 failed, 0 skipped"), False,
             ("caught", "FAIL: test_two (module.Case.test_two): AssertionError: 1 != 0")),
            ("a conformance check's FAIL", "\n".join(["ok a", "FAIL image: no link timestamp: expected 0",
                                                       *CONFORMANCE_SUMMARY]), False,
             ("caught", "FAIL image: no link timestamp: expected 0")),
            ("a check that failed on a rerun's own result",
             "\n".join(["FAIL c: expected x, got y (1 launch(es) run again after Wine's internal error 1359)",
                        *CONFORMANCE_SUMMARY]), False,
             ("caught", "FAIL c: expected x, got y (1 launch(es) run again after Wine's internal error 1359)")),
            ("a runner's expectation about the program's lines",
             "\n".join(["ok a", "40 passed, 0 failed, 0 skipped", "FAIL runner: expected no signer check",
                        "conformance: 40 passed, 1 failed, 0 skipped"]), False,
             ("caught", "FAIL runner: expected no signer check")),
            ("a failed host test", "[  FAILED  ] Formatter.Pads (0 ms)\nhost tests: 119 passed, 1 failed, 0 skipped",
             False, ("caught", "[  FAILED  ] Formatter.Pads (0 ms)")),
            ("failures in no form it reads", "fuzz: exit 77; the end of its log:\nfuzz: 3 passed, 1 failed, 0 skipped",
             False, ("caught", "1 failed")),
            ("every test passed", unittest_output(summary="suite: 4 passed, 0 failed, 1 skipped"), False,
             ("missed", None)),
            ("a timeout", unittest_output(unittest_failure("FAIL", "test_x", "AssertionError")) + "\nx: timed out",
             True, ("inconclusive", "it timed out")),
            ("no summary: a crash", "test_a (module.Case.test_a) ... ok\nSegmentation fault", False,
             ("inconclusive", "it wrote no summary (it crashed)")),
            ("no test run", "suite: 0 passed, 0 failed, 0 skipped", False, ("inconclusive", "it ran no test")),
            ("every test skipped", "suite: 0 passed, 0 failed, 3 skipped", False,
             ("inconclusive", "it skipped every test")),
        ]
        for label, output, timed_out, expected in cases:
            with self.subTest(label):
                self.assertEqual(verdict(output, timed_out), expected)

    def test_failures_that_are_not_the_codes_show_nothing(self):
        # (what failed, the output)
        cases = [
            ("Wine's 1359 in the launcher's box", "\n".join(["ok a", WINE_1359_BOX, *CONFORMANCE_SUMMARY])),
            ("a test naming Wine's 1359", unittest_output(unittest_failure(
                "FAIL", "test_x", f"AssertionError: {INTERNAL_ERROR_FAILURE} of 2 launch(es) (4 runs each)"))),
            ("a conformance check whose launch met Wine's 1359 in every run", "\n".join([
                f"FAIL client missing: expected exit 1, got exit 1 ({INTERNAL_ERROR_FAILURE}, 3 launch(es) run again)",
                *CONFORMANCE_SUMMARY])),
            ("a prefix that could not be made", unittest_output(unittest_failure(
                "ERROR", "setUpModule", "AssertionError: making the prefix: wine reg add failed with 1"))),
            ("a hung Wine server", unittest_output(unittest_failure(
                "ERROR", "setUpModule", "subprocess.TimeoutExpired: Command '['wineserver', '-w']' timed out"))),
            ("the conformance program did not finish", "\n".join([
                "ok a", "FAIL runner: expected the summary line last, got 'ok a'",
                "conformance: 1 passed, 1 failed, 0 skipped"])),
            ("the self-test's program did not finish", "\n".join([
                "FAIL box caption: expected the conformance program to finish, got 'ok a'",
                "self-test: 13 passed, 1 failed, 0 skipped"])),
            ("Wine's 1359 named outside any failure", "Wine's internal error 1359: a launch showed the 0x0000054F box\n"
                                                       "suite: 3 passed, 1 failed, 0 skipped"),
        ]
        for label, output in cases:
            with self.subTest(label):
                self.assertEqual(verdict(output, False)[0], "inconclusive")


class Suite:
    def __init__(self, name, runs_wine=False, builds=(), seconds=1):
        self.name, self.kind, self.runs_wine, self.builds, self.seconds = name, name, runs_wine, builds, seconds


class TryFaultTest(unittest.TestCase):
    """The worker's decisions over the suites, their runs faked: the order, the rerun, the check on
    the unchanged tree."""

    SUITES = [Suite("wine", runs_wine=True, builds=("gcc-tests",), seconds=30),
              Suite("image", builds=("gcc-tests",), seconds=13), Suite("ci", builds=("gcc-tests",), seconds=100),
              Suite("logic", seconds=8)]

    def try_fault(self, path, verdicts, unchanged=("missed", None), seen_by=()):
        """The outcome, and the suites run in order ('unchanged NAME' for a run on the unchanged
        tree), when each run of suite NAME gives the next of verdicts[NAME]."""
        runs, given = [], {name: list(outcomes) for name, outcomes in verdicts.items()}
        worker = mutate.Worker(Path("/nonexistent/worker"), self.SUITES, mutate.Baselines())
        fault = ("a fault", path, "old", "new") + ((seen_by,) if seen_by else ())
        tree_holds_fault = [True]

        def run_once(suite):
            runs.append(suite.name if tree_holds_fault[0] else f"unchanged {suite.name}")
            return given[suite.name].pop(0) if tree_holds_fault[0] else unchanged

        def put(tree, fault):
            tree_holds_fault[0] = True
            return "old"

        def change(path, text):
            tree_holds_fault[0] = False

        with mock.patch.object(mutate, "put_fault", put), mock.patch.object(worker, "change", change), \
                mock.patch.object(worker, "bring_up_to_date", lambda builds: None), \
                mock.patch.object(worker, "run_once", run_once):
            return worker.try_fault(fault), runs

    def test_order_and_outcomes(self):
        missed = ("missed", None)
        shows_nothing = ("inconclusive", "it timed out")
        # (the fault's file, each suite's verdicts in turn, the outcome, the runs in order[, the
        # suites the fault names])
        cases = [
            ("src/launcher/startup.cpp", {"image": [("caught", "FAIL: test_box")]},
             "caught by image: FAIL: test_box", ["image", "unchanged image"]),
            ("src/launcher/startup.cpp", {"image": [missed], "wine": [missed], "ci": [missed], "logic": [missed]},
             "missed: every test passed", ["image", "wine", "ci", "logic"]),
            ("tools/librelease/verify.py", {"logic": [missed], "image": [missed], "ci": [missed], "wine": [missed]},
             "missed: every test passed", ["logic", "image", "ci", "wine"]),
            ("src/launcher/startup.cpp", {"image": [shows_nothing, ("caught", "FAIL: test_box")]},
             "caught by image: FAIL: test_box", ["image", "image", "unchanged image"]),
            ("src/launcher/startup.cpp", {"image": [shows_nothing, shows_nothing], "wine": [missed],
                                          "ci": [missed], "logic": [missed]},
             "inconclusive: image, twice: it timed out", ["image", "image", "wine", "ci", "logic"]),
            ("src/launcher/startup.cpp", {"image": [shows_nothing, shows_nothing], "wine": [("caught", "FAIL x")]},
             "caught by wine: FAIL x", ["image", "image", "wine", "unchanged wine"]),
            ("tools/librelease/verify.py", {"ci": [missed], "logic": [missed], "image": [missed], "wine": [missed]},
             "missed: every test passed", ["ci", "logic", "image", "wine"], ("ci",)),
            (".github/workflows/windows.yml", {"ci": [("caught", "FAIL x")]}, "caught by ci: FAIL x",
             ["ci", "unchanged ci"]),
            ("src/launcher/startup.cpp", {"logic": [missed], "image": [("caught", "FAIL x")]},
             "caught by image: FAIL x", ["logic", "image", "unchanged image"], ("logic",)),
        ]
        for path, verdicts, outcome, runs, *seen_by in cases:
            with self.subTest(outcome=outcome, path=path, seen_by=seen_by):
                self.assertEqual(self.try_fault(path, verdicts, seen_by=tuple(*seen_by)), (outcome, runs))

    def test_a_suite_that_fails_on_the_unchanged_tree_catches_nothing(self):
        outcome, runs = self.try_fault("src/launcher/startup.cpp", {
            "image": [("caught", "FAIL: test_box")], "wine": [("missed", None)], "ci": [("missed", None)],
            "logic": [("missed", None)]}, unchanged=("caught", "FAIL: test_box"))
        self.assertEqual(outcome, "inconclusive: image: it fails on the unchanged tree too")
        self.assertEqual(runs, ["image", "unchanged image", "wine", "ci", "logic"])


if __name__ == "__main__":
    unittest.main()
