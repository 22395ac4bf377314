"""Puts small faults into a copy of the sources and link settings, one at a time, and checks that
the tests catch each: the host tests, then the GNU image tests, then the GNU Wine suite, then the
conformance program under Wine against the GNU, the unoptimised GNU, the clang and the clang-cl
images, stopping at the first that fails. A fault counts as caught only when a test fails; a fault
whose build breaks counts as missed. For the conformance program a catch is a FAIL line of one of
its checks: a run that did not finish (a crash, a timeout) or failed only on Wine's internal error
1359 shows nothing and is run again once, then reported as inconclusive. One fault per core runs
at a time, each in its own copy of the working tree (its own builds and Wine prefixes). Ends with
"N caught, M missed, K inconclusive".

  mutate.py [--jobs N] [--only NAME ...] [--suite NAME ...] [--image NAME ...]

--suite runs only the named suites (host, image, wine, conformance), to see what each one
catches on its own; --image the conformance program against only the named images.
"""

import argparse
import contextlib
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STEP_TIMEOUT = 900  # seconds for one build or one suite

from tests.harness import PYTHON, copy_tracked_files, parse_summary, suite_environment
from tools.wine_prefix import wine_slot

CLIENT_LAUNCH = "src/launcher/client_launch.cpp"
STARTUP = "src/launcher/startup.cpp"
REPORTER = "src/launcher/error_reporter.cpp"
PATHS = "src/launcher/launcher_paths.cpp"
TAIL_RULE = "src/runtime/command_line.cpp"
MEMORY = "src/runtime/memory.cpp"
STACK_PROBE = "src/runtime/stack_probe.cpp"
SETTINGS = "res/image-settings.cmake"

# (name, file, exact text that occurs once, its faulty replacement)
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
    ("stack probe skips the pages of a large frame", STACK_PROBE, '"    subq $0x1000, %rcx\\n"\n    "    orq $0, (%rcx)\\n"',
     '"    subq $0x1000, %rcx\\n"'),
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
    ("a zip whose folder entry carries bytes accepted", "tools/librelease/verify.py",
     "if contents[FOLDER] or contents[FOLDER + EXECUTABLE]", "if contents[FOLDER + EXECUTABLE]"),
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
    _, path, old, new = fault
    source = Path(tree) / path
    original = source.read_text()
    if original.count(old) != 1:
        return None
    source.write_text(original.replace(old, new))
    return original


def run(command, cwd, log, env=None):
    with open(log, "ab") as output:
        output.write(("$ " + " ".join(command) + "\n").encode())
        output.flush()
        try:
            return subprocess.run(command, cwd=cwd, env=dict(os.environ, **(env or {})), stdin=subprocess.DEVNULL,
                                  stdout=output, stderr=subprocess.STDOUT, timeout=STEP_TIMEOUT).returncode
        except subprocess.TimeoutExpired:
            output.write(b"timed out\n")
            return 124


def suite(folder):
    return [PYTHON, "-m", "unittest", "discover", "-s", f"tests/{folder}", "-t", "."]


# (name, command, what it is called in the outcome, whether it runs Wine), in the order they run.
SUITES = [
    ("host", ["build/host/tests/host/host_tests", "--gtest_brief=1"], "the host tests", False),
    ("image", suite("image"), "the image tests", False),
    ("wine", suite("wine"), "the Wine suite", True),
    ("conformance", [PYTHON, "-m", "tests.conformance.run_under_wine", "--name", "conformance"],
     "the conformance program", True),
]

# The images the conformance program is run against: (name, its toolchain, its build preset, whether
# it is built by make test-programs). gcc-unoptimised calls the image's own memcpy and memset where
# the optimised GNU image inlines them.
IMAGES = [("gcc", "gcc", "gcc-tests", True), ("gcc-unoptimised", "gcc", "gcc-unoptimised", True),
          ("clang", "clang", "clang", False), ("clang-cl", "clang-cl", "clang-cl", False)]
WINE_INTERNAL_ERROR = "0x0000054F"  # 1359, in a box text that a FAIL line quotes


