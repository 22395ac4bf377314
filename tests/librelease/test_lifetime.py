"""The run's own mechanisms on the host: a signal ends the programs it started as a group (but lets
a package install finish), the folders of earlier runs whose lock is free go with their work trees
and claimed paths while a live run's stay, one release at a time, and build/ or release/ refused
as a link out of the tree or no folder."""

import contextlib
import fcntl
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from tools.librelease import lifetime
from tools.librelease.refusal import Refusal
from tools.librelease.run import run


def alive(pid):
    """True while pid is a process that has not ended (a zombie has)."""
    try:
        return Path(f"/proc/{pid}/stat").read_bytes().rsplit(b")", 1)[1].split()[0] != b"Z"
    except FileNotFoundError:
        return False


def git(root, *arguments):
    subprocess.run(["git", "-C", str(root), *map(str, arguments)], capture_output=True, check=True)


class LifetimeCase(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="librelease lifetime ")).resolve()
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(self.forget_the_run)

    def forget_the_run(self):
        for handle in [*lifetime._held.values(), *lifetime._tree_locks]:
            os.close(handle)
        lifetime._held.clear()
        lifetime._tree_locks.clear()
        lifetime._state.update(raising=False, caught=None)
        for number in lifetime.ENDING_SIGNALS:
            signal.signal(number, signal.default_int_handler if number == signal.SIGINT else signal.SIG_DFL)


class SignalTest(LifetimeCase):
    def signal_when(self, path, number, times):
        """Sends number to this process, times times a tenth of a second apart, once path exists."""
        def send():
            deadline = time.monotonic() + 20
            while not path.exists() and time.monotonic() < deadline:
                time.sleep(0.02)
            for _ in range(times):
                os.kill(os.getpid(), number)
                time.sleep(0.1)
        threading.Thread(target=send, daemon=True).start()

    def test_an_interrupt_ends_the_group_but_lets_an_install_finish(self):
        started, ended = self.root / "started", self.root / "ended"
        # A build that ends in its own time on SIGTERM, with a child that ignores it; an install
        # that must not be cut short. Each signal comes twice: the second must not cut the first's
        # clean-up short.
        build = (f"trap \"sleep 0.5; touch '{ended}'; exit 1\" TERM; sh -c \"trap '' TERM; exec sleep 60\" & "
                 f"echo $! > '{started}.tmp'; mv '{started}.tmp' '{started}'; wait")
        install = f"touch '{started}'; sleep 1; touch '{ended}'"
        for number in lifetime.ENDING_SIGNALS:
            for name, finish, script in (("a build", False, build), ("an install", True, install)):
                with self.subTest(signal=signal.Signals(number).name, program=name):
                    started.unlink(missing_ok=True)
                    ended.unlink(missing_ok=True)
                    lifetime.end_on_signals()
                    self.signal_when(started, number, times=2)
                    with self.assertRaises(lifetime.Interrupted) as raised:
                        run(["sh", "-c", script], name, finish=finish)
                    self.assertEqual(raised.exception.number, number)
                    self.assertTrue(ended.exists(), "not waited for")
                    if not finish:
                        child = int(started.read_text())
                        deadline = time.monotonic() + 5
                        while alive(child) and time.monotonic() < deadline:
                            time.sleep(0.05)
                        self.assertFalse(alive(child), "the program's own child runs on")
                    time.sleep(0.3)  # the second signal, taken in by the handler
                    self.forget_the_run()

    def test_a_signal_during_the_clean_up_waits_for_its_end(self):
        lifetime.end_on_signals()
        with self.assertRaises(lifetime.Interrupted) as raised:
            with lifetime.run_lifetime(self.root):
                folder = lifetime.own_folder(self.root, "dist")
                lifetime._state["raising"] = False  # as in the clean-up after a first signal
                os.kill(os.getpid(), signal.SIGHUP)
                self.assertTrue(folder.is_dir(), "the signal ended the run in the middle")
        self.assertEqual(raised.exception.number, signal.SIGHUP)
        self.assertFalse(folder.exists())


