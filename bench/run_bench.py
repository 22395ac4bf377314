"""Times the launcher under Wine against a floor program of our own, a second copy of it (the
A/A control) and the batch file people write instead, sizes up each image, counts the
instructions of one start-up pass on the host with callgrind, prints the table and writes it
to docs/benchmarks.md, with a plot of the rounds and the driver's results file next to it.

Run by `make bench` after the build; the targets are reported, never enforced: wall time
under Wine is noisy, and the A/A control says when it is too noisy to tell.

Two more modes serve a run on Windows itself, where no Wine, callgrind or image is at hand:
  --windows-layout FOLDER   lays out the programs and the driver's instruction file for a native
                            run of the driver from WINDOWS_ROOT (what the CI's release job ships)
  --results FILE            the timing table and verdicts from a driver results file alone (one
                            that a native run or the Wine mode wrote), with the same statistics"""

import argparse
import datetime
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import pefile

ROOT = Path(__file__).resolve().parent.parent
# The Wine prefix of the end-to-end tests, without leaving bytecode in their folder.
sys.dont_write_bytecode = True
sys.path.insert(0, str(ROOT / "tests" / "wine"))
from wine import WinePrefix, windows_path  # noqa: E402

sys.path.insert(0, str(ROOT / "bench"))
from verdicts import CONTROL_BAND, control_is_quiet, median_interval, round_ratios, verdict  # noqa: E402

# Where the CI's Windows job puts its artifact: the absolute paths of a native run's instruction file.
WINDOWS_ROOT = "C:\\zorvane-ci"
RESULTS_LIMIT = 4 * 1024 * 1024  # bytes of a driver results file read at most

EXE_NAME = "Zorvane Launcher.exe"
BATCH_NAME = "Zorvane Launcher.bat"
BATCH_LINE = 'start "" "%~dp0_retail_\\x86_64\\Zorvane.exe" -launch %*'
BATCH_BYTES = (BATCH_LINE + "\r\n").encode("ascii")
CMD = "C:\\windows\\system32\\cmd.exe"
# How both tables (from a Wine run, from a driver results file) read their ratios.
RATIOS_PARAGRAPH = ("Ratios are taken round by round against the floor of the same round. Each ratio's interval is a "
                    "95% percentile bootstrap interval of the median of the per-round ratios (10,000 resamples of "
                    "the rounds, from a fixed random start); p10-p90 is the spread of the per-round ratios "
                    "themselves.")
DRIVER_TIMEOUT = 1800  # seconds for all rounds
RT_MANIFEST = 24

FLOOR_RATIO_TARGET = 1.03
BATCH_RATIO_TARGET = 0.65
CODE_AND_DATA_TARGET = 6 * 1024


class Program:
    """One program the driver times, in an installation folder of its own."""

    def __init__(self, name, folder, image=None, batch=False):
        self.name = name
        self.folder = folder  # under C:\Bench
        self.image = image  # the executable on the host, None for the batch file
        self.batch = batch


FLOOR = "floor"
CONTROL = "floor, second copy (A/A control)"
KERNEL32_FLOOR = "floor, kernel32 alone, no manifest"
LAUNCHER = "launcher"
BATCH = "batch file, by cmd.exe /c"
OVER_BATCH = "launcher over batch file"  # a ratio, not a program


def programs(bench_build, launcher):
    return programs_from(bench_build / "windows", launcher)


def programs_from(windows, launcher):
    """The programs, from the folder of the benchmark's Windows build."""
    return [
        Program(FLOOR, "floor", windows / "floor.exe"),
        Program(CONTROL, "floor-copy", windows / "floor.exe"),
        Program(KERNEL32_FLOOR, "floor-kernel32", windows / "floor_kernel32.exe"),
        Program(LAUNCHER, "launcher", launcher),
        Program(BATCH, "batch", batch=True),
    ]


def install(bench_folder, windows_bench_folder, program, client):
    """Lays out bench_folder/FOLDER, which the driver sees as windows_bench_folder\\FOLDER, with the
    program and the client; returns the driver's program line."""
    folder = bench_folder / program.folder
    client_path = folder / "_retail_" / "x86_64" / "Zorvane.exe"
    client_path.parent.mkdir(parents=True)
    shutil.copyfile(client, client_path)
    windows_folder = f"{windows_bench_folder}\\{program.folder}"
    if program.batch:
        (folder / BATCH_NAME).write_bytes(BATCH_BYTES)
        application = CMD
        command_line = f'cmd.exe /c "{windows_folder}\\{BATCH_NAME}"'
    else:
        shutil.copyfile(program.image, folder / EXE_NAME)
        application = f"{windows_folder}\\{EXE_NAME}"
        command_line = f'"{application}"'
    return "\t".join([program.name, application, command_line, windows_folder])


