"""Runs the test suites, several at a time, and ends with one line, "N passed, M failed, K skipped",
over all of them. Each suite is a process of its own with its own log under build/check/; a suite
that ran no test, or skipped every one, fails. The suites are declared here, once: tools/mutate.py
runs the same declarations against its faults.

  check.py --all               what make check runs: the host tests, a short run of every fuzz
                               target, then for each toolchain the image tests, the Wine suite
                               and the conformance program, the conformance program's own
                               test against faulty launchers, the release tests, the
                               benchmark's statistics and the tests of tests/harness.py
  check.py --inner-loop        what make test runs: the suites that need neither Wine nor a
                               Windows image (the host tests, the fuzz runs, the release logic,
                               the benchmark's statistics, the tests of tests/harness.py)
  check.py --toolchain NAME    the image tests, the Wine suite and the conformance program of one
                               toolchain's image (the test presets); the Wine suite's own programs
                               and the conformance program come from build/gcc
  check.py --proof             what make proof runs: the long Wine runs on the GNU image (thousands
                               of tails against the reference, rounds of load and faults, the
                               conformance program under every Windows version the manifest declares)
"""

import argparse
import json
import os
import re
import subprocess
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from tests.harness import PYTHON, last_summary, suite_environment, summary_line
from tools.wine_prefix import WINE_PREFIXES_AT_ONCE, wine_slot

ROOT = Path(__file__).resolve().parent.parent
TOOLCHAINS = ("gcc", "clang", "clang-cl")
SUITE_TIMEOUT = 1200  # seconds
FUZZ_CHECK_SECONDS = 2  # per target, all at once: a smoke run (make fuzz runs FUZZ_SECONDS)
# A suite's rough time on 15 cores, for one that declares none: it is then started early, run late
# by tools/mutate.py.
UNKNOWN_SECONDS = 120


class Suite:
    """One suite, declared here for tests/check.py and tools/mutate.py: a process of its own,
    started in a tree (this one, or a copy of it), whose last line is the summary line.

    image:     (toolchain, build folder) of the image it tests; its environment
               (tests/harness.py's suite_environment) follows the tree it runs in
    runs_wine: it holds one Wine slot throughout (a suite that takes slots itself only while it
               runs Wine is not runs_wine)
    kind:      what tools/mutate.py --suite calls it
    builds:    the builds it reads (tools/mutate.py brings them up to date before it runs)
    seconds:   about how long it takes on 15 cores: make check starts the longest first,
               tools/mutate.py runs the cheapest first"""

    def __init__(self, name, command, env=None, runs_wine=False, image=None, kind=None, builds=(),
                 seconds=UNKNOWN_SECONDS):
        self.name, self.command, self.env, self.runs_wine = name, command, env or {}, runs_wine
        self.image, self.kind, self.builds, self.seconds = image, kind or name, tuple(builds), seconds

    def environment(self, tree):
        image = suite_environment(tree, *self.image) if self.image else {}
        return dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **image, **self.env)

    def run(self, log, tree=ROOT, timeout=SUITE_TIMEOUT):
        """Runs the suite in tree to its end, its output to the file log; returns (its output,
        whether it timed out)."""
        log.parent.mkdir(parents=True, exist_ok=True)
        timed_out = False
        with open(log, "wb") as output:
            try:
                subprocess.run(self.command, cwd=tree, env=self.environment(tree), stdin=subprocess.DEVNULL,
                               stdout=output, stderr=subprocess.STDOUT, timeout=timeout, check=False)
            except subprocess.TimeoutExpired:
                timed_out = True
        if timed_out:
            with open(log, "ab") as output:
                output.write(f"\n{self.name}: timed out after {timeout} s\n".encode())
        return log.read_text(errors="replace"), timed_out


def check_log(suite):
    return ROOT / "build" / "check" / (re.sub(r"[^\w.-]+", "-", suite.name) + ".log")


