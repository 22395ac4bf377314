"""Puts small faults into a copy of the tree, one at a time, and runs the suites of make check
(tests/check.py declares them) against each, the cheapest first, stopping at the first that
catches it. A fault meets first the suites it names; then, in a file no build reads (Python,
the workflow), the suites without Wine, those that read no build first; in a file a build may
read, the suites that read builds. Before a suite runs, the builds it reads are brought up to
date.

A suite catches a fault only by reporting a failed test: its summary line has failed > 0 and one
of its failures is about the code, not Wine's internal error 1359, a Wine prefix that could not be
made, or a program that did not finish. A run that timed out, wrote no summary, ran no test, or
failed only on such things shows nothing: it is run again once, and if it shows nothing again
the fault is inconclusive unless a later suite catches it. A suite that catches a fault is run
once on the unchanged tree too (once per suite for the whole run): if it fails there, its
failures show nothing. A fault whose build breaks counts as missed. One fault per core runs at a
time, each in its own copy of the working tree (its own builds and Wine prefixes; the Wine slots
are this tree's). Ends with "N caught, M missed, K inconclusive".

  python3 -m tools.mutate [--jobs N] [--only NAME ...] [--suite KIND or NAME ...]

--suite runs only the suites of that kind (host, fuzz, image, wine, conformance, release,
librelease, ci, bench, tooling, conformance self-test) or that name ("conformance, clang"), to see
what each catches on its own.
"""

import argparse
import contextlib
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STEP_TIMEOUT = 900  # seconds for one build or one suite

from tests.check import check_suites
from tests.harness import copy_tracked_files, last_summary
from tests.wine.wine import INTERNAL_ERROR
from tools.wine_prefix import WINE_SLOTS, wine_slot

CLIENT_LAUNCH = "src/launcher/client_launch.cpp"
STARTUP = "src/launcher/startup.cpp"
REPORTER = "src/launcher/error_reporter.cpp"
PATHS = "src/launcher/launcher_paths.cpp"
TAIL_RULE = "src/runtime/command_line.cpp"
MEMORY = "src/runtime/memory.cpp"
STACK_PROBE = "src/runtime/stack_probe.S"
SETTINGS = "res/image-settings.cmake"