def time_programs(bench_build, launcher, rounds, warmup):
    """{program name: [seconds of each recorded round]}, {program name: {processes per run}} and the
    failed runs, whose rounds the driver ran again."""
    prefix = WinePrefix(bench_build / "windows")
    try:
        lines = [f"warmup={warmup}", f"rounds={rounds}", f"result={windows_path(prefix.root / 'timings.txt')}"]
        for program in programs(bench_build, launcher):
            lines.append("program=" + install(prefix.drive_c / "Bench", "C:\\Bench", program,
                                              bench_build / "windows" / "client.exe"))
        instructions = prefix.root / "instructions.txt"
        instructions.write_bytes(("\n".join(lines) + "\n").encode("utf-8"))
        with open(prefix.root / "driver.log", "wb") as log:
            code = subprocess.run(["wine", str(bench_build / "windows" / "driver.exe"), windows_path(instructions)],
                                  env=prefix.env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                  timeout=DRIVER_TIMEOUT, check=False).returncode
        timings = prefix.root / "timings.txt"
        result = timings.read_text(encoding="utf-8") if timings.exists() else ""
        if code != 0:
            raise SystemExit(f"the driver failed with {code}: {result.strip()}")
        return parse_timings(result), result
    finally:
        prefix.close()


def parse_timings(text):
    """The driver's result: seconds and process counts by program, and the failed runs as text."""
    frequency = None
    seconds = {}
    processes = {}
    failures = []
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key == "failed":
            round_number, name, created, exit_code, timed_out = value.split("\t")
            failures.append(f"round {round_number}, {name}: exit code {exit_code}, {created} processes"
                            + (", still running after the wait limit" if timed_out == "1" else ""))
        elif key == "frequency":
            frequency = int(value)
        elif key == "run":
            round_number, name, ticks, created, exit_code = value.split("\t")
            # The program and the client at least, and the client was started.
            if int(exit_code) != 0 or int(created) < 2:
                raise SystemExit(f"run {round_number} of {name} went wrong: {created} processes, exit code {exit_code}")
            seconds.setdefault(name, []).append(int(ticks) / frequency)
            processes.setdefault(name, set()).add(int(created))
    return seconds, processes, failures


def percentile_band(values):
    deciles = statistics.quantiles(values, n=10, method="inclusive")
    return deciles[0], deciles[-1]


def image_facts(path):
    """File size, raw size of the resource section, imports, sections and whether it has a manifest."""
    pe = pefile.PE(str(path))
    sections = [(section.Name.rstrip(b"\0").decode(), section.Misc_VirtualSize, section.SizeOfRawData)
                for section in pe.sections]
    imports = [(entry.dll.decode(), sorted(i.name.decode() for i in entry.imports))
               for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    resource_raw = sum(raw for name, _, raw in sections if name == ".rsrc")
    resource_types = [kind.id for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries] \
        if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []
    facts = {"size": path.stat().st_size, "resource_raw": resource_raw, "imports": imports,
             "sections": sections, "manifest": RT_MANIFEST in resource_types}
    pe.close()
    return facts


def stripped_size(path):
    with tempfile.TemporaryDirectory() as folder:
        copy = Path(folder) / "image.exe"
        subprocess.run(["x86_64-w64-mingw32-strip", "-o", str(copy), str(path)], check=True)
        return copy.stat().st_size


FAKE_OPERATIONS = {"GetModuleHandleW", "GetProcAddress", "GetModuleFileNameW", "SetCurrentDirectoryW",
                   "GetFileAttributesW", "GetProcessHeap", "HeapAlloc", "HeapFree", "CreateProcessW",
                   "CloseHandle", "GetLastError", "GetActiveWindow", "MessageBoxA",
                   "(anonymous namespace)::FakeSetProcessDpiAware()"}


def count_startup_instructions(bench_build):
    """Instructions of one start-up pass on the host, fake included, and those of the fake alone."""
    binary = bench_build / "host" / "startup_pass"
    with tempfile.TemporaryDirectory() as folder:
        output = Path(folder) / "callgrind.out"
        run = subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                              "--toggle-collect=MeasuredStartupPass", f"--callgrind-out-file={output}", str(binary)],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
        if run.returncode != 0:
            raise SystemExit(f"callgrind failed: {run.stdout}{run.stderr}")
        total = None
        for line in output.read_text().splitlines():
            if line.startswith("totals:") or (total is None and line.startswith("summary:")):
                total = int(line.split()[1])
        annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", str(output)],
                                   capture_output=True, text=True, check=True).stdout
    fake = 0
    for line in annotated.splitlines():
        fields = line.split(None, 1)
        if len(fields) < 2 or not fields[0].replace(",", "").isdigit():
            continue
        # "COUNT (PERCENT)  FILE:FUNCTION [OBJECT]"
        location = fields[1].split(")", 1)[-1].strip() if fields[1].startswith("(") else fields[1]
        function = location.rsplit(" [", 1)[0].split(":", 1)[-1]
        if function in FAKE_OPERATIONS:
            fake += int(fields[0].replace(",", ""))
    return total, fake


