"""What keeps a run of release.py to itself and leaves nothing behind: the signals that end it
(SIGINT, SIGTERM, SIGHUP, each as an Interrupted), the process groups its programs run in, ended
whole when it ends, one make dist at a time in a tree, and a folder of its own under build/, locked
for as long as the run or a program it started lives. A run removes the folders of earlier runs
whose lock it can take, the git work trees registered inside them and the paths they claimed."""

import contextlib
import fcntl
import os
import re
import secrets
import shutil
import signal
import subprocess
import time
from pathlib import Path

from .quoting import quoted
from .refusal import Refusal

ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
GRACE = 20  # seconds a program group has to end on SIGTERM before it is killed
# build/<kind>-<16 hex digits>: a run folder; the older verify-XXXXXXXX (tempfile's) too, whose
# runs left their work trees behind.
RUN_FOLDER = re.compile(r"(?:(?:dist|package|verify)-[0-9a-f]{16}|verify-(?:signature-)?[a-z0-9_]{8})")
CLAIMS = "claims"  # in a run folder: the paths outside it that the run made, one a line

_state = {"raising": False, "caught": None}
_held = {}  # run folder: its open descriptor (its lock), for as long as this run lives
_tree_locks = []  # the tree's top folder's descriptor, locked, while this run makes a release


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
            remove_run_folder(root, folder, claims=False)  # what it claimed it removed or kept itself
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
    """A new folder build/<kind>-<16 hex digits>, locked by this run; the folders of earlier runs
    whose lock is free are removed first. Removed when the run ends."""
    build = Path(root) / "build"
    build.mkdir(exist_ok=True)
    with locked(build, blocking=True):  # no run removes a folder another makes and locks meanwhile
        for entry in sorted(build.iterdir()):
            if RUN_FOLDER.fullmatch(entry.name) and entry.is_dir() and not entry.is_symlink():
                with contextlib.suppress(BlockingIOError, FileNotFoundError), locked(entry):
                    remove_run_folder(root, entry)
        folder = build / f"{kind}-{secrets.token_hex(8)}"
        folder.mkdir(mode=0o700)
        handle = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        _held[folder] = handle
    return folder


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
    run removes it if this one cannot."""
    with open(Path(folder) / CLAIMS, "a", encoding="utf-8", errors="surrogateescape") as claims:
        claims.write(f"{os.path.abspath(path)}\n")


def remove_run_folder(root, folder, claims=True):
    """Removes a run folder: the git work trees registered inside it (git worktree remove on those
    paths alone), with claims the paths it claimed that lie inside the tree, and itself."""
    from . import git  # here: git starts its programs through run.py, which needs this module first

    with contextlib.suppress(Refusal):  # a tree git refuses registers no work tree of ours
        found = git.repository(root)
        if found:
            with found.work_trees_held():
                for tree in registered_work_trees(found):
                    if tree.resolve().is_relative_to(Path(folder).resolve()):
                        found.run("worktree", "remove", "--force", str(tree))
    with contextlib.suppress(FileNotFoundError):
        claimed = (folder / CLAIMS).read_text(encoding="utf-8", errors="surrogateescape").splitlines()
        top = Path(root).resolve()
        for line in claimed if claims else ():
            path = Path(line)
            if not path.parent.resolve().is_relative_to(top):
                continue
            if path.is_dir() and not path.is_symlink():
                shutil.rmtree(path, ignore_errors=True)
            else:
                path.unlink(missing_ok=True)
    shutil.rmtree(folder, ignore_errors=True)


def registered_work_trees(found):
    """The paths of the work trees git has registered for found's repository (not its own)."""
    listed = found.run("worktree", "list", "--porcelain", "-z")
    paths = [Path(os.fsdecode(field[len(b"worktree "):])) for field in listed.stdout.split(b"\0")
             if field.startswith(b"worktree ")]
    return paths[1:]