# (name, file, exact text that occurs once, its faulty replacement[, the kinds or names of the
# suites that can see it, run before the others])
FAULTS = [
    ("formatter writes one byte past its buffer", REPORTER,
     "FormatText(text, MESSAGE_BUFFER_SIZE - 1, format, arguments);",
     "FormatText(text, MESSAGE_BUFFER_SIZE + 1, format, arguments);"),
    ("formatter bound off by one", REPORTER, "if (length + 1 < capacity)", "if (length < capacity)"),
    ("formatter pads one short", REPORTER, "for (size_t pad = count; pad < width; ++pad)",
     "for (size_t pad = count + 1; pad < width; ++pad)"),
    ("formatter writes lower-case hexadecimal", REPORTER, '"0123456789ABCDEF"', '"0123456789abcdef"'),
    ("formatter drops %%", REPORTER, "writer.Put('%');\n            continue;", "continue;"),
    ("own-path message", STARTUP, '"GetModuleFileNameW() error with %lu.\\n"', '"GetModuleFileNameW() error with %lu\\n"'),
    ("current-directory message", STARTUP, '"SetCurrentDirectoryW() error with %lu.\\n"',
     '"SetCurrentDirectoryW() error %lu.\\n"'),
    ("not-found message with a Latin c", STARTUP, '"Zorvane \\xF1" "lient not found.\\n"', '"Zorvane client not found.\\n"'),
    ("create-process message", CLIENT_LAUNCH, '"Create process failed, error = 0x%08X\\n"',
     '"Create process failed, error = 0x%8X\\n"'),
    ("box caption", REPORTER, '"Error", MB_OK | MB_ICONERROR', '"error", MB_OK | MB_ICONERROR'),
    ("box without the error icon", REPORTER, "MB_OK | MB_ICONERROR", "MB_OK"),
    ("client missing ends with 0", STARTUP, '"lient not found.\\n");\n        return 1;',
     '"lient not found.\\n");\n        return 0;'),
    ("DPI awareness not asked for", STARTUP, "reinterpret_cast<SetProcessDpiAwareFunction>(setProcessDpiAware)();", ";"),
    ("own path read with a smaller capacity", STARTUP, "modulePath, MODULE_PATH_CAPACITY);",
     "modulePath, MODULE_PATH_CAPACITY - 1);"),
    ("cut-short own path accepted", STARTUP, "length >= MODULE_PATH_CAPACITY", "length > MODULE_PATH_CAPACITY"),
    ("cut ignores slashes", PATHS, "path[at] == u'\\\\' || path[at] == u'/'", "path[at] == u'\\\\'"),
    ("cut reads before a separator at the first position", PATHS, "at > 0 && path[at - 1] == u':'",
     "path[at - 1] == u':'"),
    ("cut leaves a bare drive", PATHS, "path[leavesBareDrive ? at + 1 : at] = u'\\0';", "path[at] = u'\\0';"),
    ("tail rule: quotes do not toggle", TAIL_RULE, "quoted = !quoted;", "quoted = false;"),
    ("tail rule: only blanks end the name", TAIL_RULE, "(quoted || *commandLine > u' ')",
     "(quoted || *commandLine != u' ')"),
    ("tail rule: tabs after the name kept", TAIL_RULE, "while (*commandLine && *commandLine <= u' ')",
     "while (*commandLine == u' ')"),
    ("no blank before the tail", CLIENT_LAUNCH, "        *end++ = u' ';\n        end = AppendText(end, tail, tailLength);",
     "        end = AppendText(end, tail, tailLength);"),
    ("application-name bound off by one", CLIENT_LAUNCH, "directoryLength >= MODULE_PATH_CAPACITY",
     "directoryLength > MODULE_PATH_CAPACITY"),
    ("long-line bound off by one", CLIENT_LAUNCH, "CLIENT_COMMAND_LINE_LIMIT = 32766;", "CLIENT_COMMAND_LINE_LIMIT = 32767;"),
    ("long line not refused", CLIENT_LAUNCH, "if (ClientCommandLineLength(tailLength) > CLIENT_COMMAND_LINE_LIMIT) {",
     "if (false) {"),
    ("client found by the system's search", CLIENT_LAUNCH, "CreateProcessW(applicationName, commandLine,",
     "CreateProcessW(nullptr, commandLine,"),
    ("process security attributes given", CLIENT_LAUNCH, "CreateProcessW(applicationName, commandLine, nullptr, nullptr,",
     "CreateProcessW(applicationName, commandLine, &processInformation, nullptr,"),
    ("thread security attributes given", CLIENT_LAUNCH, "CreateProcessW(applicationName, commandLine, nullptr, nullptr,",
     "CreateProcessW(applicationName, commandLine, nullptr, &processInformation,"),
    ("environment block given", CLIENT_LAUNCH, "FALSE, 0, nullptr,\n", "FALSE, 0, commandLine,\n"),
    ("handles inherited", CLIENT_LAUNCH, "nullptr, nullptr, FALSE, 0, nullptr,", "nullptr, nullptr, 1, 0, nullptr,"),
    ("client in a new console", CLIENT_LAUNCH, "nullptr, nullptr, FALSE, 0, nullptr,",
     "nullptr, nullptr, FALSE, 0x10, nullptr,"),
    ("client started in the caller's folder", CLIENT_LAUNCH, "\n                                  launcherDirectory, &startupInfo,",
     "\n                                  nullptr, &startupInfo,"),
    ("startup information without its size", CLIENT_LAUNCH, "startupInfo.cb = sizeof(startupInfo);", ""),
    ("client started with a show state", CLIENT_LAUNCH, "startupInfo.cb = sizeof(startupInfo);",
     "startupInfo.cb = sizeof(startupInfo);\n    startupInfo.dwFlags = 1;\n    startupInfo.wShowWindow = 7;"),
    ("process handle left open", CLIENT_LAUNCH, "        CloseHandle(processInformation.hProcess);\n", ""),
    ("thread handle left open", CLIENT_LAUNCH, "        CloseHandle(processInformation.hThread);\n", ""),
    ("command line never released", CLIENT_LAUNCH, "    ReleaseClientCommandLine(commandLine);\n    return created;",
     "    return created;"),
    ("memset stores another value", MEMORY, ': "a"(value) : "memory");', ': "a"(value + 1) : "memory");'),
    ("memcpy copies one byte short", MEMORY, '    __asm__ volatile("rep movsb"', '    count -= count > 0;\n    __asm__ volatile("rep movsb"'),
    ("stack probe skips the pages of a large frame", STACK_PROBE, "    subq $0x1000, %rcx\n    orq $0, (%rcx)\n",
     "    subq $0x1000, %rcx\n"),
    ("stack probe clobbers rcx", STACK_PROBE, "    popq %rax\n    popq %rcx\n", "    popq %rax\n    addq $8, %rsp\n"),
    ("stack probe moves rsp", STACK_PROBE, "    ret\n", "    ret $8\n"),
    ("compiler identification strings", SETTINGS, "-mcmodel=small -fno-ident", "-mcmodel=small"),
    ("pointers that need relocations", SETTINGS, "-mcmodel=small -fno-ident", "-fno-ident"),
    ("stack committed two pages", SETTINGS, "--stack -Xlinker 0x100000,0x1000", "--stack -Xlinker 0x100000,0x2000"),
    ("image for an older Windows", SETTINGS, "-Wl,--major-subsystem-version,6", "-Wl,--major-subsystem-version,5"),
    ("link timestamp", SETTINGS, "            -Wl,--no-insert-timestamp\n", ""),
    # The release folder's reading and parsing.
    ("a folder of exactly the most entries refused for their count", "tools/librelease/published.py",
     "if len(names) > MOST_ENTRIES:", "if len(names) >= MOST_ENTRIES:"),
    ("a file that grew after its size was taken read short", "tools/librelease/published.py",
     "chunks, left = [], limit + 1", "chunks, left = [], limit"),
    ("a detached signature read to the zip's size limit", "tools/librelease/published.py",
     "return SIZE_LIMITS.get(name) or SIZE_LIMITS.get(os.path.splitext(name)[1]) or DEFAULT_SIZE_LIMIT",
     "return SIZE_LIMITS.get(name) or DEFAULT_SIZE_LIMIT"),
    ("a tool's version keeps the comma of its line", "tools/librelease/buildinfo.py",
     'return word.rstrip(",;:") if word else "unknown"', 'return word if word else "unknown"'),
    ("a program's package not found by its old path under merged /usr", "tools/librelease/buildinfo.py",
     "candidates.append(candidate[4:])", "candidates.append(candidate[5:])"),
    # Quoting of text from outside.
    ("DEL printed raw", "tools/librelease/quoting.py", "if code < 0x20 or code == 0x7F:", "if code < 0x20:"),
    ("text cut one character early", "tools/librelease/quoting.py",
     "if limit is not None and length + len(piece) > limit:", "if limit is not None and length + len(piece) >= limit:"),
    ("a single quote left unescaped", "tools/librelease/quoting.py", "if character in \"\\\\'\":",
     "if character == \"\\\\\":"),
    # verify's verdicts.
    ("a tool only the rebuild uses is not reported", "tools/librelease/verify.py",
     "names = sorted({tool.name for tool in published.tools} | {tool.name for tool in rebuilt.tools})",
     "names = sorted({tool.name for tool in published.tools})"),
    ("a tool's package not compared", "tools/librelease/verify.py",
     "if (here and (here.version, here.package)) != (there and (there.version, there.package)):",
     "if (here and here.version) != (there and there.version):"),
    ("a zip with bytes after its end accepted", "tools/librelease/verify.py", "    if data == own:",
     "    if data[:len(own)] == own:"),
    # verify's trust in the commit it rebuilds.
    ("a branch that tracks a fork's branch counts", "tools/librelease/verify.py",
     'if ref.remote == "origin" and ref.merge.startswith("refs/heads/"):', 'if ref.merge.startswith("refs/heads/"):'),
    ("a tag counts without its signature checked", "tools/librelease/verify.py",
     "        if accepted:\n", '        if accepted or ref.type == "tag":\n'),
    ("the rebuild checked out in a work tree of the repository", "tools/librelease/git.py",
     'checked_out = run(["git", "-C", str(tree), "checkout", "--quiet", "--detach", commit], "git",\n'
     '                          env=found.environment)',
     'shutil.rmtree(tree)\n        checked_out = found.run("worktree", "add", "--detach", str(tree), commit)'),
    ("a path git gives cut at its blanks", "tools/librelease/git.py",
     'top = checked.stdout.decode(errors="surrogateescape").removesuffix("\\n")',
     'top = checked.stdout.decode(errors="surrogateescape").strip()'),
    ("a quote in an offered path ends its quoting", "tools/librelease/quoting.py",
     'return "\'" + text.replace("\'", "\'\\\\\'\'") + "\'"', 'return "\'" + text + "\'"'),
    ("a name the rebuild made printed raw", "tools/librelease/verify.py",
     "{', '.join(quoted(name) for name in sorted(different))}", "{', '.join(sorted(different))}"),
    ("a signature made from a file rebuilt as made through a token", "tools/librelease/verify.py",
     '        if release.info.tool("libp11"):', '        if release.info.tool("osslsigncode"):'),
    # dist's settings.
    ("an empty password counts as given", "tools/librelease/settings.py",
     "password = os.environb.get(PASSWORD_VARIABLE) or None", "password = os.environb.get(PASSWORD_VARIABLE)"),
    ("any value of LAUNCHER_ATTACH_THROUGH_TOKEN says through a token", "tools/librelease/settings.py",
     'value(environ, "LAUNCHER_ATTACH_THROUGH_TOKEN") == "1"', 'bool(value(environ, "LAUNCHER_ATTACH_THROUGH_TOKEN"))'),
    ("the signer's URLs accepted beside an attached signature", "tools/librelease/settings.py",
     'if given and signing.mode != "sign":', "if given and not signing.mode:"),
    ("a root to verify against refused beside an attached signature", "tools/librelease/settings.py",
     "if signing.cafile and not signing.mode:", 'if signing.cafile and signing.mode != "sign":'),
    ("the VERSION file read with blanks and blank lines around it", "tools/librelease/dist.py",
     '.decode(errors="surrogateescape").removesuffix("\\n")', '.decode(errors="surrogateescape").strip()'),
    # The conformance program's signer check, and its own test.
    ("the signer's name compared without case", "tests/conformance/signature.c",
     "wcscmp(signer.commonName, expectedSigner) == 0", "_wcsicmp(signer.commonName, expectedSigner) == 0"),
    ("a part of the signer's name taken for it", "tests/conformance/signature.c",
     "wcscmp(signer.commonName, expectedSigner) == 0",
     "wcsncmp(signer.commonName, expectedSigner, wcslen(expectedSigner)) == 0"),
    ("the signer of an invalid signature accepted", "tests/conformance/signature.c",
     "verdict == SIGNED_AND_TRUSTED && signer.commonName", "signer.commonName"),
    ("self-test takes any exit but 0", "tests/conformance/faulty_launchers.py", "if exit_code != 1:",
     "if exit_code == 0:"),
    ("self-test takes the reason on another check's line", "tests/conformance/faulty_launchers.py",
     'line.startswith(f"FAIL {check}") and reason in line', 'line.startswith(f"FAIL {check}") or reason in line'),
    ("self-test takes a run that did not finish", "tests/conformance/faulty_launchers.py",
     "    if not summary:\n        return None, f\"expected the conformance program to finish",
     "    if False:\n        return None, f\"expected the conformance program to finish"),
    # The .ci/ scripts.
    (".ci/run starts the rehearsal on the forge", ".ci/run", 'if [ "${GITHUB_ACTIONS:-}" = true ]; then',
     'if [ "${GITHUB_ACTIONS:-}" != true ]; then'),
    (".ci/trust-workspace replaces what the system trusts", ".ci/trust-workspace",
     "git config --system --add safe.directory", "git config --system safe.directory"),
    ("the release job's make dist takes the caller's signing settings", ".ci/release_for_windows.py",
     'env = {name: value for name, value in os.environ.items() if not name.startswith("LAUNCHER_")}',
     "env = dict(os.environ)"),
    ("the release job's make dist takes the caller's VERSION", ".ci/release_for_windows.py",
     '    env.pop("VERSION", None)\n', ""),
    ("the rehearsal names the last failing step", ".ci/rehearsal.py", "            if not ok and failing is None:",
     "            if not ok:"),
    ("the rehearsal runs the steps after a failure", ".ci/rehearsal.py",
     'if not step_runs(step.get("if"), failing is not None):', 'if not step_runs(step.get("if"), False):'),
    ("the rehearsal passes a download that matches nothing", ".ci/rehearsal.py", "        return bool(chosen)",
     "        return True"),
    # The workflow's conditions.
    ("the benchmark's driver skipped after a FAIL", ".github/workflows/windows.yml",
     "      - name: Benchmark driver\n        if: ${{ !cancelled() }}\n", "      - name: Benchmark driver\n"),
    ("the release job waits on make check", ".github/workflows/windows.yml",
     "  release:\n    runs-on: ubuntu-latest", "  release:\n    needs: check\n    runs-on: ubuntu-latest"),
    ("the benchmark job runs after a failed release", ".github/workflows/windows.yml",
     "if: ${{ !cancelled() && needs.windows.result != 'skipped' }}", "if: ${{ !cancelled() }}"),
    # The benchmark's results parser.
    ("a run whose client never started is timed", "bench/benchlib/results.py",
     "if int(exit_code) != 0 or int(created) < 2:", "if int(exit_code) != 0 or int(created) < 1:"),
    ("a frequency of zero passes the line check", "bench/benchlib/results.py",
     're.compile(r"frequency=[1-9][0-9]{0,18}")', 're.compile(r"frequency=[0-9]{1,19}")'),
    ("a failed warm-up round refused", "bench/benchlib/results.py", 'rf"failed=-?[0-9]{{1,9}}',
     'rf"failed=[0-9]{{1,9}}'),
    ("a run still going at the wait limit not named", "bench/benchlib/results.py",
     '+ (", still running after the wait limit" if timed_out == "1" else ""))', ")"),
]


