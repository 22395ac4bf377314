"""Every setting make hands to a recipe stays data: given on make's command line or in its
environment, a value holding $(shell ...), quotes or a command substitution runs nothing, and
reaches its program exactly as given (or that program's own one-line refusal). The recipes run
for real in small copies of the Makefile whose programs (cmake, tools/release.py, the test and
fuzz runners, the package installer) are a stand-in that records how it was started; only
tools/check-version is the real one. A relative RELEASE is taken only where make was started
in the tree, and a VERSION of two lines is refused before anything is built or removed."""

import itertools
import os
import shutil
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from tests.release.release_helpers import ROOT, copy_tracked_files, environment, run, temporary_folder

# Stand-ins that record each start in $RECORD_LOG: the program's name, its folder, the number of
# its arguments, each argument and each environment entry, every field ending in NUL, and an empty
# field after the last (no environment entry is empty). Make starts those that are Python scripts
# with Python; the others, which it starts for nearly every case, are a shell script that starts
# in a tenth of the time (sh sets PWD to its folder). Each record is appended in one write, as
# make -j starts several at once. A build (cmake --build --preset NAME) leaves the images make
# copies to dist/.
PYTHON_RECORDER = """#!/usr/bin/python3 -IS
import os, sys
fields = [os.path.basename(sys.argv[0]), os.getcwd(), str(len(sys.argv) - 1), *sys.argv[1:],
          *(f"{name}={value}" for name, value in os.environ.items())]
with open(os.environ["RECORD_LOG"], "ab") as log:
    log.write(b"".join(os.fsencode(field) + b"\\0" for field in fields) + b"\\0")
"""
SHELL_RECORDER = """#!/bin/sh
{ printf '%s\\0' "${0##*/}" "$(pwd -P)" "$#" "$@"; env -0; printf '\\0'; } > "$RECORD_LOG.$$"
cat "$RECORD_LOG.$$" >> "$RECORD_LOG" && rm "$RECORD_LOG.$$"
if [ "${0##*/}" = cmake ] && [ "$1" = --build ] && [ "$2" = --preset ]; then
    mkdir -p "build/$3"
    : >> "build/$3/Zorvane Launcher.exe"
    : >> "build/$3/Zorvane Launcher Conformance.exe"
fi
"""
PYTHON_STAND_INS = ("tools/release.py", "tools/mutate.py", "tests/check.py", "tests/fuzz/run_fuzz.py",
                    "bench/run_bench.py")
SHELL_STAND_INS = ("tools/install-packages", "tools/install-action-validator")


def recorded(log):
    """The starts the stand-ins recorded in the file log, in order."""
    fields = [os.fsdecode(field) for field in log.read_bytes().split(b"\0")] if log.exists() else []
    records, index = [], 0
    while index < len(fields) - 1:
        program, folder, count = fields[index:index + 3]
        arguments = fields[index + 3:index + 3 + int(count)]
        index += 3 + int(count)
        environment = {}
        while fields[index]:
            name, _, value = fields[index].partition("=")
            environment[name] = value
            index += 1
        index += 1
        records.append({"program": program, "arguments": arguments, "folder": folder, "environment": environment})
    return records


# Each one runs a command if make expands it, or if a recipe pastes it into a shell line between
# double quotes, single quotes or none; {marker} is a file that only such a command makes.
HOSTILE = ("$(shell touch {marker})", '"; touch {marker}; "', "'; touch {marker}; '", "x$$(touch {marker})",
           "`touch {marker}`")
CHANNELS = ("command line", "environment")

VERSION_RULE = "VERSION must be four numbers from 0 to 65535 separated by dots, not '{value}'"
FUZZ_SECONDS_RULE = "FUZZ_SECONDS must be a whole number of seconds from 1 to 999999"
BENCH_DOCS_RULE = "BENCH_DOCS must be 1 (the benchmarks go to docs/), 0 or empty"
PASSWORD_REFUSAL = "LAUNCHER_SIGN_PASSWORD on make's command line reaches every recipe through MAKEFLAGS"
RELATIVE_REFUSAL = "make verify: RELEASE is a relative path and make was not started in this tree"
SIGNING = ("LAUNCHER_SIGN_PKCS12", "LAUNCHER_SIGN_PKCS11_MODULE", "LAUNCHER_SIGN_KEY", "LAUNCHER_SIGN_CERTS",
           "LAUNCHER_SIGN_URL", "LAUNCHER_SIGN_TIMESTAMP_URL", "LAUNCHER_SIGN_CAFILE", "LAUNCHER_ATTACH_SIGNATURE",
           "SOURCE_DATE_EPOCH")