class RunFolderTest(LifetimeCase):
    def test_what_a_run_claimed_and_kept_stays_when_it_ends(self):
        with lifetime.run_lifetime(self.root):
            folder = lifetime.own_folder(self.root, "verify")
            log = folder.with_suffix(".log")  # as verify's log, kept when a refusal names it
            lifetime.claim(folder, log)
            log.write_text("rebuild output")
        self.assertFalse(folder.exists())
        self.assertTrue(log.exists())

    def test_only_the_folders_of_ended_runs_go_with_their_work_trees_and_claims(self):
        tree = self.root / "tree"
        outside = self.root / "outside"  # beside the tree: a folder elsewhere
        tree.mkdir()
        git(tree, "init", "-q")
        (tree / "file").write_text("x")
        git(tree, "add", "file")
        git(tree, "-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "-m", "x")
        build = tree / "build"
        ended = build / "verify-0123456789abcdef"
        live = build / "dist-fedcba9876543210"
        older = build / "verify-abc_1234"  # tempfile's name, as earlier runs made them
        mine = build / "verify-mine"  # not a name this code makes
        staging = tree / "release" / ".1.0.0.0.0123456789abcdef"
        for folder in (ended, live, older, mine, staging, outside / ".1.0.0.0.x"):
            folder.mkdir(parents=True)
        git(tree, "worktree", "add", "-q", "--detach", ended / "verify-x" / "tree")
        git(tree, "worktree", "add", "-q", "--detach", older / "tree")
        git(tree, "worktree", "add", "-q", "--detach", self.root / "user's own")
        log = build / f"{ended.name}.log"
        log.write_text("rebuild output")
        for claimed in (staging, log, outside / ".1.0.0.0.x", tree / "release" / "missing"):
            lifetime.claim(ended, claimed)
        holder = os.open(live, os.O_RDONLY | os.O_DIRECTORY)  # another run, alive
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)

        new = lifetime.own_folder(tree, "dist")

        self.assertEqual(sorted(path.name for path in build.iterdir()), sorted([live.name, mine.name, new.name]))
        self.assertFalse(staging.exists())
        self.assertTrue((outside / ".1.0.0.0.x").is_dir(), "a claim outside the tree was followed")
        listed = subprocess.run(["git", "-C", tree, "worktree", "list", "--porcelain"], capture_output=True,
                                text=True, check=True).stdout
        trees = [line.split(" ", 1)[1] for line in listed.splitlines() if line.startswith("worktree ")]
        self.assertEqual(trees, [str(tree), str(self.root / "user's own")])
        self.assertRegex(new.name, r"^dist-[0-9a-f]{16}$")
        with self.assertRaises(BlockingIOError):  # the new run's folder is locked while it lives
            with lifetime.locked(new):
                pass

    def test_one_release_at_a_time(self):
        lifetime.one_release_at_a_time(self.root)
        with self.assertRaisesRegex(Refusal, "another make dist is running in this tree"):
            lifetime.one_release_at_a_time(self.root)
        self.assertEqual(list(self.root.iterdir()), [], "the lock made something")

    def test_build_and_release_must_be_folders_inside_the_tree(self):
        elsewhere = Path(tempfile.mkdtemp(prefix="librelease elsewhere "))
        self.addCleanup(shutil.rmtree, elsewhere, True)
        (self.root / "inside").mkdir()
        cases = [
            ("a link out", lambda path: path.symlink_to(elsewhere), "is a link out of this tree"),
            ("a relative link out", lambda path: path.symlink_to(os.path.relpath(elsewhere, self.root)),
             "is a link out of this tree"),
            ("a file", lambda path: path.write_text(""), "in this tree is not a folder"),
            ("a link to a file", lambda path: path.symlink_to(self.root / "inside" / "file"), "is not a folder"),
            ("a link inside", lambda path: path.symlink_to(self.root / "inside"), None),
            ("a folder", lambda path: path.mkdir(), None),
            ("missing", lambda path: None, None),
        ]
        (self.root / "inside" / "file").write_text("")
        for name in ("build", "release"):
            for case, make, words in cases:
                with self.subTest(folder=name, case=case):
                    path = self.root / name
                    make(path)
                    try:
                        if words:
                            with self.assertRaisesRegex(Refusal, words):
                                lifetime.refuse_links_out(self.root, ("build", "release"))
                        else:
                            lifetime.refuse_links_out(self.root, ("build", "release"))
                    finally:
                        with contextlib.suppress(FileNotFoundError, IsADirectoryError):
                            path.unlink()
                        with contextlib.suppress(FileNotFoundError):
                            path.rmdir()


if __name__ == "__main__":
    unittest.main()