def put_fault(tree, fault):
    """Writes the fault into its file under tree; returns the file's text before, or None when the
    fault's text does not occur there exactly once (the file is then left as it was)."""
    path, old, new = fault[1:4]
    source = Path(tree) / path
    original = source.read_text()
    if original.count(old) != 1:
        return None
    source.write_text(original.replace(old, new))
    return original


def run(command, cwd, log):
    with open(log, "ab") as output:
        output.write(("$ " + " ".join(command) + "\n").encode())
        output.flush()
        try:
            return subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=output,
                                  stderr=subprocess.STDOUT, timeout=STEP_TIMEOUT).returncode
        except subprocess.TimeoutExpired:
            output.write(b"timed out\n")
            return 124


# What a failure report shows when the run itself went wrong rather than the code under test:
# Wine's internal error 1359 (its code in the launcher's box, or in the failure that names it after
# every rerun), a prefix that could not be made or whose Wine server hung, a conformance program
# that did not finish.
NO_VERDICT = re.compile("|".join([re.escape(f"0x{INTERNAL_ERROR:08X}"), "making the prefix: ",
                                  "its prefix could not be made", r"Command '\['wine(?:boot|server)'",
                                  "expected the summary line last", "expected the conformance program to finish"]))


def failure_reports(text):
    """The failures a suite's output reports: each block of unittest's (from its FAIL: or ERROR:
    line to its end), each FAIL line of the conformance program, its runner and its self-test,
    each failed test of the host tests."""
    reports, block = [], None
    for line in text.splitlines():
        if block is not None:
            if line.startswith("=" * 20) or (line.startswith("-" * 20) and len(block) > 1):
                reports.append("\n".join(block))
                block = None
            else:
                block.append(line)
                continue
        if line.startswith(("FAIL: ", "ERROR: ")):
            block = [line]
        elif line.startswith(("FAIL ", "[  FAILED  ] ")):
            reports.append(line)
    if block:
        reports.append("\n".join(block))
    return reports


