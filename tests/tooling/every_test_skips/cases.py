"""A suite whose every test skips: tests/check.py must fail it (tests/tooling/test_check.py)."""

import unittest


class EveryTestSkips(unittest.TestCase):
    @unittest.skip("nothing this machine can check")
    def test_first(self):
        pass

    def test_second(self):
        self.skipTest("nothing this machine can check")