def counted(suite, text):
    """(passed, failed, skipped, log text) of a suite's run for make check: a suite that wrote no
    summary, ran no test or skipped every one fails."""
    summary = last_summary(text)
    if not summary:
        return 0, 1, 0, text + f"\n{suite.name}: no summary (the suite crashed)\n"
    if not summary.passed and not summary.failed:
        why = f"skipped all of its {summary.skipped} tests" if summary.skipped else "ran no test"
        return 0, 1, summary.skipped, text + f"\n{suite.name}: FAILED: it {why}\n"
    return summary.passed, summary.failed, summary.skipped, text


def run_for_check(suite):
    return counted(suite, suite.run(check_log(suite))[0])


def python_suite(name, folder, pattern="test*.py", runs_wine=False, image=None, builds=("gcc-tests",),
                 seconds=UNKNOWN_SECONDS, **env):
    """The tests of one folder under tests/ (the files matching pattern), run by --run-folder."""
    return Suite(name, [PYTHON, "-m", "tests.check", "--run-folder", f"tests/{folder}", "--name", name,
                        "--pattern", pattern], env, runs_wine, image, folder, builds, seconds)


def image_builds(build):
    """The builds a suite of an image reads: the image's own and the GNU build of the Windows test
    programs and the conformance program."""
    return dict(gcc=("gcc-tests",)).get(build, (build, "gcc-tests"))


def conformance_suite(name, toolchain, build, seconds, **env):
    """The conformance program under Wine against one image (tests/conformance/run_under_wine.py)."""
    return Suite(name, [PYTHON, "-m", "tests.conformance.run_under_wine", "--name", name], env, True,
                 (toolchain, build), "conformance", image_builds(build), seconds)


def conformance_self_test_suite():
    """The conformance program against launchers with one fault each, built from copies of the
    tree (tests/conformance/faulty_launchers.py): it must fail each. It takes Wine slots itself,
    each only while its runs need one."""
    name = "conformance self-test"
    return Suite(name, [PYTHON, "-m", "tests.conformance.faulty_launchers", "--name", name], image=("gcc", "gcc"),
                 builds=("gcc-tests",), seconds=105)


# Rough times on 15 cores of each toolchain's image tests, Wine suite and conformance program.
IMAGE_SECONDS = {"gcc": (13, 35, 31), "clang": (35, 32, 30), "clang-cl": (19, 35, 29)}


def image_suites(toolchain):
    image, builds = (toolchain, toolchain), image_builds(toolchain)
    image_seconds, wine_seconds, conformance_seconds = IMAGE_SECONDS[toolchain]
    return [python_suite(f"image tests, {toolchain}", "image", image=image, builds=builds, seconds=image_seconds),
            python_suite(f"Wine suite, {toolchain}", "wine", runs_wine=True, image=image, builds=builds,
                         seconds=wine_seconds),
            conformance_suite(f"conformance, {toolchain}", *image, conformance_seconds)]


def unoptimised_suite():
    """The conformance program on the unoptimised GNU image, whose code calls the image's own
    memcpy instead of inlining its copies: every launch of its checks runs them. What the image
    calls is the same as the GNU image's but for those copies, and it is not shipped, so it has
    no Wine suite and no image tests."""
    return conformance_suite("conformance, gcc-unoptimised", "gcc", "gcc-unoptimised", 62)


# The Windows versions of the manifest's supportedOS entries, as winecfg names them.
SUPPORTED_OS = {"e2011457-1546-43c5-a5fe-008deee3d3f0": "vista", "35138b9a-5d96-4fbd-8e2d-a2440225f93a": "win7",
                "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38": "win8", "1f676c76-80e1-4239-95bb-83d0f6d0da78": "win81",
                "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a": "win10"}


def manifest_windows_versions():
    manifest = (ROOT / "res" / "launcher.manifest.in").read_text()
    return [SUPPORTED_OS[guid.lower()] for guid in re.findall(r'supportedOS Id="\{([^}]+)\}"', manifest)]