EXCEPTION = re.compile(r"^[\w.]+(?:Error|Exception|Expired): ")


def brief(report):
    """A failure report in one line: its first line, and for a traceback the exception's line."""
    lines = [line for line in report.splitlines() if line.strip() and not line.startswith("-" * 20)]
    raised = next((line for line in lines[1:] if EXCEPTION.match(line)), lines[-1])
    return lines[0] if len(lines) == 1 else f"{lines[0]}: {raised.strip()}"


def verdict(text, timed_out):
    """("caught", the first failure about the code), ("missed", None) or ("inconclusive", why) for
    the output of one run of a suite."""
    if timed_out:
        return "inconclusive", "it timed out"
    summary = last_summary(text)
    if summary is None:
        return "inconclusive", "it wrote no summary (it crashed)"
    if not summary.failed:
        if not summary.passed:
            return "inconclusive", "it skipped every test" if summary.skipped else "it ran no test"
        return "missed", None
    reports = failure_reports(text)
    about_the_code = [report for report in reports if not NO_VERDICT.search(report)]
    if about_the_code:
        return "caught", brief(about_the_code[0])
    if reports or NO_VERDICT.search(text):
        return "inconclusive", "only Wine or an unfinished run failed: " + brief(reports[0] if reports else text)
    return "caught", f"{summary.failed} failed"