def machine_line():
    cpu = "unknown processor"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    memory_kib = int(Path("/proc/meminfo").read_text().split()[1])
    debian = Path("/etc/debian_version").read_text().strip()
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True, env=dict(os.environ, WINEDEBUG="-all"),
                          check=False).stdout.strip()
    gcc = subprocess.run(["x86_64-w64-mingw32-g++", "-dumpfullversion"], capture_output=True, text=True,
                         check=False).stdout.strip()
    return (f"{cpu}, {os.cpu_count()} logical processors, {memory_kib // 1024 // 1024} GiB; "
            f"Debian {debian}, Linux {platform.release()}; {wine}; mingw-w64 GCC {gcc}")


def milliseconds(value):
    return f"{value * 1000:.2f}"


def imports_text(imports):
    return "; ".join(f"{dll}: {', '.join(names)}" for dll, names in imports)


def sections_text(sections):
    return ", ".join(f"{name} {size}/{raw}" for name, size, raw in sections)


def interval_text(interval):
    return f"{interval[0]:.3f}-{interval[1]:.3f}"


def ratio_text(ratios, interval):
    return f"{statistics.median(ratios):.3f} (95% interval {interval_text(interval)})"


def plot_rounds(seconds, names, path):
    """Each program's time round by round, as an SVG whose bytes depend only on the times."""
    import matplotlib  # here, so that the results mode runs without it
    matplotlib.use("svg")
    import matplotlib.pyplot as pyplot
    from matplotlib import ticker
    pyplot.rcParams["svg.hashsalt"] = "zorvane-bench"
    figure, axes = pyplot.subplots(figsize=(10, 5.5))
    for name in names:
        axes.plot(range(1, len(seconds[name]) + 1), [value * 1000 for value in seconds[name]],
                  marker=".", markersize=3, linewidth=0.6, label=name)
    axes.set_yscale("log")
    axes.yaxis.set_major_formatter(ticker.ScalarFormatter())
    axes.yaxis.set_minor_formatter(ticker.ScalarFormatter())
    axes.set_xlabel("round")
    axes.set_ylabel("time from CreateProcessW to exit, ms (log scale)")
    axes.set_title("Each program's time in each round under Wine")
    axes.grid(True, which="both", linewidth=0.3)
    axes.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1.0))
    figure.tight_layout()
    figure.savefig(path, format="svg", metadata={"Date": None})
    pyplot.close(figure)


def ratios_and_intervals(seconds):
    """Each program's per-round ratios to the floor, the launcher's to the batch file, and the
    interval of each ratio's median."""
    ratios = {name: round_ratios(seconds[name], seconds[FLOOR]) for name in seconds}
    ratios[OVER_BATCH] = round_ratios(seconds[LAUNCHER], seconds[BATCH])
    intervals = {name: median_interval(values) for name, values in ratios.items() if name != FLOOR}
    return ratios, intervals


TIMING_HEADER = ("| program | median ms | min ms | ratio to floor: median (95% interval) | ratio to floor p10-p90 | "
                 "processes per run |")
