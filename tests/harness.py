"""What the suite runners share (tests/check.py, tools/mutate.py, the release tests and the
conformance program's own test): the summary line, the environment every suite reads, the copy
of the working tree, and the Wine slots."""

import contextlib
import fcntl
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# The Wine prefixes that run at once without Wine's internal error 1359, measured (see the
# README): on 15 cores none up to 6, the first at 8; on 2 cores one at 2. The error follows the
# processor time Wine's processes get, so the bound keeps 6 for every 15 cores, at least 1.
WINE_PREFIXES_AT_ONCE = max(1, 6 * len(os.sched_getaffinity(0)) // 15)
# One lock file for each slot: the threads of check.py and mutate.py and the test processes they
# start all take their slots here, each while it runs Wine.
WINE_SLOTS = ROOT / "build" / "check" / "wine-slots"
SLOT_POLL = 0.2  # seconds between looks for a free slot

# "NAME: N passed, M failed, K skipped": the last line of every suite; the name and the skipped
# count are optional (the conformance program's own line has no name).
SUMMARY = re.compile(r"^(?:(?P<name>.+): )?(?P<passed>\d+) passed, (?P<failed>\d+) failed"
                     r"(?:, (?P<skipped>\d+) skipped)?$")


class Summary:
    def __init__(self, passed, failed, skipped, name):
        self.passed, self.failed, self.skipped, self.name = passed, failed, skipped, name


def summary_line(passed, failed, skipped=0, name=None):
    """The summary line, the one way every Python suite writes it."""
    return f"{name + ': ' if name else ''}{passed} passed, {failed} failed, {skipped} skipped"


def parse_summary(line):
    """The Summary of one summary line (no skipped count: 0; no name: None), else None."""
    match = SUMMARY.match(line)
    if not match:
        return None
    return Summary(int(match.group("passed")), int(match.group("failed")), int(match.group("skipped") or 0),
                   match.group("name"))


def last_summary(text):
    """The Summary of the last summary line of text, else None."""
    summaries = [summary for summary in map(parse_summary, text.splitlines()) if summary]
    return summaries[-1] if summaries else None


def suite_environment(tree=ROOT, toolchain="gcc", build="gcc", launcher=None, expected_version="1.0.0.0"):
    """The variables every suite reads: the image under test (LAUNCHER, by default the one in
    the build folder), the toolchain that built it, the version it must carry, its build folder
    (build: a folder name under tree/build, or a path), and the GNU build holding the Windows
    test programs and the conformance program."""
    build_folder = Path(tree) / "build" / build
    return dict(LAUNCHER=str(launcher or build_folder / "Zorvane Launcher.exe"), LAUNCHER_TOOLCHAIN=toolchain,
                EXPECTED_VERSION=expected_version, LAUNCHER_BUILD=str(build_folder),
                WINDOWS_BUILD=str(Path(tree) / "build" / "gcc"))


DEFAULTS = suite_environment()


def suite_setting(name):
    """A suite variable as the environment gives it, else as a plain make check of this tree has it."""
    return os.environ.get(name) or DEFAULTS[name]


def copy_tracked_files(destination, source=ROOT):
    """The tracked files of source as they stand in its working tree, uncommitted edits included,
    copied to destination; returns destination."""
    listing = subprocess.run(["git", "-C", str(source), "ls-files", "-z"], capture_output=True, check=True).stdout
    for name in filter(None, listing.decode().split("\0")):
        path = Path(source) / name
        if not path.exists() and not path.is_symlink():
            continue  # deleted in the working tree
        target = Path(destination) / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(path, target, follow_symlinks=False)
    return Path(destination)


def take_free_slot(folder, slots, wait=True):
    """The open lock file of a slot this process now holds, and its number; waits for one, or,
    when wait is False, returns (None, None) at once if none is free or another holder is
    waiting for one."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / "queue.lock", "ab") as queue:
        try:
            fcntl.flock(queue, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
        except BlockingIOError:
            return None, None
        while True:
            for number in range(slots):
                lock = open(folder / f"slot-{number}.lock", "ab")
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    return lock, number
                except BlockingIOError:
                    lock.close()
            if not wait:
                return None, None
            time.sleep(SLOT_POLL)


@contextlib.contextmanager
def wine_slot(folder=WINE_SLOTS, slots=WINE_PREFIXES_AT_ONCE):
    """Holds one of the slots while the block runs: an exclusive flock on one of its lock files.
    The lock belongs to the open file, so two threads of one process exclude each other too, and
    it goes with the process that held it. One waiter at a time looks for a free slot, the others
    queue behind it: a holder that lets its slot go and at once asks again cannot overtake the
    one that has been waiting."""
    lock, number = take_free_slot(folder, slots)
    try:
        yield number
    finally:
        lock.close()