def read_by_a_build(path):
    """Whether a build may read the file (else a fault in it cannot change a built program)."""
    return not (Path(path).suffix in (".py", ".yml", ".yaml", ".md") or path.startswith((".ci/", ".github/")))


# The suites that look at a folder's files, for a fault there that names none, where cheaper
# suites that cannot see it would come first: the workflow and the scripts it runs are read by the
# CI tests; the conformance program's signer check runs in the release tests and the CI tests
# alone (make check's conformance runs give no signer).
LOOKING_AT = {".ci/": ("ci",), ".github/": ("ci",), "tests/conformance/signature.c": ("release", "ci")}


def order(suite, fault):
    """Where the suite comes among those run against the fault: the suites the fault names (or
    that look at its folder) first; for a fault in a file a build may read, the suites that read
    builds; for another, the suites without Wine, and of those the ones that read no build; the
    cheapest first."""
    seen_by = fault[4] if len(fault) > 4 else next(
        (kinds for folder, kinds in LOOKING_AT.items() if fault[1].startswith(folder)), ())
    later = not {suite.kind, suite.name} & set(seen_by)
    if read_by_a_build(fault[1]):
        return later, not suite.builds, suite.seconds
    return later, suite.runs_wine, bool(suite.builds), suite.seconds


# For each build a suite reads: its folder under build/, how to configure it, and how to build it.
LLVM = subprocess.run([ROOT / "tools" / "host-system", "llvm-major"], capture_output=True, text=True,
                      check=False).stdout.strip()