BUILD_PROGRAMS = {"cmake", "release.py", "run_fuzz.py", "run_bench.py", "check.py", "mutate.py"}

work = markers = None
counter = itertools.count()


class Started:
    """A make run in a copy of its own, and the programs its recipes started."""

    def __init__(self, result, records):
        self.result, self.records = result, records

    def of(self, program):
        return [record for record in self.records if record["program"] == program]

    def programs(self):
        return {record["program"] for record in self.records}

    def __str__(self):
        starts = "\n".join(f"{record['program']} {record['arguments']}" for record in self.records)
        return f"{self.result}\n--- started\n{starts}"


def sandbox():
    """A copy of the Makefile and tools/check-version with every other program it starts a recorder."""
    folder = work / f"tree {next(counter)}"
    for name in ("Makefile", "tools/check-version"):
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, folder / name)
    for name in PYTHON_STAND_INS + SHELL_STAND_INS:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).symlink_to(work / ("python recorder" if name in PYTHON_STAND_INS else "shell recorder"))
        # Packages, as in the tree: python -m finds the stand-in before a real tree's package that
        # a PYTHONPATH names (which would run the real make check).
        for package in Path(name).parents[:-1]:
            (folder / package / "__init__.py").touch()
    return folder


def make(*arguments, env=None, tree=None, cwd=None, pwd=None):
    """make arguments in a new sandbox (or tree), started in cwd (default the tree) with PWD pwd
    (default cwd), as a shell in cwd would start it."""
    tree = tree or sandbox()
    cwd = cwd or tree
    log = tree / "records"
    settings = environment(**(env or {}))
    settings.update(PATH=f"{work / 'bin'}:{settings['PATH']}", RECORD_LOG=str(log))
    if pwd is None:
        settings["PWD"] = str(cwd)
    elif pwd is False:
        settings.pop("PWD", None)
    else:
        settings["PWD"] = str(pwd)
    result = run(["make", "--no-print-directory", *arguments], cwd=cwd, env=settings, timeout=120)
    return Started(result, recorded(log))


# What becomes of a value, checked on a run: each returns a failure message, or None.

def carrying(started, program, prefix):
    """The arguments starting with prefix of each start of program that has any."""
    given = [[part for part in start["arguments"] if part.startswith(prefix)] for start in started.of(program)]
    return [parts for parts in given if parts]


def argument(program, prefix):
    def check(started, value):
        given = carrying(started, program, prefix)
        if not given or any(parts != [prefix + value] for parts in given):
            return f"{program} got {given}, not {[prefix + value]}"
    return check


def in_environment(program, name):
    def check(started, value):
        starts = started.of(program)
        if not starts:
            return f"{program} did not start"
        if any(start["environment"].get(name) != value for start in starts):
            return f"{program} got {name}={[start['environment'].get(name) for start in starts]!r}"
    return check


def forced(prefix, forced_value, program=None, name=None):
    """cmake is configured with this value whatever is given (make check and make proof, and
    WERROR from the environment, which the Makefile's own value outweighs); program, when given,
    starts with name set to it."""
    def check(started, value):
        given = carrying(started, "cmake", prefix)
        if not given or any(parts != [prefix + forced_value] for parts in given):
            return f"cmake got {given}"
        if program is None:
            return None
        tests = started.of(program)
        if not tests or any(start["environment"].get(name, "") != forced_value for start in tests):
            return f"{program} got {name}={[start['environment'].get(name) for start in tests]!r}"
    return check


def refused(line, within=False):
    """Exactly this one line (or one line holding it; make's own Error line aside), before any
    build program starts."""
    def check(started, value):
        expected = line.format(value=value)
        lines = started.result.error_lines
        if started.result.code == 0 or len(lines) != 1 or not (expected in lines[0] if within else
                                                                expected == lines[0]):
            return f"not refused in the line {expected!r}"
        if started.programs() & BUILD_PROGRAMS:
            return f"started {sorted(started.programs() & BUILD_PROGRAMS)} after all"
    return check


