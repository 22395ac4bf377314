"""The conformance program's own test: it runs under Wine against launchers that each carry one
fault of tools/mutate.py's table, one for each kind of check, and must fail each run, naming the
check that sees that fault; each run makes the checks of that check's group alone (the program's
--only). The faulty images are built in a few temporary copies of the tree, one after another in
each (the gcc preset's launcher target); the runs share Wine prefixes, one prefix for each Wine slot
they hold (tools/wine_prefix.py), so they run in parallel only as far as the slots allow. Ends with
"NAME: N passed, M failed, 0 skipped".

  faulty_launchers.py --name NAME [--only FAULT ...]
  environment: WINDOWS_BUILD   the GNU build holding the conformance program under test
"""

import argparse
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import FIRST_COMPLETED, Future, wait
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
from tests.conformance.run_under_wine import PROGRAM_NAME, run_program
from tests.harness import copy_tracked_files, parse_summary, summary_line
from tests.wine.wine import WINDOWS_BUILD, WinePrefix
from tools.mutate import FAULTS, put_fault
from tools.wine_prefix import WINE_PREFIXES_AT_ONCE, wine_slot

BUILD_TIMEOUT = 300  # seconds for the configure or the build of one faulty image

# (the fault in tools/mutate.py's table, the group of checks that sees it (the conformance program's
# --only), the check that must fail: the start of its name and a part of its reason)
CASES = [
    ("handles inherited", "running", "an inheritable handle of the caller is not inherited by the client",
     "expected the handle"),
    ("client started with a show state", "running", "a show state asked of the launcher does not reach the client",
     "expected flags 0, show 0"),
    ("tail rule: quotes do not toggle", "command-lines", "command line: quoted name with blanks",
     "the client's command line"),
    ("long line not refused", "long-tails", "a tail of ", "with no CreateProcessW call"),
    ("client found by the system's search", "running", "the client's creation: ",
     "as the application name, got NULL"),
    ("DPI awareness not asked for", "running", "DPI awareness asked for at run time: ", "got 0 call(s)"),
    ("process handle left open", "running", "no handle of the client's process or thread left open",
     "expected none, got 1"),
    ("current-directory message", "failures", "a folder that cannot be made current: ", "expected MessageBoxA's text"),
    ("client missing ends with 0", "failures", "client missing: ", "expected exit 1 after one box, got exit 0"),
    ("box without the error icon", "failures", "client missing: ", "expected MessageBoxA's style"),
    ("box caption", "failures", "client missing: ", "expected MessageBoxA's caption"),
    ("create-process message", "failures", "a folder at the client path: ", "expected MessageBoxA's text"),
    ("link timestamp", "image", "image: no link timestamp", "expected TimeDateStamp 0"),
    ("compiler identification strings", "image", "image: no compiler identification strings",
     "expected none, got \"GCC: (\""),
]


def build_faulty_images(faults, work):
    """{fault name: Future of the path of the launcher built with that fault in}, and the threads
    that build them. Each of a few builders has a copy of the tree, configured once, and builds its
    share of the faults there one after another: the fault put in, the launcher target built (make
    rebuilds what the fault touched), the image copied out, the file given back its text."""
    images = {fault[0]: Future() for fault in faults}
    pending = queue.Queue()
    for index, fault in enumerate(faults):
        pending.put((index, fault))

    def builder(tree):
        configured = False
        while True:
            try:
                index, fault = pending.get_nowait()
            except queue.Empty:
                return
            try:
                if not configured:
                    copy_tracked_files(tree)
                    build_step(["cmake", "--preset", "gcc", "-DLAUNCHER_WARNINGS_AS_ERRORS=OFF"], tree)
                    configured = True
                images[fault[0]].set_result(build_with_fault(fault, tree, work / f"fault-{index}"))
            except Exception as error:  # noqa: BLE001 (a build that failed is its case's failure)
                images[fault[0]].set_exception(error)

    builders = [threading.Thread(target=builder, args=(work / f"tree-{number}",))
                for number in range(max(1, min(len(os.sched_getaffinity(0)), len(faults))))]
    for thread in builders:
        thread.start()
    return images, builders