BUILDS = {
    "host": ("host", ["cmake", "--preset", "host"], ["cmake", "--build", "build/host"]),
    "fuzz": ("fuzz", ["cmake", "-S", "tests/fuzz", "-B", "build/fuzz", f"-DCMAKE_CXX_COMPILER=clang++-{LLVM}"],
             ["cmake", "--build", "build/fuzz"]),
    "gcc-tests": ("gcc", ["cmake", "--preset", "gcc"], ["cmake", "--build", "--preset", "gcc-tests"]),
    **{name: (name, ["cmake", "--preset", name], ["cmake", "--build", "--preset", name])
       for name in ("clang", "clang-cl", "gcc-unoptimised")},
}
BUILD_JOBS = "2"
# What the suites read from this tree's build/ besides builds: the workflow checker, Debian's
# osslsigncode 2.5 once fetched.
SHARED = ("action-validator", "osslsigncode-2.5")


class Baselines:
    """Whether each suite passes on the unchanged tree, found once for the whole run."""

    def __init__(self):
        self.lock, self.locks, self.found = threading.Lock(), {}, {}

    def passes(self, suite, find):
        with self.lock:
            lock = self.locks.setdefault(suite.name, threading.Lock())
        with lock:
            if suite.name not in self.found:
                self.found[suite.name] = find()
                if not self.found[suite.name]:
                    print(f"NOTE         {suite.name} fails on the unchanged tree: its failures show nothing", flush=True)
            return self.found[suite.name]