def not_handed_on(name):
    """A target that does not use the value ends well; the password reaches none of its programs."""
    def check(started, value):
        if started.result.code != 0:
            return "failed"
        if name == "LAUNCHER_SIGN_PASSWORD" and not started.records:
            return "started nothing to look at"
        holders = [record["program"] for record in started.records if record["environment"].get(name) == value]
        if name == "LAUNCHER_SIGN_PASSWORD" and holders:
            return f"{holders} got the password"
    return check


# Each setting, each target that hands it to a program, and what becomes of a value given there
# (on make's command line and in its environment unless the entry says where).
USES = [
    ("VERSION", "all", refused(VERSION_RULE)),
    ("VERSION", "build-clang-cl", refused(VERSION_RULE)),
    ("VERSION", "bench", refused(VERSION_RULE)),
    ("VERSION", "dist", in_environment("release.py", "VERSION")),
    ("VERSION", "check", forced("-DLAUNCHER_VERSION=", "", "check.py", "VERSION")),
    ("VERSION", "proof", forced("-DLAUNCHER_VERSION=", "", "check.py", "VERSION")),
    ("RELEASE", "verify", argument("release.py", "--release=")),
    *[("WERROR", goal, argument("cmake", "-DLAUNCHER_WARNINGS_AS_ERRORS="), "command line")
      for goal in ("build-gcc", "host", "fuzz-targets", "test-programs")],
    *[("WERROR", goal, forced("-DLAUNCHER_WARNINGS_AS_ERRORS=", "OFF"), "environment")
      for goal in ("build-gcc", "host", "fuzz-targets", "test-programs")],
    ("WERROR", "check", forced("-DLAUNCHER_WARNINGS_AS_ERRORS=", "ON", "check.py", "WERROR")),
    ("FUZZ_SECONDS", "fuzz", refused(FUZZ_SECONDS_RULE)),
    ("BENCH_DOCS", "bench", refused(BENCH_DOCS_RULE)),
    *[(name, "dist", in_environment("release.py", name)) for name in SIGNING],
    ("LAUNCHER_SIGN_CAFILE", "verify", in_environment("release.py", "LAUNCHER_SIGN_CAFILE")),
    ("VERIFY_COMMIT", "verify", in_environment("release.py", "VERIFY_COMMIT")),
    *[(name, "version-check", not_handed_on(name))
      for name in ("RELEASE", "VERIFY_COMMIT", "WERROR", "FUZZ_SECONDS", "BENCH_DOCS", *SIGNING)],
]
# The password: refused on the command line, and in the environment it reaches dist's recipe alone.
PASSWORD_USES = [
    ("command line", "dist", refused(PASSWORD_REFUSAL, within=True)),
    ("environment", "dist", in_environment("release.py", "LAUNCHER_SIGN_PASSWORD")),
    ("environment", "build-gcc", not_handed_on("LAUNCHER_SIGN_PASSWORD")),
]


def setUpModule():
    global work, markers
    work = temporary_folder("make values")
    markers = Path(tempfile.mkdtemp(prefix="make-values-markers-"))
    for name, text in (("python recorder", PYTHON_RECORDER), ("shell recorder", SHELL_RECORDER)):
        (work / name).write_text(text)
        (work / name).chmod(0o755)
    (work / "bin").mkdir()
    (work / "bin" / "cmake").symlink_to(work / "shell recorder")


def tearDownModule():
    shutil.rmtree(markers, ignore_errors=True)


def make_with(goal, name, value, channel, *others):
    goals = [] if goal == "all" else [goal]
    if channel == "command line":
        return make(*goals, *others, f"{name}={value}")
    return make(*goals, *others, env={name: value})


def given_both_ways(*values):
    """Each value from the environment, and on the command line unless it starts with a blank
    (make's own assignment drops those)."""
    return [(value, channel) for value in values for channel in CHANNELS
            if channel == "environment" or not value[:1].isspace()]


def run_case(name, goal, channel, template, check):
    marker = markers / f"made-{next(counter)}"
    value = template.format(marker=marker)
    others = [] if name == "RELEASE" or goal != "verify" else ["RELEASE=/nowhere/release/1.0.0.0"]
    started = make_with(goal, name, value, channel, *others)
    return (name, goal, channel, value), marker.exists(), check(started, value), started


