"""A throwaway Wine prefix with no display and no desktop integration, for the tests under Wine
and the benchmark, and the slots that bound how many prefixes run at once."""

import contextlib
import fcntl
import functools
import hashlib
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

# New prefixes are copies of a prefix booted once for each Wine build and Windows version: a boot
# takes seconds of processor time, a copy a fraction of one.
TEMPLATES = ROOT / "build" / "wine-templates"

RUN_TIMEOUT = 90  # seconds for one program under Wine; the starter gives up on a launcher after 20

# The Windows versions winecfg can set, with the major.minor RtlGetVersion then reports.
WINDOWS_VERSIONS = {"vista": "6.0", "win7": "6.1", "win8": "6.2", "win81": "6.3", "win10": "10.0"}
# What a new prefix reports, by Wine's major: Debian 12's Wine 8 makes Windows 7 prefixes, Debian
# 13's Wine 10 Windows 10 ones.
DEFAULT_WINDOWS_VERSIONS = {"8": "win7", "10": "win10"}


@functools.cache
def wine_version():
    """Wine's own version, as wine --version gives it without "wine-" ("8.0", "10.0")."""
    return subprocess.run(["wine", "--version"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          check=True).stdout.strip().removeprefix("wine-")


def default_windows_version():
    """The Windows version a new prefix of this Wine reports (a key of WINDOWS_VERSIONS)."""
    major = wine_version().split(".")[0]
    if major not in DEFAULT_WINDOWS_VERSIONS:
        raise AssertionError(f"Wine {wine_version()} is neither Debian 12's Wine 8 nor Debian 13's Wine 10: what "
                             "Windows version its new prefixes report is not known here")
    return DEFAULT_WINDOWS_VERSIONS[major]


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
        (self.root / "home").mkdir()
        self.env = prefix_environment(self.root)
        try:
            copy_prefix(template(windows_version), self.root)
            # One server for the prefix's life: a wine start that meets a server on its way out can fail.
            check_step(["wineserver", "-p"], self.env, self.root)
        except BaseException:
            self.close()
            raise

    @property
    def drive_c(self):
        return self.prefix / "drive_c"

    def _run(self, command, env=None, stdout_path=None, timeout=RUN_TIMEOUT):
        return run_logged(command, env or self.env, stdout_path or self.root / "wine.log", timeout)

    def close(self):
        end_server(self.env)
        shutil.rmtree(self.root, ignore_errors=True)


def prefix_environment(root):
    """The environment of Wine programs in the prefix root/prefix, with its own home root/home."""
    env = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=str(root / "home"), WINEPREFIX=str(root / "prefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d")
    return env


def run_logged(command, env, log_path, timeout=RUN_TIMEOUT):
    with open(log_path, "ab") as log:
        return subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                              timeout=timeout, check=False).returncode


def check_step(command, env, root):
    """Runs one step of making the prefix of root, logged in root/wine.log; raises if it fails."""
    code = run_logged(command, env, root / "wine.log")
    if code != 0:
        log = (root / "wine.log").read_text(errors="replace")[-2000:]
        raise AssertionError(f"making the prefix: {' '.join(command)} failed with {code}\nWine's output: {log}")


def end_server(env):
    for option in ("-k", "-w"):
        subprocess.run(["wineserver", option], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=False)


def boot_steps(windows_version):
    """What makes a prefix: Wine's boot, the null display driver and the Windows version; the
    prefix's server has ended after the last step."""
    steps = [["wineboot", "-i"],
             ["wine", "reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d", "null", "/f"]]
    if windows_version:
        steps.append(["wine", "winecfg", "/v", windows_version])
    # The desktop that wineboot started has no display; the next session starts one with the null driver.
    steps.append(["wineserver", "-w"])
    return steps


def template(windows_version):
    """The folder of the booted prefix (prefix/ and its home/) for this Wine build and
    windows_version, booted now if there is none yet: one process boots it, the others wait."""
    wine = subprocess.run(["wine", "--version"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          check=True).stdout
    key = hashlib.sha256(repr((wine, boot_steps(windows_version))).encode()).hexdigest()[:16]
    folder = TEMPLATES / f"{windows_version or 'default'}-{key}"
    TEMPLATES.mkdir(parents=True, exist_ok=True)
    with open(TEMPLATES / f"{folder.name}.lock", "ab") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (folder / "booted").exists():
            boot_template(folder, windows_version)
    return folder


def boot_template(folder, windows_version):
    """Boots the prefix in folder, which it then marks booted (a boot cut short is begun again)."""
    shutil.rmtree(folder, ignore_errors=True)
    (folder / "home").mkdir(parents=True)
    env = prefix_environment(folder)
    try:
        for step in boot_steps(windows_version):
            # Without 32-bit Wine, wineboot now and then ends with 1 once its 32-bit helpers fail
            # to start, the 64-bit prefix made all the same: the steps after it tell. A prefix
            # without the null driver would show no message box at all: stop there instead.
            if step[0] == "wineboot":
                run_logged(step, env, folder / "wine.log")
            else:
                check_step(step, env, folder)
    except BaseException:
        end_server(env)
        raise
    (folder / "booted").touch()


# Wine's own libraries and programs in a prefix (630 of its 695 MB), which Wine only reads (only a
# prefix update of another Wine build rewrites them, and each Wine build has templates of its own):
# a new prefix holds them as hard links to the template's. Every other file, which Wine may write
# in place (the registry, win.ini), is copied; so is everything on another file system.
SHARED_FOLDERS = ("drive_c/windows/system32", "drive_c/windows/winsxs")
SHARED_SUFFIXES = (".dll", ".exe", ".drv", ".sys", ".ocx", ".cpl", ".acm", ".tlb", ".ax", ".ds")


def shared_with_template(relative):
    return relative.suffix.lower() in SHARED_SUFFIXES and any(
        relative.is_relative_to(folder) for folder in SHARED_FOLDERS)


def copy_prefix(template_root, root):
    """Copies the template's prefix to root/prefix, Wine's own libraries and programs as hard
    links; its links into the template's home (Wine's user folders) then point into root/home."""
    source = template_root / "prefix"

    def link_or_copy(from_path, to_path):
        if shared_with_template(Path(from_path).relative_to(source)):
            try:
                return os.link(from_path, to_path)
            except OSError:
                pass
        shutil.copy2(from_path, to_path)

    shutil.copytree(source, root / "prefix", symlinks=True, copy_function=link_or_copy)
    template_home = str(template_root / "home")
    for folder, folders, files in os.walk(root / "prefix"):
        for path in (Path(folder) / name for name in folders + files):
            target = os.readlink(path) if path.is_symlink() else ""
            if target == template_home or target.startswith(template_home + "/"):
                path.unlink()
                path.symlink_to(root / "home" / os.path.relpath(target, template_home))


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
