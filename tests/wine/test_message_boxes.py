"""tests/support/message_boxes.h, as the starter (and the conformance program) use it: a box is
pressed until its window is gone, not once, so a press that did not reach it is made again."""

import unittest
from pathlib import Path

from tests.wine.wine import WINDOWS_BUILD, module_prefix, windows_path
from tests.harness import suite_setting

BOX = WINDOWS_BUILD / "tests" / "wine" / "box_ignoring_presses.exe"

prefix = None


def setUpModule():
    global prefix
    prefix = module_prefix(WINDOWS_BUILD)


# The test programs come from the GNU build whatever image is under test: one suite checks them.
@unittest.skipUnless(Path(suite_setting("LAUNCHER_BUILD")).name == "gcc", "checked in the GNU image's Wine suite")
class MessageBoxTest(unittest.TestCase):
    def test_a_box_that_lets_presses_go_by_is_pressed_until_it_is_gone(self):
        record = prefix.start(windows_path(BOX), f'"{windows_path(BOX)}"')
        self.assertEqual((record["timed_out"], record["exit_code"], record["boxes"]), (0, 0, 1), record)
        self.assertEqual(record["boxes_seen"][0]["caption"], b"Error")


if __name__ == "__main__":
    unittest.main()