TIMING_RULE = "| --- | ---: | ---: | --- | --- | ---: |"


def timing_row(name, seconds, processes, ratios, intervals):
    """A program's timing cells, a table row that more cells may follow."""
    ratio = ("1 (itself) | -" if name == FLOOR else
             f"{ratio_text(ratios[name], intervals[name])} | {interval_text(percentile_band(ratios[name]))}")
    return (f"| {name} | {milliseconds(statistics.median(seconds[name]))} | {milliseconds(min(seconds[name]))} | "
            f"{ratio} | {'/'.join(str(count) for count in sorted(processes[name]))} |")


def ratio_verdicts(ratios, intervals):
    """The A/A control's line and the two ratio targets' verdicts."""
    control = intervals[CONTROL]
    band = f"{CONTROL_BAND[0]}-{CONTROL_BAND[1]}"
    return [
        f"- A/A control, second copy of the floor over the floor: {ratio_text(ratios[CONTROL], control)}, "
        f"{'within' if control_is_quiet(control) else 'NOT within'} {band}",
        f"- launcher over floor: {ratio_text(ratios[LAUNCHER], intervals[LAUNCHER])} "
        f"(target at most {FLOOR_RATIO_TARGET}): {verdict(intervals[LAUNCHER], FLOOR_RATIO_TARGET, control)}",
        f"- launcher over batch file: {ratio_text(ratios[OVER_BATCH], intervals[OVER_BATCH])} "
        f"(target at most {BATCH_RATIO_TARGET}): "
        f"{verdict(intervals[OVER_BATCH], BATCH_RATIO_TARGET, control)}",
    ]


def report(bench_build, launcher, timings, startup_counts, rounds, warmup, plot_name):
    seconds, processes, failures = timings
    ratios, intervals = ratios_and_intervals(seconds)
    rows = [TIMING_HEADER + " file bytes | .rsrc raw bytes | imports | sections (bytes: content/raw) |",
            TIMING_RULE + " ---: | ---: | --- | --- |"]
    facts = {}
    for program in programs(bench_build, launcher):
        name = program.name
        timing = timing_row(name, seconds, processes, ratios, intervals)
        if program.batch:
            rows.append(timing + f" {len(BATCH_BYTES)} (the .bat) | - | - | - |")
            continue
        facts[name] = image_facts(program.image)
        image = facts[name]
        rows.append(timing + f" {image['size']} | {image['resource_raw']} | {imports_text(image['imports'])} | "
                    f"{sections_text(image['sections'])} |")

    code_and_data = stripped_size(launcher) - facts[LAUNCHER]["resource_raw"]
    floor_manifest = facts[FLOOR]["manifest"]
    band = f"{CONTROL_BAND[0]}-{CONTROL_BAND[1]}"

    total, fake = startup_counts
    lines = [
        "# Benchmarks",
        "",
        f"Run on {datetime.datetime.now().astimezone():%Y-%m-%d %H:%M %Z} by `make bench`.",
        "",
        f"Machine: {machine_line()}.",
        "",
        f"Each program's whole life under Wine, from CreateProcessW to its exit, timed with "
        f"QueryPerformanceCounter: {rounds} rounds over the {len(seconds)} programs, after {warmup} warm-up "
        f"rounds. Round r starts at program r mod {len(seconds)} of the list below and goes on in list order, so "
        "each program takes each place in a round equally often. "
        "The driver, a GUI program as a shell is, creates each run suspended, puts it in a job of its own and "
        "resumes it (all inside the timed span); the next run starts once that job is empty, the client included, "
        "so runs never overlap and the client's life is not counted. Each program sits in its own installation "
        "folder (its working directory) with a client that only calls ExitProcess(0).",
        "",
        RATIOS_PARAGRAPH,
        "",
        *rows,
        "",
        "- floor: our own runtime-free program that only starts the client with the launcher's command line, "
        "closes both handles and exits; it imports user32 (a message box on failure) and carries "
        + ("the launcher's manifest (res/launcher.manifest)." if floor_manifest else
           "NO manifest: res/launcher.manifest was missing when it was built."),
        "- floor, second copy: a byte-identical copy of the floor in an installation folder of its own. Its ratio "
        "to the floor would be 1 on a quiet machine; how far its interval strays is what the measurement cannot "
        "tell apart.",
        "- floor, kernel32 alone: the same program without user32 and without a manifest.",
        f"- batch file: `{BATCH_LINE}`, run as `cmd.exe /c`; under Wine its processes are cmd.exe, conhost.exe "
        "for cmd.exe's new console, start.exe (Wine's `start`) and the client.",
        "",
        "Failed runs, whose rounds were run again: " + ("; ".join(failures) if failures else "none") + ".",
        "",
        f"![Each program's time in each round]({plot_name})",
        "",
        "Targets: a ratio target is met when the ratio's whole interval lies at or below it and the A/A control's "
        f"interval lies within {band}; when the control's does not, the verdict is \"inconclusive: too noisy\".",
        "",
        *ratio_verdicts(ratios, intervals),
        f"- launcher code and data (stripped file minus raw resource section): {code_and_data} bytes "
        f"(target at most {CODE_AND_DATA_TARGET}): {'met' if code_and_data <= CODE_AND_DATA_TARGET else 'not met'}",
        "",
        "The launcher's own work on the host, which repeats where wall time does not: one pass of the "
        f"start-up sequence (wWinMain) against the host fake of the Windows operations is {total:,} instructions "
        f"(callgrind), the fake included; {fake:,} of them are the fake's operations and {total - fake:,} the "
        "launcher's code.",
        "",
    ]
    return "\n".join(lines)


