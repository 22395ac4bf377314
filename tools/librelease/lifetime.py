"""What keeps a run of release.py to itself and leaves nothing behind: the signals that end it
(SIGINT, SIGTERM, SIGHUP, each as an Interrupted), the process groups its programs run in, ended
whole when it ends, even killed outright, one make dist at a time in a tree, and a folder of its
own under build/, locked for as long as the run or a program it started lives.

A killed run (SIGKILL, which no handler sees) leaves its programs to a watchdog, a process forked
for each program but a package install: it waits on a pipe that only release.py can write, and
once that closes without a word, release.py is gone and the watchdog kills the program's group.

A run removes what earlier runs left, and nothing else, for build/ may hold what a downloaded
archive planted there:
- each run folder whose lock is free: build/<kind>-<16 hex digits>, kind dist, package or verify,
  a folder of its own (no link);
- what such a folder's claims file names, when it is exactly what that kind of run claims, reached
  through no link: a dist run its staging folder release/.<version>.<16 hex digits> in the tree,
  a package run its staging folder .<name>.<16 hex digits> anywhere inside the tree (each a folder
  of its own), a verify run its log build/<its folder's name>.log (a file of its own). The claims
  file is read only when it is a regular file of at most CLAIMS_LIMIT bytes;
- the records of git work trees that lie inside a run folder with no live run (an older verify
  registered its rebuild's tree), taking the record alone: git worktree remove refuses one whose
  folder is gone, and git worktree prune would take a user's own missing work tree too.
Anything else there that looks like a run's (a build/ entry named dist-, package- or verify- but
of neither form, a claim of another form, a claims file that is no regular file) is left alone
and named in one line on stderr; a kept log, build/verify-<16 hex digits>.log, is left silently."""

import contextlib
import fcntl
import os
import re
import secrets
import shutil
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

from .quoting import quoted
from .refusal import Refusal

ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
GRACE = 20  # seconds a program group has to end on SIGTERM before it is killed
RUN_FOLDER = re.compile(r"(dist|package|verify)-[0-9a-f]{16}")
KEPT_LOG = re.compile(r"verify-[0-9a-f]{16}\.log")
RUN_PREFIXES = ("dist-", "package-", "verify-")
CLAIMS = "claims"  # in a run folder: the paths outside it that the run made, one a line
CLAIMS_LIMIT = 64 * 1024  # bytes of a claims file read; a larger one is not followed at all
NAMED_CLAIMS = 5  # refused claims of one folder named one by one; the rest are counted
STAGING = re.compile(r"\.(.+)\.[0-9a-f]{16}", re.DOTALL)  # beside the release folder <name>
VERSION = re.compile(r"[0-9]+(?:\.[0-9]+){3}", re.ASCII)
CLAIMED = {"dist": "its staging folder release/.<version>.<16 hex digits> of this tree",
           "package": "its staging folder .<name>.<16 hex digits> inside this tree",
           "verify": "its log build/<its folder's name>.log"}
RECORD_LIMIT = 64 * 1024  # bytes of a git work tree record's gitdir file read

_state = {"raising": False, "caught": None}
_held = {}  # run folder: its open descriptor (its lock), for as long as this run lives
_tree_locks = []  # the tree's top folder's descriptor, locked, while this run makes a release
_dismissed = []  # watchdogs told to go, reaped when the next one starts: their exit takes a while


