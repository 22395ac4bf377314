"""What the suite runners share (tests/check.py, tools/mutate.py, the release tests and the
conformance program's own test): the summary line, the environment every suite reads, the test
Python, the default version and the copy of the working tree. (The Wine slots are
tools/wine_prefix.py's: the benchmark and the rehearsal take them too.)"""

import os
import re
import shutil
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The Python every suite and every test's own Python process runs on, whichever Python started
# the runner: Debian's, which has Debian's Python packages (python3-pefile, python3-yaml).
PYTHON = "/usr/bin/python3"
# The version a build stamps when no VERSION setting is given.
DEFAULT_VERSION = (ROOT / "VERSION").read_text().strip()

# "NAME: N passed, M failed, K skipped": the last line of every suite; the name and the skipped
# count are optional (the conformance program's own line has no name).
SUMMARY = re.compile(r"^(?:(?P<name>.+): )?(?P<passed>\d+) passed, (?P<failed>\d+) failed"
                     r"(?:, (?P<skipped>\d+) skipped)?$")


class Summary:
    def __init__(self, passed, failed, skipped, name):
        self.passed, self.failed, self.skipped, self.name = passed, failed, skipped, name


def summary_line(passed, failed, skipped=0, name=None):
    """The summary line, the one way every Python suite writes it."""
    return f"{name + ': ' if name else ''}{passed} passed, {failed} failed, {skipped} skipped"


def parse_summary(line):
    """The Summary of one summary line (no skipped count: 0; no name: None), else None."""
    match = SUMMARY.match(line)
    if not match:
        return None
    return Summary(int(match.group("passed")), int(match.group("failed")), int(match.group("skipped") or 0),
                   match.group("name"))


def last_summary(text):
    """The Summary of the last summary line of text, else None."""
    summaries = [summary for summary in map(parse_summary, text.splitlines()) if summary]
    return summaries[-1] if summaries else None


def suite_environment(tree=ROOT, toolchain="gcc", build="gcc", launcher=None, expected_version=DEFAULT_VERSION):
    """The variables every suite reads: the image under test (LAUNCHER, by default the one in
    the build folder), the toolchain that built it, the version it must carry, its build folder
    (build: a folder name under tree/build, or a path), and the GNU build holding the Windows
    test programs and the conformance program."""
    build_folder = Path(tree) / "build" / build
    return dict(LAUNCHER=str(launcher or build_folder / "Zorvane Launcher.exe"), LAUNCHER_TOOLCHAIN=toolchain,
                EXPECTED_VERSION=expected_version, LAUNCHER_BUILD=str(build_folder),
                WINDOWS_BUILD=str(Path(tree) / "build" / "gcc"))


DEFAULTS = suite_environment()


def suite_setting(name):
    """A suite variable as the environment gives it, else as a plain make check of this tree has it."""
    return os.environ.get(name) or DEFAULTS[name]


def copy_tracked_files(destination, source=ROOT):
    """The tracked files of source as they stand in its working tree, uncommitted edits included,
    copied to destination; returns destination."""
    listing = subprocess.run(["git", "-C", str(source), "ls-files", "-z"], capture_output=True, check=True).stdout
    for name in filter(None, listing.decode().split("\0")):
        path = Path(source) / name
        if not path.exists() and not path.is_symlink():
            continue  # deleted in the working tree
        target = Path(destination) / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(path, target, follow_symlinks=False)
    return Path(destination)
