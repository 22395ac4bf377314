"""The driver's results file: every line checked against what the driver writes before any is
used, since a file may come from anywhere (a CI artifact); anything else is refused in one line
that quotes none of it."""

import re
from typing import NamedTuple

from .programs import FLOOR, PROGRAM_NAMES

RESULTS_LIMIT = 4 * 1024 * 1024  # bytes of a driver results file read at most

NAME_PATTERN = "(?:" + "|".join(re.escape(name) for name in PROGRAM_NAMES) + ")"
RESULT_LINES = {
    "frequency": re.compile(r"frequency=[1-9][0-9]{0,18}"),
    "run": re.compile(rf"run=[0-9]{{1,9}}\t{NAME_PATTERN}\t[1-9][0-9]{{0,18}}\t[0-9]{{1,9}}\t[0-9]{{1,10}}"),
    "failed": re.compile(rf"failed=-?[0-9]{{1,9}}\t{NAME_PATTERN}\t[0-9]{{1,9}}\t[0-9]{{1,10}}\t[01]"),
    # At most the driver's START_RETRIES (3) creations made again.
    "retried": re.compile(rf"retried=-?[0-9]{{1,9}}\t{NAME_PATTERN}\t[1-3]"),
}
# Why the driver stopped: a run it could not start, or too many failed rounds.
DRIVER_ERROR = re.compile(rf"error=(?:{NAME_PATTERN}, round -?[0-9]{{1,9}}: "
                          rf"(?:job setup|CreateProcessW|AssignProcessToJobObject) failed with [0-9]{{1,10}}"
                          rf"|[0-9]{{1,9}} rounds failed)")


class Timings(NamedTuple):
    seconds: dict  # program name: [seconds of each recorded round]
    processes: dict  # program name: {processes per run}
    failures: list  # the failed runs, whose rounds the driver ran again, as text
    retried: list  # the creations Wine refused with 1359 and the driver made again, as text


def read_results(path):
    """The timings of the driver results file at path."""
    try:
        with open(path, "rb") as file:
            data = file.read(RESULTS_LIMIT + 1)
    except OSError as error:
        raise SystemExit(f"{path}: cannot be read ({error.strerror})") from None
    if len(data) > RESULTS_LIMIT:
        raise SystemExit(f"{path}: more than {RESULTS_LIMIT} bytes, not a driver results file")
    if not data.endswith(b"\n"):
        raise SystemExit(f"{path}: empty or cut short (no line end at its end), not a driver results file")
    check_lines(data[:-1].split(b"\n"), path)
    timings = parse_timings(data.decode("ascii"))
    missing = [name for name in PROGRAM_NAMES if name not in timings.seconds]
    if missing:
        raise SystemExit(f"{path}: no runs of {', '.join(missing)}")
    if len({len(values) for values in timings.seconds.values()}) != 1 or len(timings.seconds[FLOOR]) < 2:
        raise SystemExit(f"{path}: the programs do not have the same number of rounds, at least 2")
    return timings


def check_lines(lines, path):
    frequency_seen = False
    for number, line in enumerate(lines, 1):
        key = line.partition(b"=")[0].decode("ascii", errors="replace")
        if key == "error":
            text = line.decode("ascii", errors="replace")
            why = text.removeprefix("error=") if DRIVER_ERROR.fullmatch(text) else "not a line the driver writes"
            raise SystemExit(f"{path}: line {number}: the driver stopped with an error ({why}), its rounds are "
                             "incomplete")
        pattern = RESULT_LINES.get(key)
        if not pattern or not pattern.fullmatch(line.decode("ascii", errors="replace")):
            raise SystemExit(f"{path}: line {number} is not a line the driver writes")
        if key == "frequency":
            if frequency_seen:
                raise SystemExit(f"{path}: line {number}: a second frequency")
            frequency_seen = True
        elif key == "run" and not frequency_seen:
            raise SystemExit(f"{path}: line {number}: a run before the frequency")


def parse_timings(text):
    """The timings of checked lines; a run that went wrong is refused."""
    frequency = None
    timings = Timings({}, {}, [], [])
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key == "failed":
            round_number, name, created, exit_code, timed_out = value.split("\t")
            timings.failures.append(f"round {round_number}, {name}: exit code {exit_code}, {created} processes"
                                    + (", still running after the wait limit" if timed_out == "1" else ""))
        elif key == "retried":
            round_number, name, times = value.split("\t")
            timings.retried.append(f"round {round_number}, {name}: {times} times")
        elif key == "frequency":
            frequency = int(value)
        elif key == "run":
            round_number, name, ticks, created, exit_code = value.split("\t")
            # The program and the client at least, and the client was started.
            if int(exit_code) != 0 or int(created) < 2:
                raise SystemExit(f"run {round_number} of {name} went wrong: {created} processes, exit code {exit_code}")
            timings.seconds.setdefault(name, []).append(int(ticks) / frequency)
            timings.processes.setdefault(name, set()).add(int(created))
    return timings