class Interrupted(BaseException):
    """A signal that ends the run; not an Exception, so that no `except Exception` takes it."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number

    @property
    def name(self):
        return signal.Signals(self.number).name


def _on_signal(number, frame):
    _state["caught"] = _state["caught"] or number
    if _state["raising"]:
        _state["raising"] = False  # once: the clean-up that follows runs to its end
        raise Interrupted(number)


def end_on_signals():
    """SIGINT, SIGTERM and SIGHUP raise Interrupted once; each one ignored when this process
    started (nohup) stays ignored."""
    for number in ENDING_SIGNALS:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, _on_signal)
    _state["raising"] = True


@contextlib.contextmanager
def run_lifetime(root):
    """Around a whole command: its run folders removed on every way out, then the signal that came
    meanwhile raised."""
    end_on_signals()
    try:
        yield
    finally:
        _state["raising"] = False
        for folder in list(_held):
            shutil.rmtree(folder, ignore_errors=True)  # what it claimed it removed or kept itself
            os.close(_held.pop(folder))
    if _state["caught"]:
        raise Interrupted(_state["caught"])


def held_locks():
    """The descriptors of this run's locks, which every program it starts inherits: a folder stays
    live while any of them runs, even when release.py itself was killed."""
    return (*_held.values(), *_tree_locks)


def waited(process, stdin, timeout, finish):
    """process's (stdout, stderr). Interrupted or out of time, its process group is ended whole;
    with finish (a package install) it is waited for instead, so that dpkg is never left
    interrupted, and the interruption follows."""
    try:
        return process.communicate(stdin, timeout)
    except Interrupted:
        if finish:
            process.communicate()
        else:
            end_group(process)
        raise
    except subprocess.TimeoutExpired:
        end_group(process)
        raise


def end_group(process):
    """SIGTERM to process's group, SIGKILL to what is left of it once the leader has ended (or after
    GRACE seconds). The leader is reaped last, so that its group's number cannot be another's."""
    signal_group(process.pid, signal.SIGTERM)
    deadline = time.monotonic() + GRACE
    while time.monotonic() < deadline and leader_runs(process):
        time.sleep(0.05)
    signal_group(process.pid, signal.SIGKILL)
    process.communicate()


def leader_runs(process):
    """True while process has not ended; it is not reaped."""
    try:
        return os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
    except ChildProcessError:  # reaped just before the signal came
        return False


def signal_group(group, number):
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(group, number)


@contextlib.contextmanager
def watched(process):
    """Around the wait for process (a program in a group of its own): a watchdog that kills the
    group when this process ends without dismissing it (killed outright). The watchdog joins the
    group, so that the group's number stays its own while it lives (the leader may be reaped
    meanwhile), and so that a killpg of this process's group (when this is a release.py that
    verify's rebuild started) does not take it along; end_group's SIGKILL ends it too."""
    _dismissed[:] = [pid for pid in _dismissed if os.waitpid(pid, os.WNOHANG)[0] == 0]
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)  # for good in the watchdog
    try:
        reader, writer = os.pipe()  # made after the program started: no program inherits them
        watchdog = os.fork()
    except OSError:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        end_group(process)  # no program runs unwatched
        raise
    if watchdog == 0:
        watch(reader, process.pid)
    with contextlib.suppress(OSError):
        os.setpgid(watchdog, process.pid)  # before this process can reap the leader
    os.close(reader)
    # A signal that came meanwhile raises here, before the wait: the watchdog, never dismissed,
    # ends the group when this process ends.
    signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
    try:
        yield
    finally:
        with contextlib.suppress(BrokenPipeError):  # the watchdog has ended with the group
            os.write(writer, b"d")
        os.close(writer)
        _dismissed.append(watchdog)


def watch(reader, group):
    """The watchdog's life, in the forked child; never returns. It holds no descriptor but reader
    (none of the locks, which would keep a dead run's folder live), and keeps the ending signals
    blocked, so that no handler of release.py's runs in it: they end the program group by way of
    release.py, which dismisses it."""
    try:
        os.setpgid(0, group)  # fails once the group has gone: nothing to watch then
        os.closerange(0, reader)
        os.closerange(reader + 1, os.sysconf("SC_OPEN_MAX"))
        if not os.read(reader, 1):  # the end of the pipe without a word: release.py has died
            os.killpg(group, signal.SIGKILL)
    finally:
        os._exit(0)


def one_release_at_a_time(root):
    """Locks the tree's top folder (which creates nothing) for this run; refuses while another run
    holds it."""
    handle = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(handle)
        raise Refusal("another make dist is running in this tree: wait for it to end, then run this again") from None
    _tree_locks.append(handle)


def refuse_links_out(root, names):
    """Refuses a build/ or release/ that is a link out of the tree, or no folder at all."""
    top = Path(root).resolve()
    for name in names:
        path = Path(root) / name
        if path.is_symlink() and not path.resolve().is_relative_to(top):
            raise Refusal(f"{name}/ is a link out of this tree (to {quoted(os.readlink(path))}): the release "
                          f"writes only inside the tree; make {name} a folder of its own")
        if path.exists() and not path.is_dir():
            raise Refusal(f"{quoted(name)} in this tree is not a folder: move it away, the release needs "
                          f"{name}/ for its own")


def own_folder(root, kind):
    """A new folder build/<kind>-<16 hex digits>, locked by this run; what earlier runs left is
    removed first (see above). Removed when the run ends."""
    build = Path(root) / "build"
    build.mkdir(exist_ok=True)
    with locked(build, blocking=True):  # no run removes a folder another makes and locks meanwhile
        for entry in sorted(build.iterdir()):
            if RUN_FOLDER.fullmatch(entry.name) and is_folder_of_its_own(entry):
                with contextlib.suppress(BlockingIOError, FileNotFoundError), locked(entry):
                    remove_claimed(root, entry)
                    shutil.rmtree(entry, ignore_errors=True)
            elif entry.name.startswith(RUN_PREFIXES) and not KEPT_LOG.fullmatch(entry.name):
                say(f"left alone: {quoted(f'build/{entry.name}')} is not a run folder of this tree's release code "
                    "(<kind>-<16 hex digits>, a folder of its own)")
        forget_ended_work_trees(root, build)
        folder = build / f"{kind}-{secrets.token_hex(8)}"
        folder.mkdir(mode=0o700)
        handle = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        _held[folder] = handle
    return folder


def say(text):
    print(f"release: {text}", file=sys.stderr, flush=True)


def is_folder_of_its_own(path):
    """True when path is a folder, not a link to one."""
    try:
        return stat.S_ISDIR(os.lstat(path).st_mode)
    except FileNotFoundError:
        return False


@contextlib.contextmanager
def locked(folder, blocking=False):
    handle = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | (0 if blocking else fcntl.LOCK_NB))
        yield handle
    finally:
        os.close(handle)


def claim(folder, path):
    """Records in the run folder that this run makes path (before it is made), so that the next
    run removes it if this one cannot: absolute, its folder resolved, as the next run checks it."""
    path = os.path.abspath(path)
    with open(Path(folder) / CLAIMS, "a", encoding="utf-8", errors="surrogateescape") as claims:
        claims.write(f"{os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))}\n")


class Unreadable(Exception):
    """A file that is not read: why, in a few words."""


def bounded_bytes(path, limit):
    """The bytes of path, a regular file of at most limit bytes, opened through no link and without
    waiting (on a pipe or a device); b"" when there is none. Anything else raises Unreadable."""
    try:
        with open(os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY), "rb") as file:
            if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
                raise Unreadable("no regular file")
            data = file.read(limit + 1)
    except FileNotFoundError:
        return b""
    except OSError as error:
        raise Unreadable(error.strerror or type(error).__name__) from None
    if len(data) > limit:
        raise Unreadable(f"larger than {limit} bytes")
    return data


def claimed_lines(folder):
    """The lines of folder's claims file; none when it has none or cannot be read as one."""
    try:
        data = bounded_bytes(folder / CLAIMS, CLAIMS_LIMIT)
    except Unreadable as why:
        say(f"left alone: {quoted(f'build/{folder.name}/{CLAIMS}')}, {why}: none of its claims followed")
        return []
    lines = data.split(b"\n")
    return [os.fsdecode(line) for line in (lines[:-1] if lines[-1] == b"" else lines)]


def claimed_kind(root, folder, line):
    """What line must name to count as a claim of folder's run (stat.S_ISDIR for a staging
    folder, stat.S_ISREG for a log), or None when it is not such a claim: an absolute path in
    the form claim() writes for that kind of run, its folder reached through no link."""
    parent, name = os.path.split(line)
    if "\0" in line or os.path.realpath(parent) != parent:  # so absolute, in its plain form, through no link
        return None
    top = os.path.realpath(root)
    kind = folder.name.partition("-")[0]
    staging = STAGING.fullmatch(name)
    if kind == "verify":
        log = os.path.join(os.path.realpath(folder.parent), f"{folder.name}.log")
        return stat.S_ISREG if line == log else None
    if kind == "dist" and staging and VERSION.fullmatch(staging[1]) and parent == os.path.join(top, "release"):
        return stat.S_ISDIR
    if kind == "package" and staging and (parent == top or parent.startswith(top + os.sep)):
        return stat.S_ISDIR
    return None


def remove_claimed(root, folder):
    """Removes what folder's claims name that counts as claimed (claimed_kind); names each other
    line, up to NAMED_CLAIMS of them, and counts the rest."""
    refused = []
    for line in claimed_lines(folder):
        wanted = claimed_kind(root, folder, line)
        try:
            mode = os.lstat(line).st_mode if wanted else None
        except FileNotFoundError:
            continue  # not made, or removed by its run
        except OSError:
            mode = None
        if mode is None or not wanted(mode):
            refused.append(line)
        elif stat.S_ISDIR(mode):
            shutil.rmtree(line, ignore_errors=True)
        else:
            os.unlink(line)
    kind = folder.name.partition("-")[0]
    for line in refused[:NAMED_CLAIMS]:
        say(f"left alone: {quoted(line)}, claimed in {quoted(f'build/{folder.name}')}: a {kind} run claims only "
            f"{CLAIMED[kind]}, reached through no link")
    if len(refused) > NAMED_CLAIMS:
        say(f"left alone: {len(refused) - NAMED_CLAIMS} more claims in {quoted(f'build/{folder.name}')} of other forms")


def forget_ended_work_trees(root, build):
    """Takes out of git's list each work tree whose record's gitdir file names a path inside a run
    folder of build/ with no live run (see above)."""
    from . import git  # here: git starts its programs through run.py, which needs this module first

    with contextlib.suppress(Refusal):  # a tree git refuses registers no work tree of ours
        found = git.repository(root)
        if not found:
            return
        with found.work_trees_held():
            records = found.common_folder / "worktrees"
            for record in sorted(records.iterdir()) if is_folder_of_its_own(records) else ():
                folder = run_folder_of(build, record)
                if folder and not has_live_run(folder):
                    shutil.rmtree(record, ignore_errors=True)


def run_folder_of(build, record):
    """The run folder of build/ that holds the work tree of record (a folder of git's worktrees/),
    as its gitdir file names it (absolute, or relative to record); None for any other."""
    try:
        named = os.fsdecode(bounded_bytes(record / "gitdir", RECORD_LIMIT)).removesuffix("\n")
    except Unreadable:
        return None
    inside = os.path.relpath(os.path.normpath(os.path.join(record, named)), os.path.realpath(build))
    first = inside.split(os.sep)[0]
    return build / first if RUN_FOLDER.fullmatch(first) and inside != first else None


def has_live_run(folder):
    """True while a run holds folder's lock; False once it is gone."""
    try:
        with locked(folder):
            return False
    except BlockingIOError:
        return True
    except (FileNotFoundError, NotADirectoryError):
        return False