def build_with_fault(fault, tree, folder):
    """The launcher built in tree with the fault in, copied to folder; tree's file is given back
    its text, also when the build fails."""
    original = put_fault(tree, fault)
    if original is None:
        raise RuntimeError(f"the fault's text does not occur exactly once in {fault[1]}")
    try:
        build_step(["cmake", "--build", "--preset", "gcc", "--target", "launcher"], tree)
    finally:
        (tree / fault[1]).write_text(original)
    folder.mkdir()
    return Path(shutil.copy2(tree / "build" / "gcc" / "Zorvane Launcher.exe", folder))


def build_step(command, tree):
    """Runs one configure or build command in tree, logged in its build.log; raises with the end
    of that log when it fails."""
    log = tree / "build.log"
    env = {name: value for name, value in os.environ.items() if not name.startswith(("MAKE", "MFLAGS"))}
    with open(log, "ab") as output:
        code = subprocess.run(command, cwd=tree, env=env, stdin=subprocess.DEVNULL, stdout=output,
                              stderr=subprocess.STDOUT, timeout=BUILD_TIMEOUT, check=False).returncode
    if code != 0:
        raise RuntimeError(f"{' '.join(command)} failed with {code}: {log.read_text(errors='replace')[-1500:]}")


def verdict(lines, exit_code, check, reason):
    """(the line that fails the expected check for the expected reason, None) when the run shows
    it, else (None, what went wrong)."""
    summary = parse_summary(lines[-1]) if lines else None
    if not summary:
        return None, f"expected the conformance program to finish, got {lines[-1] if lines else 'no output'!r}"
    if exit_code != 1:
        return None, f"expected exit 1, got {exit_code} after {lines[-1]!r}"
    found = next((line for line in lines if line.startswith(f"FAIL {check}") and reason in line), None)
    if found:
        return found, None
    failures = [line for line in lines if line.startswith("FAIL ")] or [lines[-1]]
    return None, f"expected a line \"FAIL {check}...\" with \"{reason}\", got: " + " | ".join(failures)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--only", action="append", help="run only the faults whose name contains this")
    options = parser.parse_args()
    faults = {fault[0]: fault for fault in FAULTS}
    cases = [case for case in CASES if not options.only or any(part in case[0] for part in options.only)]
    missing = [case[0] for case in cases if case[0] not in faults]
    if missing:
        print(f"FAIL not in tools/mutate.py's table: {', '.join(missing)}")
        print(summary_line(0, len(missing), name=options.name))
        return 1

    program = WINDOWS_BUILD / PROGRAM_NAME
    work = Path(tempfile.mkdtemp(prefix="zorvane-faulty-launchers-",
                                 dir=ROOT / "build" if (ROOT / "build").is_dir() else None))
    outcomes = {}
    lock = threading.Lock()

    def report(name, problem, line=None):
        with lock:
            outcomes[name] = problem
            print(f"FAIL {name}: {problem}" if problem else f"ok {name}: {line}", flush=True)

    images, builders = build_faulty_images([faults[case[0]] for case in cases], work)
    try:
        pending = queue.Queue()
        for case in cases:
            pending.put(case)

        def run_cases():
            """Takes a slot and a prefix, and runs cases in it until none is left."""
            with wine_slot():
                prefix = WinePrefix(WINDOWS_BUILD)
                try:
                    while True:
                        try:
                            name, group, check, reason = pending.get_nowait()
                        except queue.Empty:
                            return
                        try:
                            image = images[name].result()
                        except Exception as error:  # noqa: BLE001 (a build that failed is this case's failure)
                            report(name, f"the faulty image did not build: {error}")
                            continue
                        # The group of checks that sees the fault alone: a whole run takes Wine ten seconds and more.
                        exit_code, lines, _, wine_output = run_program(prefix, program, image, "--only", group)
                        found, problem = verdict(lines, exit_code, check, reason)
                        if problem and not lines:
                            problem += f"; Wine's output: {wine_output}"
                        report(name, problem, found)
                finally:
                    prefix.close()

        # No Wine slot is held while no image is there to run yet.
        wait(images.values(), return_when=FIRST_COMPLETED)
        runners = [threading.Thread(target=run_cases) for _ in range(min(WINE_PREFIXES_AT_ONCE, len(cases)))]
        for runner in runners:
            runner.start()
        for runner in runners:
            runner.join()
    finally:
        for builder in builders:
            builder.join()
        shutil.rmtree(work, ignore_errors=True)

    for name, *_ in cases:
        if name not in outcomes:
            report(name, "never run (its prefix could not be made)")
    failed = sum(1 for problem in outcomes.values() if problem)
    print(summary_line(len(outcomes) - failed, failed, name=options.name))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