def wine_run_suites(proof=False):
    """The Wine runs of the GNU image beyond its Wine suite: the tail against the reference
    program, load and faults, short for make check, long for make proof; make proof runs the
    conformance program under every Windows version the manifest declares too (the launcher asks
    for no version and takes no path of its own on any: make check runs it under Wine's default)."""
    image = ("gcc", "gcc")
    env = dict(TAIL_LINES="6000", LOAD_ROUNDS="10", FAULT_ROUNDS="10") if proof else {}
    versions = manifest_windows_versions() if proof else []
    kind = "proof" if proof else "gcc"
    runs = [("tails", 30), ("load", 56), ("faults", 42)]
    return [python_suite(f"Wine {run}, {kind}", "wine", f"{run}_test.py", runs_wine=True, image=image,
                         seconds=seconds, **env) for run, seconds in runs] + [
            conformance_suite(f"conformance, gcc, {version}", *image, 58, PREFIX_WINDOWS_VERSION=version, **env)
            for version in versions]


def host_suite():
    return Suite("host tests", [PYTHON, "-m", "tests.check", "--run-gtest", "build/host/tests/host/host_tests"],
                 kind="host", builds=("host",), seconds=1)


def fuzz_suite():
    return Suite("fuzz", [PYTHON, "-m", "tests.fuzz.run_fuzz", "--seconds", str(FUZZ_CHECK_SECONDS)],
                 builds=("fuzz",), seconds=7)


def check_suites(toolchains=TOOLCHAINS, every=True):
    """The suites of make check (every), or the image tests, the Wine suite and the conformance
    program of the given toolchains alone."""
    suites = []
    if every:
        # The release tests first, one suite per module so that they run side by side (every module
        # of tests/release has one), the longest first; the two that start a signed image under Wine
        # take a Wine slot only around those runs, so on two cores they run beside the Wine suites.
        # (Their rough time is UNKNOWN_SECONDS: run_suites, whose sort keeps this order among equals,
        # starts them before every other suite.)
        longest = ["signing", "signature_header", "package", "verify", "interrupts"]
        modules = sorted((path.stem[len("test_"):] for path in (ROOT / "tests" / "release").glob("test_*.py")),
                         key=lambda module: (longest.index(module) if module in longest else len(longest), module))
        suites += [python_suite(f"release: {module.replace('_', ' ')}", "release", f"test_{module}.py")
                   for module in modules]
        suites += [host_suite(), fuzz_suite()]
    for toolchain in toolchains:
        suites += image_suites(toolchain)
    if every:
        suites.append(unoptimised_suite())
        suites += wine_run_suites()
        suites.append(conformance_self_test_suite())
        suites.append(python_suite("bench statistics", "bench", builds=(), seconds=2))
        suites.append(python_suite("release logic", "librelease", builds=(), seconds=8))
        # The workflow, and its release job's script run here; the driver's run of its layout takes a
        # Wine slot of its own.
        suites.append(python_suite("CI", "ci", seconds=100))
        suites.append(python_suite("harness tests", "tooling", builds=(), seconds=7))
    return suites


def inner_loop_suites():
    """make test: the suites that need no Wine and no Windows image, a few seconds each."""
    return [suite for suite in check_suites() if not suite.runs_wine and suite.kind in
            ("host", "fuzz", "librelease", "bench", "tooling")]


def run_gtest(binary):
    report = Path(binary).with_suffix(".json")
    report.unlink(missing_ok=True)
    subprocess.run([binary, f"--gtest_output=json:{report}", "--gtest_brief=1"], stdin=subprocess.DEVNULL,
                   timeout=600, check=False)
    if not report.exists():
        # A sanitizer's abort, or any other end before the report: a failure of the test running.
        print("FAIL host tests: the test binary ended before its report (it crashed)")
        print(summary_line(0, 1, name="host tests"))
        return 0
    results = json.loads(report.read_text())
    failed = results["failures"] + results.get("errors", 0)
    print(summary_line(results["tests"] - failed, failed, name="host tests"))
    return 0


