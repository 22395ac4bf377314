"""make verify and make dist under faults, whole: ended by SIGTERM, SIGHUP or SIGINT sent to make's
process group or to release.py alone, while the rebuild or the build runs, each leaves no process,
no git work tree, no run folder and no staging folder; a run killed outright leaves its folders to
the next run, which removes them, and when release.py alone was killed, no process it started runs
a second later; a second make dist while one runs is refused; build/ or release/ that is a link
out of the tree, that is a file, or that cannot be written is refused in one line that names it,
before anything is built."""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import time
import unittest
from pathlib import Path

from tests.release.release_helpers import (EPOCH, MAKE_FAILED, VERSION, environment, execve_tracer, git_copy,
                                           make_verify, programs_started, release_folder, temporary_folder)

RUN_FOLDER = re.compile(r"^(?:dist|package|verify)-[0-9a-f]{16}(?:\.log)?$")
STAGING = re.compile(rf"^\.{re.escape(VERSION)}\.")

work = tree = published = None
first_dist = second_dist = None  # (exit code, stdout, stderr) of two make dist at once


def processes():
    """pid: (parent pid, arguments, working folder) of every process there is."""
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            parent = int((entry / "stat").read_bytes().rsplit(b")", 1)[1].split()[1])
            arguments = (entry / "cmdline").read_bytes().split(b"\0")[:-1]
            folder = os.readlink(entry / "cwd")
        except (OSError, IndexError):
            continue
        found[int(entry.name)] = (parent, [os.fsdecode(part) for part in arguments], folder)
    return found


def descendants(pid):
    table = processes()
    family, grown = {pid}, True
    while grown:
        more = {child for child, (parent, _, _) in table.items() if parent in family} - family
        family |= more
        grown = bool(more)
    return {child: table[child] for child in family - {pid} if child in table}


