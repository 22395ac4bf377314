"""A throwaway Wine prefix with no display and no desktop integration, for the tests under Wine
and the benchmark, and the slots that bound how many prefixes run at once."""

import contextlib
import fcntl
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# The Wine prefixes that run at once without Wine's internal error 1359, measured (see
# docs/wine-slots.md): on 15 cores none up to 6, the first at 8; on 2 cores one at 2. The error follows the
# processor time Wine's processes get, so the bound keeps 6 for every 15 cores, at least 1.
WINE_PREFIXES_AT_ONCE = max(1, 6 * len(os.sched_getaffinity(0)) // 15)
# One lock file for each slot: the threads of check.py and mutate.py and the test processes they
# start all take their slots here, each while it runs Wine.
WINE_SLOTS = ROOT / "build" / "check" / "wine-slots"
SLOT_POLL = 0.2  # seconds between looks for a free slot

RUN_TIMEOUT = 90  # seconds for one program under Wine; the starter gives up on a launcher after 20

# The Windows versions winecfg can set, with the major.minor RtlGetVersion then reports.
WINDOWS_VERSIONS = {"vista": "6.0", "win7": "6.1", "win8": "6.2", "win81": "6.3", "win10": "10.0"}


def windows_path(path):
    """The Windows name of a Linux path: Wine's Z: drive is the Linux root."""
    return "Z:" + str(path).replace("/", "\\")


class WinePrefix:
    """A new prefix under a temporary folder, with no display and no desktop integration."""

    def __init__(self, windows_version=None):
        """windows_version: one of WINDOWS_VERSIONS for winecfg to set, or None for Wine's default."""
        if windows_version and windows_version not in WINDOWS_VERSIONS:
            raise ValueError(f"unknown Windows version {windows_version!r}")
        self.root = Path(tempfile.mkdtemp(prefix="zorvane-wine-"))
        self.prefix = self.root / "prefix"
        home = self.root / "home"
        home.mkdir()
        self.env = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(
            HOME=str(home),
            WINEPREFIX=str(self.prefix),
            WINEDEBUG="-all",
            WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d",
        )
        try:
            self._boot(windows_version)
        except BaseException:
            self.close()
            raise

    def _boot(self, windows_version):
        steps = [["wineboot", "-i"],
                 ["wine", "reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d", "null", "/f"]]
        if windows_version:
            steps.append(["wine", "winecfg", "/v", windows_version])
        # The desktop that wineboot started has no display; the next session starts one with the null driver.
        steps.append(["wineserver", "-w"])
        # One server for the prefix's life: a wine start that meets a server on its way out can fail.
        steps.append(["wineserver", "-p"])
        for step in steps:
            # A prefix without the null driver would show no message box at all: stop here instead.
            code = self._run(step)
            # Without 32-bit Wine, wineboot now and then ends with 1 once its 32-bit helpers fail
            # to start, the 64-bit prefix made all the same: the steps after it tell.
            if code != 0 and step[0] != "wineboot":
                log = (self.root / "wine.log").read_text(errors="replace")[-2000:]
                raise AssertionError(f"making the prefix: {' '.join(step)} failed with {code}\nWine's output: {log}")

    @property
    def drive_c(self):
        return self.prefix / "drive_c"

    def _run(self, command, env=None, stdout_path=None, timeout=RUN_TIMEOUT):
        log = open(stdout_path or self.root / "wine.log", "ab")
        try:
            return subprocess.run(command, env=env or self.env, stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=subprocess.STDOUT, timeout=timeout, check=False).returncode
        finally:
            log.close()

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=False)
        subprocess.run(["wineserver", "-w"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=False)
        shutil.rmtree(self.root, ignore_errors=True)


def take_free_slot(folder, slots):
    """The open lock file of a slot this process now holds, and its number; waits for one."""
    while True:
        for number in range(slots):
            lock = open(folder / f"slot-{number}.lock", "ab")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return lock, number
            except BlockingIOError:
                lock.close()
        time.sleep(SLOT_POLL)


@contextlib.contextmanager
def wine_slot(folder=WINE_SLOTS, slots=WINE_PREFIXES_AT_ONCE):
    """Holds one of the slots while the block runs: an exclusive flock on one of its lock files.
    The lock belongs to the open file, so two threads of one process exclude each other too, and
    it goes with the process that held it. One waiter at a time looks for a free slot, the others
    queue behind it: a holder that lets its slot go and at once asks again cannot overtake the
    one that has been waiting."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / "queue.lock", "ab") as queue:
        fcntl.flock(queue, fcntl.LOCK_EX)
        lock, number = take_free_slot(folder, slots)
    try:
        yield number
    finally:
        lock.close()