def conformance_verdict(output):
    """("caught", the first FAIL line of one of the program's checks), ("missed", None) or
    ("inconclusive", why) for the output of run_under_wine.py."""
    lines = output.splitlines()
    # The program's own line has no name; run_under_wine.py's, after it, does.
    if not any(summary and summary.name is None for summary in map(parse_summary, lines)):
        return "inconclusive", "the program did not finish (a crash or a timeout)"
    failures = [line for line in lines if line.startswith("FAIL ")]
    named = [line for line in failures if not line.startswith("FAIL runner:") and WINE_INTERNAL_ERROR not in line]
    if named:
        return "caught", named[0]
    if failures:
        return "inconclusive", "only Wine's internal error 1359 or the runner's own expectations failed"
    return "missed", None


class Worker:
    def __init__(self, root, suites, images):
        self.tree = root
        self.suites = suites
        self.images = [image for image in IMAGES if image[0] in images] if "conformance" in suites else []
        self.log = root.parent / (root.name + ".log")
        self.env = dict(suite_environment(self.tree), PYTHONDONTWRITEBYTECODE="1")

    def prepare(self):
        copy_tracked_files(self.tree)
        if run(["make", "--no-print-directory", "host", "test-programs"], self.tree, self.log) != 0:
            return False
        return all(run(["cmake", "--preset", preset, "-DLAUNCHER_WARNINGS_AS_ERRORS=OFF"], self.tree, self.log) == 0
                   for _, _, preset, made in self.images if not made)

    def build(self):
        presets = ["gcc-tests"] + [preset for _, _, preset, _ in self.images if preset != "gcc-tests"]
        return (run(["cmake", "--build", "build/host", "--parallel", "2"], self.tree, self.log) == 0 and
                all(run(["cmake", "--build", "--preset", preset, "--parallel", "2"], self.tree, self.log) == 0
                    for preset in presets))

    def conformance(self, command):
        """'caught by ...', 'inconclusive: ...' or None (every image passed)."""
        inconclusive = None
        for name, toolchain, _, _ in self.images:
            env = dict(self.env, **suite_environment(self.tree, toolchain, name))
            for _ in range(2):
                output = self.log.parent / f"{self.tree.name}-{name}.txt"
                output.unlink(missing_ok=True)
                with wine_slot():
                    run(command, self.tree, output, env)
                kind, detail = conformance_verdict(output.read_text(errors="replace"))
                with open(self.log, "ab") as log:
                    log.write(output.read_bytes())
                if kind != "inconclusive":
                    break
            if kind == "caught":
                return f"caught by the conformance program on the {name} image: {detail}"
            if kind == "inconclusive":
                inconclusive = inconclusive or f"inconclusive: on the {name} image, twice: {detail}"
        return inconclusive

    def try_fault(self, fault):
        """'caught by ...', 'missed: ...' or 'inconclusive: ...'."""
        original = put_fault(self.tree, fault)
        if original is None:
            return f"missed: the fault's text does not occur exactly once in {fault[1]}"
        try:
            if not self.build():
                return "missed: the build broke"
            for name, command, called, runs_wine in SUITES:
                if name not in self.suites:
                    continue
                if name == "conformance":
                    outcome = self.conformance(command)
                    if outcome:
                        return outcome
                    continue
                # More Wine prefixes at once would make Wine fail launches by itself.
                with wine_slot() if runs_wine else contextlib.nullcontext():
                    if run(command, self.tree, self.log, self.env) != 0:
                        return f"caught by {called}"
            return "missed: every test passed"
        finally:
            (self.tree / fault[1]).write_text(original)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--only", action="append", help="run only the faults whose name contains this")
    parser.add_argument("--suite", action="append", choices=[name for name, *_ in SUITES],
                        help="run only this suite (repeatable); default all of them")
    parser.add_argument("--image", action="append", choices=[name for name, *_ in IMAGES],
                        help="run the conformance program against only this image (repeatable); default all of them")
    options = parser.parse_args()
    images = options.image or [name for name, *_ in IMAGES]
    suites = options.suite or [name for name, *_ in SUITES]
    faults = [f for f in FAULTS if not options.only or any(part in f[0] for part in options.only)]
    workspace = Path(tempfile.mkdtemp(prefix="zorvane-mutate-", dir=ROOT / "build" if (ROOT / "build").is_dir() else None))
    pending = queue.Queue()
    for index, fault in enumerate(faults):
        pending.put((index, fault))
    results = {}
    lock = threading.Lock()
    started = time.monotonic()

    def work(number):
        worker = Worker(workspace / f"worker-{number}", suites, images)
        if not worker.prepare():
            with lock:
                print(f"worker {number}: the unchanged tree does not build; see {worker.log}", flush=True)
            return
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
