"""The one reaction to Wine's internal error 1359: its numbers in tests/support/wine_internal_error.h
(the Windows test programs') and in tests/wine/wine.py (the Python side's) agree, and the launches
that met it are run again, the others not, up to the limit, after which the test fails naming it."""

import re
import unittest
from contextlib import redirect_stdout
from io import StringIO

from tests.harness import ROOT
from tests.wine import wine

HEADER = ROOT / "tests" / "support" / "wine_internal_error.h"
DEFINE = re.compile(r'^#define (WINE_INTERNAL_ERROR\w*) (\d+|"(?:[^"\\]|\\.)*")$', re.MULTILINE)
# The launcher's text for a creation that failed, with the code as eight hexadecimal digits.
LAUNCHER_FORMAT = re.compile(r'CREATE_PROCESS_FAILED\[\] = "(.*)%08X(.*)";')


def header_values():
    values = {}
    for name, value in DEFINE.findall(HEADER.read_text(encoding="ascii")):
        values[name] = int(value) if value.isdigit() else value[1:-1].replace("\\n", "\n")
    return values


class NumbersTest(unittest.TestCase):
    def test_the_header_and_wine_py_agree(self):
        self.assertEqual(header_values(), {"WINE_INTERNAL_ERROR": wine.INTERNAL_ERROR,
                                           "WINE_INTERNAL_ERROR_BOX_TEXT": wine.INTERNAL_ERROR_TEXT.decode("ascii"),
                                           "WINE_INTERNAL_ERROR_RERUNS": wine.INTERNAL_ERROR_RERUNS,
                                           "WINE_INTERNAL_ERROR_FAILURE": wine.INTERNAL_ERROR_FAILURE})

    def test_the_box_text_is_the_launchers_for_the_code(self):
        source = (ROOT / "src" / "launcher" / "client_launch.cpp").read_text(encoding="utf-8")
        before, after = LAUNCHER_FORMAT.search(source).groups()
        expected = (before + f"{wine.INTERNAL_ERROR:08X}" + after).replace("\\n", "\n").encode("ascii")
        self.assertEqual(wine.INTERNAL_ERROR_TEXT, expected)
        self.assertIn(f"{wine.INTERNAL_ERROR} (0x{wine.INTERNAL_ERROR:08X})", wine.INTERNAL_ERROR_FAILURE)


REFUSED = {"exit_code": 1, "boxes_seen": [{"caption": b"Error", "text": wine.INTERNAL_ERROR_TEXT}]}
NOT_FOUND = {"exit_code": 1, "boxes_seen": [{"caption": b"Error", "text": b"Zorvane \xf1lient not found.\n"}]}
STARTED = {"exit_code": 0, "boxes_seen": []}


class Launches:
    """Launches whose results follow a script: case -> its results, run after run."""

    def __init__(self, script):
        self.script = {case: list(results) for case, results in script.items()}
        self.calls = []

    def __call__(self, cases, attempt):
        self.calls.append(list(cases))
        return [dict(self.script[case].pop(0), case=case) for case in cases]


class Reruns(unittest.TestCase):
    def run_all(self, script):
        launches = Launches(script)
        with redirect_stdout(StringIO()):
            results, reruns = wine.with_reruns(launches, list(script))
        return results, reruns, launches.calls

    def test_only_the_launches_that_met_the_error_run_again(self):
        results, reruns, calls = self.run_all({"a": [STARTED], "b": [REFUSED, REFUSED, STARTED], "c": [NOT_FOUND]})
        self.assertEqual(calls, [["a", "b", "c"], ["b"], ["b"]])
        self.assertEqual(reruns, 2)
        self.assertEqual([(result["case"], result["exit_code"]) for result in results], [("a", 0), ("b", 0), ("c", 1)])
        self.assertEqual([len(result["refused"]) for result in results], [0, 2, 0])
        self.assertTrue(all(refused["boxes_seen"] == REFUSED["boxes_seen"] for refused in results[1]["refused"]))

    def test_the_last_rerun_may_succeed(self):
        results, reruns, calls = self.run_all({"a": [REFUSED] * wine.INTERNAL_ERROR_RERUNS + [STARTED]})
        self.assertEqual((len(calls), reruns, results[0]["exit_code"]),
                         (wine.INTERNAL_ERROR_RERUNS + 1, wine.INTERNAL_ERROR_RERUNS, 0))

    def test_a_launch_that_always_meets_it_fails_naming_wines_error(self):
        launches = Launches({"a": [STARTED], "b": [REFUSED] * (wine.INTERNAL_ERROR_RERUNS + 1)})
        with redirect_stdout(StringIO()), self.assertRaises(AssertionError) as raised:
            wine.with_reruns(launches, ["a", "b"])
        self.assertIn(wine.INTERNAL_ERROR_FAILURE, str(raised.exception))
        self.assertEqual(len(launches.calls), wine.INTERNAL_ERROR_RERUNS + 1)

    def test_a_box_beside_the_error_box_is_the_launchers_own_failure(self):
        two_boxes = {"exit_code": 1, "boxes_seen": REFUSED["boxes_seen"] * 2}
        for name, result in [("two boxes", two_boxes), ("exit 0", dict(REFUSED, exit_code=0))]:
            with self.subTest(name):
                results, reruns, calls = self.run_all({"a": [result]})
                self.assertEqual((reruns, len(calls)), (0, 1))


if __name__ == "__main__":
    unittest.main()
