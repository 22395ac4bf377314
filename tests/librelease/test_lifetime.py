"""The run's own mechanisms on the host: a signal ends the programs it started as a group, and so
does a SIGKILL of release.py itself (but either lets a package install finish), the folders of
earlier runs whose lock is free go with their work trees and claimed paths while a live run's
stay, a claim of any other form than a run writes and anything else in build/ stays and is named,
one release at a time, and build/ or release/ refused as a link out of the tree or no folder."""

import contextlib
import fcntl
import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

from tools.librelease import lifetime
from tools.librelease.quoting import quoted
from tools.librelease.refusal import Refusal
from tools.librelease.run import run

ROOT = Path(__file__).resolve().parents[2]
# A release.py in small: depth 0 runs a program that leaves a child behind which ignores SIGTERM
# (or, as a package install, one that ends by itself), each writing its pid to STARTED once it
# runs; depth 1 runs itself as a program, as verify's rebuild runs a release.py under make.
KILLED_RELEASE = r"""
import sys
from tools.librelease.run import run

depth, started, finish = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "finish"
BUILD = "trap '' TERM; sleep 60 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; wait"
INSTALL = "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; sleep 0.5; touch \"$1.ended\""
if depth:
    run([sys.executable, __file__, str(depth - 1), *sys.argv[2:]], "a release.py a program started")
else:
    run(["sh", "-c", INSTALL if finish else BUILD, "sh", started], "the program", finish=finish)
"""


def process_table():
    """pid: (state, parent pid, process group) of every process there is."""
    table = {}
    for entry in Path("/proc").iterdir():
        with contextlib.suppress(OSError, IndexError, ValueError):
            fields = (entry / "stat").read_bytes().rsplit(b")", 1)[1].split()
            table[int(entry.name)] = (fields[0], int(fields[1]), int(fields[2]))
    return table


def alive(pid):
    """True while pid is a process that has not ended (a zombie has)."""
    try:
        return Path(f"/proc/{pid}/stat").read_bytes().rsplit(b")", 1)[1].split()[0] != b"Z"
    except FileNotFoundError:
        return False


def wait_for(path, seconds, process=None):
    """True once path exists, within seconds and while process (if given) runs."""
    deadline = time.monotonic() + seconds
    while not path.exists() and time.monotonic() < deadline and not (process and process.poll() is not None):
        time.sleep(0.01)
    return path.exists()


def git(root, *arguments):
    subprocess.run(["git", "-C", str(root), *map(str, arguments)], capture_output=True, check=True)


def work_trees(root):
    listed = subprocess.run(["git", "-C", root, "worktree", "list", "--porcelain"], capture_output=True, text=True,
                            check=True).stdout
    return [line.split(" ", 1)[1] for line in listed.splitlines() if line.startswith("worktree ")]


@contextlib.contextmanager
def within(seconds):
    """Fails what blocks longer than seconds (an open of a pipe), with no OSError that the code
    might take for a file it cannot read."""
    def timed_out(number, frame):
        raise AssertionError(f"blocked for {seconds} s")
    previous = signal.signal(signal.SIGALRM, timed_out)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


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