def wait_for(condition, what, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError(f"no {what} after {timeout} s")


def processes_in(folder):
    """The processes working in folder, or naming it in their arguments (but this one)."""
    folder = str(folder)
    return {pid: arguments for pid, (_, arguments, cwd) in processes().items()
            if pid != os.getpid() and (cwd == folder or cwd.startswith(folder + "/")
                                       or any(folder in part for part in arguments))}


def settled(folder, timeout=0.5):
    """The processes still in folder once every one has ended, or after timeout seconds (a run
    interrupted waits for what it started: what is left is leftover, and would end by itself later)."""
    deadline = time.monotonic() + timeout
    while processes_in(folder) and time.monotonic() < deadline:
        time.sleep(0.1)
    return processes_in(folder)


def alive(pid):
    """True while pid is a process that has not ended (a zombie has)."""
    try:
        return Path(f"/proc/{pid}/stat").read_bytes().rsplit(b")", 1)[1].split()[0] != b"Z"
    except FileNotFoundError:
        return False


def signals_at_their_defaults():
    """A run keeps a signal that its starter ignored ignored (nohup, a script's & job): the job
    these tests start is a shell's job, whatever started make check."""
    for number in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
        signal.signal(number, signal.SIG_DFL)


class Started:
    """command in a session (and process group) of its own, as a shell's job; its output goes to
    files, so that its end is make's own, not that of the last program holding its output."""

    def __init__(self, command, cwd, env=None):
        self.output = {name: open(work / f"{name}.{time.monotonic_ns()}", "w+") for name in ("stdout", "stderr")}
        self.process = subprocess.Popen([str(part) for part in command], cwd=cwd, env=env or environment(),
                                        stdin=subprocess.DEVNULL, start_new_session=True,
                                        preexec_fn=signals_at_their_defaults, **self.output)
        self.pid = self.process.pid

    def ended(self, timeout, release=None):
        """(exit code, stdout, stderr) once make has ended, and the release.py it started (make
        ends at once on a signal, release.py once it has cleaned up)."""
        code = self.process.wait(timeout)
        if release:
            wait_for(lambda: not alive(release), "end of release.py", timeout=timeout)
        texts = []
        for file in self.output.values():
            file.seek(0)
            texts.append(file.read())
            file.close()
        return code, *texts


def building(make):
    """The pid of release.py started by make once `cmake --build` runs under it (the build or the
    rebuild's); not one of its watchdogs, forks of it with its command line."""
    def found():
        family = descendants(make.pid)
        if not any(Path(arguments[0]).name == "cmake" and "--build" in arguments
                   for _, arguments, _ in family.values() if arguments):
            return None
        releases = {pid for pid, (_, arguments, cwd) in family.items()
                    if arguments[1:2] == ["tools/release.py"] and cwd == str(tree)}
        return next((pid for pid in releases if family[pid][0] not in releases), None)
    return wait_for(found, "cmake under make")


def own_lines(stderr):
    return [line for line in stderr.splitlines() if not MAKE_FAILED.match(line) and not line.startswith("make: ***")]


def traced(command, cwd, env=None, wrap=()):
    """command under strace: (exit code, stderr, the names of the programs it started)."""
    trace = work / "trace"
    result = subprocess.run([*wrap, *execve_tracer(trace), *map(str, command)], cwd=cwd, env=env or environment(),
                            capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300, check=False)
    return result.returncode, result.stderr, programs_started(trace)


def setUpModule():
    global work, tree, published, first_dist, second_dist
    work = temporary_folder("zorvane release interrupts")
    tree = git_copy(work / "tree")
    env = environment(SOURCE_DATE_EPOCH=EPOCH)
    first = Started(["make", "--no-print-directory", "dist"], tree, env)
    building(first)
    # The first build held still while the second make dist runs: however long that takes to reach
    # the tree's lock, the first still holds it.
    builds = set()
    for pid, (_, arguments, _) in descendants(first.pid).items():
        if arguments and Path(arguments[0]).name == "cmake" and "--build" in arguments:
            with contextlib.suppress(ProcessLookupError):  # a build that has just ended
                builds.add(os.getpgid(pid))
                os.killpg(os.getpgid(pid), signal.SIGSTOP)
    try:
        second_dist = traced(["make", "--no-print-directory", "dist"], tree, env)
    finally:
        for group in builds:
            os.killpg(group, signal.SIGCONT)
    first_dist = first.ended(timeout=600)
    if first_dist[0]:
        raise AssertionError(f"make dist failed: {first_dist[2]}")
    published = shutil.copytree(release_folder(tree), work / "published")


class InterruptTest(unittest.TestCase):
    def assertNothingLeft(self, tree, run=None):
        """run: the last run in tree, whose output the failure shows."""
        said = f"\n--- the last run's output:\n{run}" if run else ""
        self.assertEqual(settled(tree), {}, said)
        listed = subprocess.run(["git", "-C", tree, "worktree", "list", "--porcelain"], capture_output=True,
                                text=True, check=True).stdout
        self.assertEqual([line for line in listed.splitlines() if line.startswith("worktree ")], [f"worktree {tree}"],
                         said)
        self.assertEqual([name for name in os.listdir(tree / "build") if RUN_FOLDER.match(name)], [], said)
        self.assertEqual([name for name in os.listdir(tree / "release") if STAGING.match(name)], [], said)

    def test_a_signal_ends_the_run_and_all_it_started(self):
        before = sorted(os.listdir(published))
        for command in (["verify", f"RELEASE={published}"], ["dist"]):
            for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
                for target in ("make's group", "release.py"):
                    name = f"{signal.Signals(number).name} to {target} during make {command[0]}"
                    with self.subTest(name):
                        make = Started(["make", "--no-print-directory", *command], tree,
                                       environment(SOURCE_DATE_EPOCH=EPOCH))
                        release = building(make)
                        family = descendants(make.pid)
                        if target == "release.py":
                            os.kill(release, number)
                        else:
                            os.killpg(make.pid, number)
                        _, _, stderr = make.ended(timeout=120, release=release)
                        lines = own_lines(stderr)
                        self.assertEqual(lines[-1:], [f"release: interrupted by {signal.Signals(number).name}"],
                                         stderr)
                        self.assertEqual([line for line in lines if line.startswith("release:")], lines[-1:], stderr)
                        if target == "release.py":
                            self.assertIn(f"Error {128 + number}", stderr)
                        self.assertNothingLeft(tree)
                        self.assertEqual({pid: family[pid][1] for pid in family if alive(pid)}, {})
                        self.assertEqual(sorted(os.listdir(release_folder(tree))), before)
                        print(f"{name}: {lines[-1]}")

    def test_a_killed_run_leaves_its_folders_to_the_next_run(self):
        # Every process at once, as a machine that goes down ends them; or release.py alone, whose
        # programs (the rebuild's make, its release.py and cmake) its watchdogs end within 1 s.
        for alone in (False, True):
            with self.subTest("SIGKILL to release.py alone" if alone else "SIGKILL to every process"):
                make = Started(["make", "--no-print-directory", "verify", f"RELEASE={published}"], tree)
                release = building(make)
                for pid in [release] if alone else [make.pid, *descendants(make.pid)]:
                    with contextlib.suppress(ProcessLookupError):  # one that has just ended
                        os.kill(pid, signal.SIGKILL)
                killed = time.monotonic()
                make.ended(timeout=60)
                if alone:
                    self.assertEqual(settled(tree, timeout=max(0, killed + 1 - time.monotonic())), {},
                                     "1 s after a SIGKILL of release.py")
                settled(tree)
                left = [name for name in os.listdir(tree / "build") if RUN_FOLDER.match(name)]
                self.assertNotEqual(left, [], "a killed run left nothing: this proves nothing")
                result = make_verify(tree, published)
                self.assertEqual(result.code, 0, result)
                self.assertTrue(result.stdout.splitlines()[-1].startswith("verified: "), result)
                self.assertNothingLeft(tree, result)
                print(f"the run after a killed one: {result.stdout.splitlines()[-1]}")

    def test_a_second_make_dist_while_one_runs_is_refused(self):
        code, stderr, programs = second_dist
        self.assertNotEqual(code, 0)
        self.assertEqual(own_lines(stderr), ["release: another make dist is running in this tree: wait for it to end, "
                                             "then run this again"])
        self.assertIn("python3", programs, "the trace sees no start: this proves nothing")
        self.assertNotIn("cmake", programs)
        self.assertEqual(first_dist[0], 0, first_dist[2])
        print(f"the second make dist: {own_lines(stderr)[-1]}")


def read_only_build(folder):
    """A wrapper that runs a command with folder/build read-only, in a mount namespace of its own."""
    script = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", str(folder / "build")]


class FolderRefusalTest(unittest.TestCase):
    """Each refused in one line before anything is built, in a tree of its own (the same commit)."""

    @classmethod
    def setUpClass(cls):
        cls.tree = git_copy(work / "refusals")
        cls.elsewhere = work / "elsewhere"
        (cls.elsewhere / f".{VERSION}.abcdefgh").mkdir(parents=True)
        (cls.elsewhere / f".{VERSION}.abcdefgh" / "file").write_text("not the release's")

    def clear(self):
        for name in ("build", "release"):
            path = self.tree / name
            if path.is_symlink() or path.is_file():
                path.unlink()
            shutil.rmtree(path, ignore_errors=True)

    def refused(self, command, words, wrap=()):
        code, stderr, programs = traced(["make", "--no-print-directory", *command], self.tree,
                                        environment(SOURCE_DATE_EPOCH=EPOCH), wrap)
        lines = own_lines(stderr)
        self.assertNotEqual(code, 0, stderr)
        self.assertEqual(len(lines), 1, stderr)
        self.assertRegex(lines[0], words)
        self.assertIn("python3", programs, "the trace sees no start: this proves nothing")
        self.assertNotIn("cmake", programs, stderr)
        self.assertNotIn("install-packages", programs, stderr)
        return lines[0]

    def test_folders_the_release_cannot_write_in(self):
        verify = ["verify", f"RELEASE={published}"]
        cases = [
            ("release/ a link out", ["dist"], lambda tree: (tree / "release").symlink_to(self.elsewhere),
             r"^release: release/ is a link out of this tree \(to '.*elsewhere'\)"),
            ("build/ a link out", ["dist"], lambda tree: (tree / "build").symlink_to(self.elsewhere),
             r"^release: build/ is a link out of this tree"),
            ("build/ a link out", verify, lambda tree: (tree / "build").symlink_to(self.elsewhere),
             r"^release: build/ is a link out of this tree"),
            ("build a file", ["dist"], lambda tree: (tree / "build").write_text(""),
             r"^release: 'build' in this tree is not a folder"),
            ("build a file", verify, lambda tree: (tree / "build").write_text(""),
             r"^release: 'build' in this tree is not a folder"),
        ]
        for name, command, make, words in cases:
            with self.subTest(f"{name}: make {command[0]}"):
                self.clear()
                make(self.tree)
                line = self.refused(command, words)
                self.assertEqual(sorted(path.name for path in self.elsewhere.iterdir()), [f".{VERSION}.abcdefgh"])
                self.assertTrue((self.elsewhere / f".{VERSION}.abcdefgh" / "file").exists())
                if command == ["dist"] and name != "build/ a link out":
                    self.assertFalse((self.tree / "build").is_dir(), "a refusal before building made build/")
                print(f"{name}, make {command[0]}: {line}")

    def test_a_read_only_build_folder_is_named(self):
        (work / "build").mkdir(exist_ok=True)
        probe = subprocess.run([*read_only_build(work), "true"], capture_output=True, text=True, check=False)
        if probe.returncode:
            self.skipTest(f"no read-only bind mount here: {probe.stderr.strip() or probe.returncode}")
        for command in (["dist"], ["verify", f"RELEASE={published}"]):
            with self.subTest(f"make {command[0]}"):
                self.clear()
                (self.tree / "build").mkdir()
                line = self.refused(command, rf"^release: 'build/{command[0]}-[0-9a-f]{{16}}': Read-only file system$",
                                    wrap=read_only_build(self.tree))
                print(f"read-only build/, make {command[0]}: {line}")


if __name__ == "__main__":
    unittest.main()