class Worker:
    def __init__(self, root, suites, baselines):
        self.tree, self.suites, self.baselines = root, suites, baselines
        self.log = root.parent / (root.name + ".log")
        self.built = set()  # the builds up to date with the tree as it stands

    def prepare(self):
        # A repository of its own, its one commit the tracked files: the suites that run git in
        # the tree would otherwise meet the repository this workspace is in.
        copy_tracked_files(self.tree)
        for command in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "The tree the faults go into"]):
            subprocess.run(["git", "-c", "user.name=mutate", "-c", "user.email=mutate@localhost",
                            "-c", "commit.gpgsign=false", *command], cwd=self.tree, capture_output=True, check=True)
        WINE_SLOTS.mkdir(parents=True, exist_ok=True)
        (self.tree / "build" / "check").mkdir(parents=True)
        (self.tree / "build" / "check" / "wine-slots").symlink_to(WINE_SLOTS.resolve())
        for name in SHARED:
            if (ROOT / "build" / name).exists():
                (self.tree / "build" / name).symlink_to((ROOT / "build" / name).resolve())

    def bring_up_to_date(self, builds):
        for name in builds:
            if name in self.built:
                continue
            folder, configure, build = BUILDS[name]
            if not (self.tree / "build" / folder / "CMakeCache.txt").exists() and \
                    run(configure + ["-DLAUNCHER_WARNINGS_AS_ERRORS=OFF"], self.tree, self.log) != 0:
                return name
            if run(build + ["--parallel", BUILD_JOBS], self.tree, self.log) != 0:
                return name
            self.built.add(name)
        return None

    def run_once(self, suite):
        """The verdict of one run of the suite in this tree."""
        output = self.log.parent / f"{self.tree.name}-suite.log"
        with wine_slot() if suite.runs_wine else contextlib.nullcontext():
            text, timed_out = suite.run(output, self.tree, STEP_TIMEOUT)
        with open(self.log, "a") as log:
            log.write(f"--- {suite.name}\n{text}")
        return verdict(text, timed_out)

    def run_twice(self, suite):
        """The verdict of a run of the suite, run again once if it shows nothing."""
        kind, detail = self.run_once(suite)
        return self.run_once(suite) if kind == "inconclusive" else (kind, detail)

    def change(self, path, text):
        (self.tree / path).write_text(text)
        self.built.clear()

    def passes_unchanged(self, suite, fault, original):
        """Whether the suite passes on the tree without the fault (the fault is put back after)."""
        def find():
            self.change(fault[1], original)
            try:
                broken = self.bring_up_to_date(suite.builds)
                return not broken and self.run_twice(suite)[0] == "missed"
            finally:
                put_fault(self.tree, fault)
                self.built.clear()
        return self.baselines.passes(suite, find)

    def try_fault(self, fault):
        """'caught by ...', 'missed: ...' or 'inconclusive: ...'."""
        original = put_fault(self.tree, fault)
        if original is None:
            return f"missed: the fault's text does not occur exactly once in {fault[1]}"
        self.built.clear()
        inconclusive = None
        try:
            for suite in sorted(self.suites, key=lambda suite: order(suite, fault)):
                broken = self.bring_up_to_date(suite.builds)
                if broken:
                    return f"missed: the build broke ({broken}, before {suite.name})"
                kind, detail = self.run_twice(suite)
                if kind == "caught" and self.passes_unchanged(suite, fault, original):
                    return f"caught by {suite.name}: {detail}"
                if kind == "caught":
                    inconclusive = inconclusive or f"inconclusive: {suite.name}: it fails on the unchanged tree too"
                if kind == "inconclusive":
                    inconclusive = inconclusive or f"inconclusive: {suite.name}, twice: {detail}"
            return inconclusive or "missed: every test passed"
        finally:
            self.change(fault[1], original)


