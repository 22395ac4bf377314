"""tests/check.py's runner of a test folder: a test that starts a program this system lacks
fails naming the program, any other missing file stays the test's own error; the summary counts
each test that ran once, each failure once (a subtest's, a class fixture's)."""

import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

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
            output = subprocess.run(["/usr/bin/python3", str(ROOT / "tests" / "check.py"), "--run-folder", folder,
                                     "--name", "cases"], capture_output=True, text=True, check=True).stdout
        for program in ("/usr/bin/no-such-program-in-setup", "no-such-program-in-a-test"):
            self.assertIn(f"AssertionError: the program {program} is not installed", output)
        self.assertIn("FileNotFoundError: [Errno 2] No such file or directory: '/no-such-file-read-by-a-test'", output)
        self.assertNotIn("FileNotFoundError: [Errno 2] No such file or directory: 'no-such", output)
        self.assertIn("FAIL: setUpClass", output)
        self.assertTrue(output.rstrip().endswith("cases: 1 passed, 5 failed"), output)


if __name__ == "__main__":
    unittest.main()
