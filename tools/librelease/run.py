"""The one way the release starts a program: no shell, a process group of its own, ended whole
when the run is interrupted, or by a watchdog when release.py is killed outright (but a package
install, which may finish), its standard input given (the null device by default), its output
captured unless asked otherwise, a refusal naming the step when it cannot start or does not end
in time."""

import contextlib
import subprocess
from dataclasses import dataclass
from pathlib import Path

from . import lifetime
from .refusal import Refusal


@dataclass(frozen=True)
class Result:
    code: int
    stdout: bytes
    stderr: bytes

    @property
    def output(self):
        return self.stdout + self.stderr

    @property
    def text(self):
        return self.output.decode(errors="replace")


def run(command, what, *, cwd=None, env=None, stdin=None, capture=True, timeout=None, output_file=None,
        finish=False):
    """Runs command (no shell) in a process group of its own, ended whole when this run is
    interrupted (lifetime.waited) or killed (lifetime.watched). stdin: bytes to write, or None for
    the null device. output_file: a path that receives stdout and stderr instead of capturing them.
    finish: let it end by itself even then (a package install: dpkg is never left interrupted)."""
    command = [str(part) for part in command]
    with contextlib.ExitStack() as files:
        if output_file is not None:
            log = files.enter_context(open(output_file, "ab"))
            streams = dict(stdout=log, stderr=subprocess.STDOUT)
        else:
            streams = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE) if capture else {}
        try:
            process = subprocess.Popen(command, cwd=cwd, env=env, process_group=0, pass_fds=lifetime.held_locks(),
                                       stdin=subprocess.DEVNULL if stdin is None else subprocess.PIPE, **streams)
        except OSError as error:
            raise Refusal(f"{what}: cannot start {Path(command[0]).name}: {error.strerror}") from None
        try:
            with contextlib.nullcontext() if finish else lifetime.watched(process):
                stdout, stderr = lifetime.waited(process, stdin, timeout, finish)
        except subprocess.TimeoutExpired:
            raise Refusal(f"{what} did not finish in {timeout} s") from None
    return Result(process.returncode, stdout or b"", stderr or b"")


def first_line(command, timeout=60):
    """The first line a command prints (stdout, then stderr), stripped; "" when it cannot run."""
    try:
        result = run(command, "probing a tool", timeout=timeout)
    except Refusal:
        return ""
    lines = result.text.splitlines()
    return lines[0].strip() if lines else ""