def main():
    suites = check_suites()
    kinds = list(dict.fromkeys(suite.kind for suite in suites))
    names = [suite.name for suite in suites]
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--only", action="append", help="run only the faults whose name contains this")
    parser.add_argument("--suite", action="append", choices=kinds + names, metavar="KIND or NAME",
                        help="run only the suites of this kind, or this suite (repeatable); default all of "
                             "them. Kinds: " + ", ".join(kinds))
    options = parser.parse_args()
    suites = [suite for suite in suites if not options.suite or {suite.kind, suite.name} & set(options.suite)]
    faults = [f for f in FAULTS if not options.only or any(part in f[0] for part in options.only)]
    workspace = Path(tempfile.mkdtemp(prefix="zorvane-mutate-", dir=ROOT / "build" if (ROOT / "build").is_dir() else None))
    pending = queue.Queue()
    for index, fault in enumerate(faults):
        pending.put((index, fault))
    results = {}
    lock = threading.Lock()
    baselines = Baselines()
    started = time.monotonic()

    def work(number):
        worker = Worker(workspace / f"worker-{number}", suites, baselines)
        worker.prepare()
        while True:
            try:
                index, fault = pending.get_nowait()
            except queue.Empty:
                return
            outcome = worker.try_fault(fault)
            with lock:
                results[index] = outcome
                kind = outcome.split()[0].rstrip(":").upper()
                print(f"{kind:12} {fault[0]}: {outcome}", flush=True)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(max(1, min(options.jobs, len(faults))))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    caught = sum(1 for outcome in results.values() if outcome.startswith("caught"))
    inconclusive = sum(1 for outcome in results.values() if outcome.startswith("inconclusive"))
    missed = len(faults) - caught - inconclusive
    print(f"({len(faults)} faults in {time.monotonic() - started:.0f} s; logs under {workspace})")
    print(f"{caught} caught, {missed} missed, {inconclusive} inconclusive")
    if not missed and not inconclusive:
        shutil.rmtree(workspace, ignore_errors=True)
    return 1 if missed or inconclusive else 0


if __name__ == "__main__":
    sys.exit(main())