class KilledReleaseTest(LifetimeCase):
    def test_a_killed_release_leaves_no_program_but_an_install(self):
        script = self.root / "release.py"
        script.write_text(KILLED_RELEASE)
        for name, depth, finish in (("a program", 0, False), ("a program of a release.py a program started", 1, False),
                                    ("a package install", 0, True)):
            with self.subTest(name):
                started = self.root / f"started {depth} {finish}"
                release = subprocess.Popen([sys.executable, script, str(depth), started,
                                            "finish" if finish else "end"], cwd=ROOT, start_new_session=True,
                                           env={**os.environ, "PYTHONPATH": str(ROOT)})
                self.addCleanup(release.wait)
                self.assertTrue(wait_for(started, 20, release), "the program did not start")
                table = process_table()
                family, grown = {release.pid}, True
                while grown:
                    more = {pid for pid, (_, parent, _) in table.items() if parent in family} - family
                    family |= more
                    grown = bool(more)
                groups = {table[pid][2] for pid in family if pid in table} - {release.pid}
                for group in groups:
                    self.addCleanup(lifetime.signal_group, group, signal.SIGKILL)
                release.kill()
                killed = time.monotonic()
                release.wait()
                if finish:
                    ended = started.with_name(started.name + ".ended")
                    self.assertTrue(wait_for(ended, 10), "the install was cut short")
                    continue
                while True:
                    left = [pid for pid, (state, _, group) in process_table().items()
                            if group in groups and state != b"Z"]
                    if not left or time.monotonic() > killed + 1:
                        break
                    time.sleep(0.02)
                self.assertEqual(left, [], f"1 s after a SIGKILL of release.py, in its program groups {groups}")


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
        elsewhere = self.root / "elsewhere"  # beside the tree: a folder of the user's
        tree.mkdir()
        git(tree, "init", "-q")
        (tree / "file").write_text("x")
        git(tree, "add", "file")
        git(tree, "-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "-m", "x")
        build = tree / "build"
        ended = build / "verify-0123456789abcdef"
        ended_dist = build / "dist-00000000000000aa"
        ended_package = build / "package-00000000000000bb"
        gone = build / "verify-00000000000000cc"  # its folder removed by hand, its work tree still listed
        live = build / "dist-fedcba9876543210"
        older = build / "verify-abc_1234"  # tempfile's name, as much older runs made them
        mine = [build / "verify-mine", build / "verify-releases", build / "verify-download"]  # the user's own
        linked = build / "dist-00000000000000dd"  # a run folder's name, but a link
        kept = build / "verify-00000000000000ee.log"  # a log a refusal named
        staging = tree / "release" / ".1.0.0.0.0123456789abcdef"
        package_staging = tree / "out" / ".out.0123456789abcdef"
        for folder in (ended, ended_dist, ended_package, gone, live, older, *mine, staging, package_staging, elsewhere):
            folder.mkdir(parents=True)
        (tree / "linked out").symlink_to("out")  # --output through a link inside the tree
        linked.symlink_to(elsewhere)
        kept.write_text("rebuild output")
        git(tree, "worktree", "add", "-q", "--detach", ended / "verify-x" / "tree")
        git(tree, "worktree", "add", "-q", "--detach", gone / "tree")
        git(tree, "worktree", "add", "-q", "--detach", live / "tree")
        git(tree, "worktree", "add", "-q", "--detach", older / "tree")
        git(tree, "worktree", "add", "-q", "--detach", self.root / "user's own")
        shutil.rmtree(gone)
        shutil.rmtree(self.root / "user's own")  # on a disk not mounted now: git lists it as prunable
        log = build / f"{ended.name}.log"
        log.write_text("rebuild output")
        lifetime.claim(ended, log)
        lifetime.claim(ended_dist, staging)
        lifetime.claim(ended_package, tree / "linked out" / package_staging.name)
        holder = os.open(live, os.O_RDONLY | os.O_DIRECTORY)  # another run, alive
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)

        with contextlib.redirect_stderr(io.StringIO()) as stderr:
            new = lifetime.own_folder(tree, "dist")

        self.assertEqual(sorted(path.name for path in build.iterdir()),
                         sorted([live.name, older.name, *(folder.name for folder in mine), linked.name, kept.name,
                                 new.name]))
        self.assertFalse(staging.exists())
        self.assertFalse(package_staging.exists())
        self.assertTrue(elsewhere.is_dir(), "a link named as a run folder was followed")
        self.assertEqual(work_trees(tree), [str(tree), str(live / "tree"), str(older / "tree"),
                                            str(self.root / "user's own")])
        self.assertEqual(sorted(line.split("'")[1] for line in stderr.getvalue().splitlines()),
                         sorted(f"build/{path.name}" for path in (older, *mine, linked)), stderr.getvalue())
        self.assertTrue(all(line.startswith("release: left alone: ") for line in stderr.getvalue().splitlines()))
        self.assertRegex(new.name, r"^dist-[0-9a-f]{16}$")
        with self.assertRaises(BlockingIOError):  # the new run's folder is locked while it lives
            with lifetime.locked(new):
                pass

    def test_a_claim_counts_only_in_the_form_its_run_writes(self):
        tree = self.root / "tree"
        elsewhere = self.root / "elsewhere"
        build = tree / "build"
        for made in (tree / "src", tree / "out", tree / "release", build, elsewhere):
            made.mkdir(parents=True)
        (tree / "README.md").write_text("tracked")
        (self.root / "neighbour").write_text("beside the tree")

        def a_folder(path):
            path.mkdir(parents=True, exist_ok=True)
            return str(path)

        def a_pipe(path):
            os.mkfifo(path)
            return str(path)

        def a_link(path, target):
            Path(target).mkdir(parents=True, exist_ok=True)
            path.symlink_to(target)
            return str(path)

        log = build / "verify-000000000000000e.log"
        log.write_text("rebuild output")
        (build / "verify-000000000000000f.log").write_text("another run's log")
        (tree / "linked").symlink_to(elsewhere)
        # run folder, claimed line, removed: the line as claim() writes it for that kind of run, and
        # every other line left alone and named.
        claims = [
            ("dist-000000000000000a", a_folder(tree / "release" / ".1.2.3.4.0123456789abcdef"), True),
            ("dist-000000000000000a", "src/../..", False),
            ("dist-000000000000000a", "README.md", False),
            ("dist-000000000000000a", "/", False),
            ("dist-000000000000000a", str(tree / "README.md"), False),
            ("dist-000000000000000b", a_folder(tree / "release" / ".latest.0123456789abcdef"), False),
            ("dist-000000000000000b", a_link(tree / "release" / ".1.2.3.4.1111111111111111",
                                           elsewhere / ".1.2.3.4.1111111111111111"), False),
            ("dist-000000000000000b", a_pipe(tree / "release" / ".1.2.3.4.2222222222222222"), False),
            ("dist-000000000000000b", a_folder(tree / "src" / ".1.2.3.4.3333333333333333"), False),
            ("dist-000000000000000b", a_folder(tree / "release" / ".1.2.3.4.9999999999999999")
             .replace(str(tree), str(tree / "src" / "..")), False),
            ("package-000000000000000c", a_folder(tree / "out" / ".out.0123456789abcdef"), True),
            ("package-000000000000000c", a_folder(elsewhere / ".out.0123456789abcdef"), False),
            ("package-000000000000000c", a_folder(elsewhere / ".out.4444444444444444")
             .replace(str(elsewhere), str(tree / "linked")), False),
            ("package-000000000000000c", str(build / "verify-000000000000000f.log"), False),
            ("verify-000000000000000e", str(log), True),
            ("verify-000000000000000e", str(build / "verify-000000000000000f.log"), False),
            ("verify-000000000000000e", a_folder(tree / "release" / ".1.2.3.4.5555555555555555"), False),
            ("verify-000000000000000d", a_pipe(build / "verify-000000000000000d.log"), False),
            ("dist-0000000000000005", a_folder(tree / "release" / ".1.2.3.4.aaaaaaaaaaaaaaaa")
             .replace("/.1.2.3.4.", "\0/.1.2.3.4."), False),
        ]
        for name, line, _ in claims:
            (build / name).mkdir(exist_ok=True)
            with open(build / name / "claims", "a", encoding="utf-8") as file:
                file.write(line + "\n")
        unread = {  # run folder: its claims file, and the line it would give
            "dist-0000000000000001": ("a pipe", a_folder(tree / "release" / ".1.2.3.4.6666666666666666")),
            "dist-0000000000000002": ("a link", a_folder(tree / "release" / ".1.2.3.4.7777777777777777")),
            "dist-0000000000000003": ("too long", a_folder(tree / "release" / ".1.2.3.4.8888888888888888")),
        }
        for name, (kind, line) in unread.items():
            claims_file = build / name / "claims"
            claims_file.parent.mkdir()
            if kind == "a pipe":
                os.mkfifo(claims_file)
            elif kind == "a link":
                (self.root / "planted claims").write_text(line + "\n")
                claims_file.symlink_to(self.root / "planted claims")
            else:
                claims_file.write_text(line + "\n" + "x" * lifetime.CLAIMS_LIMIT + "\n")
        many = [str(tree / f"not claimed {number}") for number in range(lifetime.NAMED_CLAIMS + 2)]
        (build / "dist-0000000000000004").mkdir()
        (build / "dist-0000000000000004" / "claims").write_text("".join(line + "\n" for line in many))
        beside, inside = sorted(os.listdir(self.root)), sorted(os.listdir(tree))
        self.addCleanup(os.chdir, os.getcwd())
        os.chdir(tree)  # as make runs it: a relative line would be taken from here

        with contextlib.redirect_stderr(io.StringIO()) as stderr, within(5):
            lifetime.own_folder(tree, "dist")

        said = stderr.getvalue()
        for name, line, removed in claims:
            with self.subTest(folder=name, line=line):
                self.assertEqual(not os.path.lexists(line.replace("\0", "")), removed)
                self.assertEqual(quoted(line) in said, not removed, said)
        for name, (kind, line) in unread.items():
            with self.subTest(folder=name, claims=kind):
                self.assertTrue(os.path.isdir(line))
                self.assertIn(f"'build/{name}/claims', ", said)
        self.assertIn("left alone: 2 more claims in 'build/dist-0000000000000004'", said)
        self.assertEqual(sum(quoted(line) in said for line in many), lifetime.NAMED_CLAIMS)
        self.assertEqual((sorted(os.listdir(self.root)), sorted(os.listdir(tree))), (beside, inside))
        self.assertTrue(all(line.startswith("release: left alone: ") for line in said.splitlines()), said)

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
