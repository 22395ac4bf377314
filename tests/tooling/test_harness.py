"""tests/harness.py: the summary line reads back as written, and only a whole summary line is one;
a Wine slot excludes every other holder, thread or process, and no more, and goes to the holder
that waited first; the tree copy is the working tree's tracked files as they stand."""

import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path
from unittest import mock

ROOT = Path(__file__).resolve().parents[2]
from tests.harness import copy_tracked_files, last_summary, parse_summary, summary_line
from tools import wine_prefix
from tools.wine_prefix import wine_slot

WAIT = 5.0  # seconds a free slot may take to be seen
STILL_WAITING = 0.6  # seconds a held slot must keep the other holder out

# A holder in a process of its own: says "held" once it holds the slot, lets it go when stdin closes.
HOLDER = """import sys
from tools.wine_prefix import wine_slot
with wine_slot(sys.argv[1], int(sys.argv[2])):
    print("held", flush=True)
    sys.stdin.read()
"""


class ThreadHolder:
    def __init__(self, folder, slots):
        self.release, self.held = threading.Event(), threading.Event()
        self.thread = threading.Thread(target=self.hold, args=(folder, slots))
        self.thread.start()

    def hold(self, folder, slots):
        with wine_slot(folder, slots):
            self.held.set()
            self.release.wait()

    def wait_held(self, timeout):
        return self.held.wait(timeout)

    def end(self):
        self.release.set()
        self.thread.join()


class ProcessHolder:
    def __init__(self, folder, slots):
        self.process = subprocess.Popen([sys.executable, "-c", HOLDER, str(folder), str(slots)], cwd=ROOT,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.held = threading.Event()
        threading.Thread(target=lambda: self.process.stdout.readline() == "held\n" and self.held.set(),
                         daemon=True).start()

    def wait_held(self, timeout):
        return self.held.wait(timeout)

    def end(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


class WineSlotTest(unittest.TestCase):
    HOLDERS = [("another thread", ThreadHolder), ("another process", ProcessHolder)]

    def other_holder_while_held(self, holder_kind, slots):
        """Whether another holder gets a slot while this thread holds one, and whether it gets one
        once this thread has let its slot go."""
        with tempfile.TemporaryDirectory() as folder:
            with wine_slot(folder, slots):
                other = holder_kind(folder, slots)
                while_held = other.wait_held(STILL_WAITING if slots == 1 else WAIT)
            once_free = other.wait_held(WAIT)
            other.end()
        return while_held, once_free

    def test_a_held_slot_keeps_every_other_holder_out_until_it_is_free(self):
        for label, holder_kind in self.HOLDERS:
            with self.subTest(label):
                self.assertEqual(self.other_holder_while_held(holder_kind, 1), (False, True))

    def test_each_slot_takes_one_holder(self):
        for label, holder_kind in self.HOLDERS:
            with self.subTest(label):
                self.assertEqual(self.other_holder_while_held(holder_kind, 2), (True, True))

    def test_a_freed_slot_goes_to_the_holder_that_waited_not_to_one_that_asks_after(self):
        # A slow look for a free slot: the one asking after has all the time to overtake.
        with tempfile.TemporaryDirectory() as folder, mock.patch.object(wine_prefix, "SLOT_POLL", 2.0):
            with wine_slot(folder, 1):
                waiting = ThreadHolder(folder, 1)
                time.sleep(STILL_WAITING)
            asking_after = ThreadHolder(folder, 1)
            try:
                got = waiting.wait_held(WAIT), asking_after.wait_held(STILL_WAITING)
            finally:
                waiting.release.set()
                asking_after.release.set()
                waiting.end()
                asking_after.end()
        self.assertEqual(got, (True, False))


def counts(summary):
    return summary and (summary.name, summary.passed, summary.failed, summary.skipped)


class SummaryTest(unittest.TestCase):
    def test_a_written_line_reads_back(self):
        for written in [(3, 1, 2, "image tests, gcc"), (0, 0, 0, None), (54, 0, 0, "conformance, gcc, win10"),
                        (1, 0, 12, "a: b")]:
            with self.subTest(written):
                passed, failed, skipped, name = written
                self.assertEqual(counts(parse_summary(summary_line(passed, failed, skipped, name))),
                                 (name, passed, failed, skipped))

    def test_which_lines_are_summaries(self):
        # (line, (name, passed, failed, skipped) or None)
        cases = [
            ("40 passed, 1 failed, 2 skipped", (None, 40, 1, 2)),
            ("fuzz: 4 passed, 0 failed", ("fuzz", 4, 0, 0)),
            ("host tests: 120 passed, 3 failed, 0 skipped", ("host tests", 120, 3, 0)),
            ("x: 1 passed, 2 failed, 3 skipped ", None),
            ("x: 1 passed, 2 failed, 3 skipped, 4 more", None),
            ("ok 1 passed, 2 failed", None),
            ("1 passed", None),
            ("1 passed, -1 failed", None),
            (": 1 passed, 0 failed", None),
            ("FAILED (failures=1, skipped=2)", None),
        ]
        for line, expected in cases:
            with self.subTest(line):
                self.assertEqual(counts(parse_summary(line)), expected)

    def test_the_last_summary_line_counts(self):
        cases = [
            ("suite: 1 passed, 0 failed\nnot a summary\nsuite: 2 passed, 1 failed, 3 skipped\ntrailing words\n",
             ("suite", 2, 1, 3)),
            ("40 passed, 0 failed, 1 skipped\nconformance: 40 passed, 2 failed, 1 skipped\n",
             ("conformance", 40, 2, 1)),
            ("Ran 3 tests\nOK\n", None),
            ("", None),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(counts(last_summary(text)), expected)


class CopyTest(unittest.TestCase):
    def test_the_copy_holds_the_tracked_files_as_they_stand(self):
        with tempfile.TemporaryDirectory() as work:
            source, copy = Path(work) / "source", Path(work) / "copy"
            source.mkdir()
            files = {"edited.txt": "committed\n", "deleted.txt": "gone\n", "folder/kept.txt": "kept\n"}
            for name, text in files.items():
                (source / name).parent.mkdir(parents=True, exist_ok=True)
                (source / name).write_text(text)
            subprocess.run(["git", "init", "-q"], cwd=source, capture_output=True, check=True)
            subprocess.run(["git", "add", "-A"], cwd=source, check=True)
            (source / "edited.txt").write_text("edited, not committed\n")
            (source / "deleted.txt").unlink()
            (source / "untracked.txt").write_text("not tracked\n")
            copy_tracked_files(copy, source)
            copied = {str(path.relative_to(copy)): path.read_text() for path in copy.rglob("*") if path.is_file()}
            self.assertEqual(copied, {"edited.txt": "edited, not committed\n", "folder/kept.txt": "kept\n"})


if __name__ == "__main__":
    unittest.main()