class SettingsStayDataTest(unittest.TestCase):
    def check_cases(self, cases):
        with ThreadPoolExecutor(max_workers=4) as pool:
            outcomes = list(pool.map(lambda case: run_case(*case), cases))
        for (name, goal, channel, value), ran, failure, started in outcomes:
            with self.subTest(variable=name, target=goal, given_on=channel, value=value):
                self.assertFalse(ran, f"the value ran a command\n{started}")
                self.assertIsNone(failure, f"{failure}\n{started}")

    def test_each_setting_on_the_command_line_and_in_the_environment(self):
        self.check_cases([(name, goal, channel, template, check) for name, goal, check, *where in USES
                          for channel in where or CHANNELS for template in HOSTILE])

    def test_the_password(self):
        self.check_cases([("LAUNCHER_SIGN_PASSWORD", goal, channel, template, check)
                          for channel, goal, check in PASSWORD_USES for template in HOSTILE])


class NumbersAndFlagsTest(unittest.TestCase):
    def test_fuzz_seconds(self):
        cases = {None: "60", "5": "5", "999999": "999999"}
        for given, seconds in cases.items():
            with self.subTest(FUZZ_SECONDS=given):
                started = make("fuzz", *([f"FUZZ_SECONDS={given}"] if given else []))
                self.assertEqual(started.result.code, 0, started)
                self.assertEqual([start["arguments"] for start in started.of("run_fuzz.py")],
                                 [[f"--seconds={seconds}"]], started)
        for given, channel in given_both_ways("", "0", "05", "-5", "+5", " 5", "5 ", "1000000", "5\n", "\u0665", "1e3"):
            with self.subTest(FUZZ_SECONDS=given, given_on=channel):
                started = make_with("fuzz", "FUZZ_SECONDS", given, channel)
                self.assertIsNone(refused(FUZZ_SECONDS_RULE)(started, given), started)

    def test_bench_docs(self):
        for given, output in ((None, "build/bench/benchmarks.md"), ("0", "build/bench/benchmarks.md"),
                              ("", "build/bench/benchmarks.md"), ("1", "docs/benchmarks.md")):
            with self.subTest(BENCH_DOCS=given):
                started = make("bench", *([] if given is None else [f"BENCH_DOCS={given}"]))
                self.assertEqual(started.result.code, 0, started)
                runs = [start["arguments"] for start in started.of("run_bench.py")]
                self.assertEqual([run[run.index("--output") + 1] for run in runs], [output], started)
        for given, channel in given_both_ways("yes", "2", " 1", "1 ", "1\n", "true", "1 1"):
            with self.subTest(BENCH_DOCS=given, given_on=channel):
                started = make_with("bench", "BENCH_DOCS", given, channel)
                self.assertIsNone(refused(BENCH_DOCS_RULE)(started, given), started)


class ReleaseFolderTest(unittest.TestCase):
    def test_which_folder_make_verify_checks(self):
        tree = sandbox()
        elsewhere = work / "elsewhere"
        (elsewhere / "release" / "1.0.0.0").mkdir(parents=True, exist_ok=True)
        absolute = str(elsewhere / "release" / "1.0.0.0")
        # (how make is started, RELEASE, the --release release.py gets, or None for the refusal)
        cases = [
            ("in the tree", "release/1.0.0.0", "release/1.0.0.0"),
            ("in the tree", "-h", "-h"),
            ("in the tree", "--packages=x", "--packages=x"),
            ("in the tree", absolute, absolute),
            ("make -C from elsewhere", "release/1.0.0.0", None),
            ("make -C from elsewhere", "./release/1.0.0.0", None),
            ("make -C from elsewhere", "-h", None),
            ("make -C from elsewhere", absolute, absolute),
            ("in the tree, PWD left from elsewhere", "release/1.0.0.0", None),
            ("in the tree, no PWD", "release/1.0.0.0", None),
            ("in the tree, PWD not absolute", "release/1.0.0.0", None),
            ("in the tree, PWD a link to it", "release/1.0.0.0", "release/1.0.0.0"),
        ]
        link = work / "link to the tree"
        link.symlink_to(tree)
        starts = {"in the tree": {},
                  "make -C from elsewhere": dict(cwd=elsewhere, arguments=["-C", str(tree)]),
                  "in the tree, PWD left from elsewhere": dict(pwd=elsewhere),
                  "in the tree, no PWD": dict(pwd=False),
                  "in the tree, PWD not absolute": dict(pwd="."),
                  "in the tree, PWD a link to it": dict(pwd=link)}
        for how, given, expected in cases:
            with self.subTest(started=how, RELEASE=given):
                (tree / "records").unlink(missing_ok=True)
                options = dict(starts[how])
                arguments = options.pop("arguments", [])
                started = make(*arguments, "verify", f"RELEASE={given}", tree=tree, **options)
                if expected is None:
                    self.assertIsNone(refused(RELATIVE_REFUSAL + " (make -C?): give the release folder as an "
                                              "absolute path")(started, given), started)
                else:
                    self.assertIsNone(argument("release.py", "--release=")(started, expected), started)
                    self.assertEqual([start["folder"] for start in started.of("release.py")], [str(tree)])

    def test_no_release_folder_given(self):
        for arguments, env in (([], {}), (["RELEASE="], {}), ([], {"RELEASE": ""})):
            with self.subTest(arguments=arguments, env=env):
                started = make("verify", *arguments, env=env)
                self.assertIsNone(refused("make verify needs RELEASE=<release folder>")(started, ""), started)