# A native run on Windows: the layout the CI ships, and the tables from the results it brings back.

def windows_run_command(windows_bench):
    """How a command prompt runs the driver and waits for it (the driver is a GUI program)."""
    return f'start "" /wait {windows_bench}\\driver.exe {windows_bench}\\instructions.txt'


def lay_out_for_windows(folder, bench_build, launcher, rounds, warmup):
    """folder/bench, which the driver is to see as WINDOWS_ROOT\\bench: each program in its
    installation folder, the driver and its instruction file, which begins with how to run it
    (lines without "=", which the driver passes over). Returns the command line that runs it."""
    windows_bench = WINDOWS_ROOT + "\\bench"
    bench = folder / "bench"
    bench.mkdir(parents=True)
    windows = bench_build / "windows"
    command = windows_run_command(windows_bench)
    notes = [f"The benchmark's driver and programs, laid out for a run on Windows itself from {windows_bench}.",
             "The CI's Windows job runs them in a command prompt with",
             f"    {command}",
             f"and uploads {WINDOWS_ROOT}\\driver-results.txt; bench/run_bench.py --results makes the tables from it."]
    assert not any("=" in note for note in notes)
    lines = notes + [f"warmup={warmup}", f"rounds={rounds}", f"result={WINDOWS_ROOT}\\driver-results.txt"]
    for program in programs_from(windows, launcher):
        lines.append("program=" + install(bench, windows_bench, program, windows / "client.exe"))
    shutil.copyfile(windows / "driver.exe", bench / "driver.exe")
    (bench / "instructions.txt").write_bytes(("\r\n".join(lines) + "\r\n").encode("utf-8"))
    return command


PROGRAM_NAMES = (FLOOR, CONTROL, KERNEL32_FLOOR, LAUNCHER, BATCH)
NAME_PATTERN = "(?:" + "|".join(re.escape(name) for name in PROGRAM_NAMES) + ")"
RESULT_LINES = {
    "frequency": re.compile(r"frequency=[1-9][0-9]{0,18}"),
    "run": re.compile(rf"run=[0-9]{{1,9}}\t{NAME_PATTERN}\t[1-9][0-9]{{0,18}}\t[0-9]{{1,9}}\t[0-9]{{1,10}}"),
    "failed": re.compile(rf"failed=-?[0-9]{{1,9}}\t{NAME_PATTERN}\t[0-9]{{1,9}}\t[0-9]{{1,10}}\t[01]"),
}
# Why the driver stopped: a run it could not start, or too many failed rounds.
DRIVER_ERROR = re.compile(rf"error=(?:{NAME_PATTERN}, round -?[0-9]{{1,9}}: "
                          rf"(?:job setup|CreateProcessW|AssignProcessToJobObject) failed with [0-9]{{1,10}}"
                          rf"|[0-9]{{1,9}} rounds failed)")
LABEL = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}")


