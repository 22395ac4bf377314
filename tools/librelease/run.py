"""The one way the release starts a program: no shell, its standard input given (the null device
by default), its output captured unless asked otherwise, a refusal naming the step when it cannot
start or does not end in time."""

import subprocess
from dataclasses import dataclass
from pathlib import Path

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


def run(command, what, *, cwd=None, env=None, stdin=None, capture=True, timeout=None, output_file=None):
    """Runs command (no shell). stdin: bytes to write, or None for the null device. output_file: a
    path that receives stdout and stderr instead of capturing them."""
    command = [str(part) for part in command]
    options = dict(cwd=cwd, env=env, timeout=timeout, check=False)
    if stdin is None:
        options["stdin"] = subprocess.DEVNULL
    else:
        options["input"] = stdin
    try:
        if output_file is not None:
            with open(output_file, "ab") as log:
                result = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, **options)
        else:
            result = subprocess.run(command, capture_output=capture, **options)
    except OSError as error:
        raise Refusal(f"{what}: cannot start {Path(command[0]).name}: {error.strerror}") from None
    except subprocess.TimeoutExpired:
        raise Refusal(f"{what} did not finish in {timeout} s") from None
    return Result(result.returncode, result.stdout or b"", result.stderr or b"")


def first_line(command, timeout=60):
    """The first line a command prints (stdout, then stderr), stripped; "" when it cannot run."""
    try:
        result = run(command, "probing a tool", timeout=timeout)
    except Refusal:
        return ""
    lines = result.text.splitlines()
    return lines[0].strip() if lines else ""