class VersionCheckTest(unittest.TestCase):
    def test_the_whole_value_and_a_safe_refusal(self):
        rule = "VERSION must be four numbers from 0 to 65535 separated by dots, not "
        cases = {
            "": None, "1.0.0.0": None, "65535.65535.65535.65535": None, "0.10.200.3000": None,
            "1.0.0.0\n": "'1.0.0.0\\x0a'",
            "1.0.0.0\n2.0.0.0": "'1.0.0.0\\x0a2.0.0.0'",
            "\n1.0.0.0": "'\\x0a1.0.0.0'",
            "1.0.0.0\r": "'1.0.0.0\\x0d'",
            "1.0.0.0\n/../../../elsewhere": "'1.0.0.0\\x0a/../../../elsewhere'",
            "\x1b[2K1.0.0.0": "'\\x1b[2K1.0.0.0'",
            "1.0.0.0\x7f\x9b": "'1.0.0.0\\x7f\\xc2\\x9b'",
            "\u0661.0.0.0": "'\\xd9\\xa1.0.0.0'",
            "1.0.0.0\u202e": "'1.0.0.0\\xe2\\x80\\xae'",
            **{value: f"'{value}'" for value in ("65536.0.0.0", "1.2.3", "1.2.3.4.5", "a.b.c.d", "01.2.3.4", "1..3.4",
                                                  ".2.3.4", "1.2.3.", "1.2.3.-4", "1.2.3.4 ", "1.2.3.4'; touch x; '")},
            "x" * 300: "'" + "x" * 200 + "...'",
        }
        for value, shown in cases.items():
            with self.subTest(value=value):
                result = run([ROOT / "tools" / "check-version", value])
                if shown is None:
                    self.assertEqual((result.code, result.stderr), (0, ""))
                else:
                    self.assertEqual((result.code, result.stderr), (1, rule + shown + "\n"))
        self.assertEqual(run([ROOT / "tools" / "check-version", os.fsdecode(b"1.0.0.0\xff")]).stderr,
                         rule + "'1.0.0.0\\xff'\n")

    def test_make_dist_refuses_a_version_of_two_lines_before_it_builds_or_removes(self):
        base = work / "two lines"
        tree = copy_tracked_files(base / "tree")
        victim = base / "victim"
        victim.mkdir()
        (victim / "kept").write_text("kept\n")
        result = run(["make", "--no-print-directory", "dist", "VERSION=1.0.0.0\n/../../../victim"], cwd=tree,
                     env=dict(environment(), PWD=str(tree)))
        self.assertNotEqual(result.code, 0)
        self.assertEqual(len(result.error_lines), 1, result)
        self.assertIn("'1.0.0.0\\x0a/../../../victim'", result.stderr)
        self.assertEqual((victim / "kept").read_text(), "kept\n")
        self.assertEqual([name for name in ("build", "dist", "release") if (tree / name).exists()], [])


if __name__ == "__main__":
    unittest.main()