def missing_program(error):
    """The program a test tried to start and this system lacks (the FileNotFoundError of
    subprocess starting it), else None."""
    kind, value, trace = error
    if not issubclass(kind, FileNotFoundError) or not value.filename:
        return None
    while trace.tb_next:
        trace = trace.tb_next
    # Raised in subprocess itself: by _execute_child, or by _posix_spawn (Python 3.13, for a path).
    return value.filename if trace.tb_frame.f_code.co_filename == subprocess.__file__ else None


class MissingProgramNamed(unittest.TextTestResult):
    """A test that starts a program this system lacks fails naming it, not with a bare
    FileNotFoundError from deep in subprocess."""

    def addError(self, test, err):
        program = missing_program(err)
        if program is None:
            return super().addError(test, err)
        message = f"the program {program} is not installed (make check installs the packages the tests use)"
        return super().addFailure(test, (AssertionError, AssertionError(message), None))


def run_folder(folder, name, pattern):
    # A folder of this tree is a package of its own: its modules import each other as
    # tests.<folder>.<module>, from the root. Another folder (a test's fixture) is its own top.
    folder = Path(folder).resolve()
    top = ROOT if folder.is_relative_to(ROOT) else folder
    suite = unittest.defaultTestLoader.discover(str(folder), pattern=pattern, top_level_dir=str(top))
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout, resultclass=MissingProgramNamed).run(suite)
    not_passed = result.failures + result.errors + result.skipped + [(test, "") for test in result.unexpectedSuccesses]
    failed = len(not_passed) - len(result.skipped)
    # A test with several failing subtests is one test that did not pass; a class fixture that
    # failed is no test that ran.
    tests_not_passed = {id(getattr(test, "test_case", test)) for test, _ in not_passed
                        if isinstance(test, unittest.TestCase)}
    passed = result.testsRun - len(tests_not_passed)
    sys.stdout.flush()
    print(summary_line(passed, failed, len(result.skipped), name))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--all", action="store_true")
    parser.add_argument("--inner-loop", action="store_true")
    parser.add_argument("--toolchain", action="append", choices=TOOLCHAINS, default=[])
    parser.add_argument("--run-folder")
    parser.add_argument("--run-gtest")
    parser.add_argument("--name")
    parser.add_argument("--pattern", default="test*.py")
    parser.add_argument("--proof", action="store_true")
    options = parser.parse_args()
    if options.run_folder:
        return run_folder(options.run_folder, options.name, options.pattern)
    if options.run_gtest:
        return run_gtest(options.run_gtest)

    if options.inner_loop:
        suites = inner_loop_suites()
    else:
        suites = check_suites(TOOLCHAINS if options.all else options.toolchain, every=options.all)
    if options.proof:
        suites += wine_run_suites(proof=True)
    return report(suites, run_suites(suites))


def run_suites(suites, run=run_for_check, wine_threads=WINE_PREFIXES_AT_ONCE,
               threads=max(2, len(os.sched_getaffinity(0)))):
    """The results of run(suite) for the suites, in their order; the longest start first. The
    suites that run Wine throughout wait for their slot in threads of their own, so that a suite
    waiting for a slot holds none of the threads the other suites run in."""
    def holding_slot(suite):
        with wine_slot():
            return run(suite)

    with ThreadPoolExecutor(wine_threads) as wine_pool, ThreadPoolExecutor(threads) as pool:
        futures = {id(suite): wine_pool.submit(holding_slot, suite) if suite.runs_wine else pool.submit(run, suite)
                   for suite in sorted(suites, key=lambda suite: -suite.seconds)}
        return [futures[id(suite)].result() for suite in suites]


def report(suites, results):
    """Prints each failed suite's log, a line for each suite and the line over all of them;
    returns the exit code."""
    passed = failed = skipped = 0
    for suite, (suite_passed, suite_failed, suite_skipped, text) in zip(suites, results):
        if suite_failed:
            sys.stdout.write(text)
        print(summary_line(suite_passed, suite_failed, suite_skipped, suite.name))
        passed += suite_passed
        failed += suite_failed
        skipped += suite_skipped
    print(summary_line(passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