def read_results(path):
    """The timings of a driver results file that may come from anywhere (a CI artifact): every
    line is checked against what the driver writes before any is used; anything else is refused
    in one line that quotes none of it."""
    with open(path, "rb") as file:
        data = file.read(RESULTS_LIMIT + 1)
    if len(data) > RESULTS_LIMIT:
        raise SystemExit(f"{path}: more than {RESULTS_LIMIT} bytes, not a driver results file")
    if not data.endswith(b"\n"):
        raise SystemExit(f"{path}: empty or cut short (no line end at its end), not a driver results file")
    lines = data[:-1].split(b"\n")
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
    timings = parse_timings(data.decode("ascii"))
    seconds = timings[0]
    missing = [name for name in PROGRAM_NAMES if name not in seconds]
    if missing:
        raise SystemExit(f"{path}: no runs of {', '.join(missing)}")
    if len({len(values) for values in seconds.values()}) != 1 or len(seconds[FLOOR]) < 2:
        raise SystemExit(f"{path}: the programs do not have the same number of rounds, at least 2")
    return timings


def results_report(timings, source, label):
    """The timing table and verdicts of a driver results file alone."""
    seconds, processes, failures = timings
    ratios, intervals = ratios_and_intervals(seconds)
    rows = [TIMING_HEADER, TIMING_RULE]
    rows += [timing_row(name, seconds, processes, ratios, intervals) for name in PROGRAM_NAMES]
    band = f"{CONTROL_BAND[0]}-{CONTROL_BAND[1]}"
    lines = [
        f"# Benchmarks on {label}",
        "",
        f"From the driver results file `{source}` alone, by `bench/run_bench.py --results`.",
        "",
        f"Each program's whole life, from CreateProcessW to its exit, timed by the driver with "
        f"QueryPerformanceCounter: {len(seconds[FLOOR])} recorded rounds over the {len(PROGRAM_NAMES)} programs, "
        "each run in a job of its own, the next once that job is empty, as `make bench` does under Wine. The file "
        "says nothing of the machine, the images' sizes or the start-up pass's instructions: those come from "
        "`make bench`.",
        "",
        RATIOS_PARAGRAPH,
        "",
        *rows,
        "",
        "Failed runs, whose rounds were run again: " + ("; ".join(failures) if failures else "none") + ".",
        "",
        "Targets: a ratio target is met when the ratio's whole interval lies at or below it and the A/A control's "
        f"interval lies within {band}; when the control's does not, the verdict is \"inconclusive: too noisy\".",
        "",
        *ratio_verdicts(ratios, intervals),
        "",
    ]
    return "\n".join(lines)


def tables_from_results(results, label, output):
    if label is None:
        label = "the machine that ran the driver"
    elif not LABEL.fullmatch(label):
        raise SystemExit("--label: letters, digits, '.', '_' and '-' only, at most 64")
    text = results_report(read_results(results), results.name, label)
    print(text)
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_text(text, encoding="utf-8")
    print(f"written to {output}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench-build", default="build/bench")
    parser.add_argument("--launcher", default="dist/Zorvane Launcher.exe")
    parser.add_argument("--output", default="docs/benchmarks.md")
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--warmup", type=int, default=5)
    parser.add_argument("--windows-layout", metavar="FOLDER")
    parser.add_argument("--results", metavar="FILE")
    parser.add_argument("--label", help="the machine the results come from, e.g. a runner's label")
    options = parser.parse_args()
    bench_build = Path(options.bench_build).resolve()
    launcher = Path(options.launcher).resolve()
    output = Path(options.output)
    if options.results:
        tables_from_results(Path(options.results), options.label, output)
        return
    if options.windows_layout:
        print(lay_out_for_windows(Path(options.windows_layout), bench_build, launcher, options.rounds,
                                  options.warmup))
        return
    plot = output.with_name(output.stem + "-rounds.svg")
    results = output.with_name(output.stem + "-driver-results.txt")

    startup_counts = count_startup_instructions(bench_build)
    timings, driver_results = time_programs(bench_build, launcher, options.rounds, options.warmup)
    text = report(bench_build, launcher, timings, startup_counts, options.rounds, options.warmup, plot.name)
    print(text)
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_text(text, encoding="utf-8")
    results.write_text(driver_results, encoding="utf-8")
    plot_rounds(timings[0], [program.name for program in programs(bench_build, launcher)], plot)
    print(f"written to {output}, {results} and {plot}")


if __name__ == "__main__":
    main()
