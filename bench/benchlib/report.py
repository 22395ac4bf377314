"""The benchmark's report: one timing table and its verdicts, with the images' columns and the
host's measurements in the Wine mode's report, alone in the report of a driver results file."""

import statistics
from typing import NamedTuple

from tools.size_goal import CODE_AND_DATA_LIMIT

from .programs import BATCH, BATCH_BYTES, BATCH_LINE, CONTROL, FLOOR, LAUNCHER, PROGRAM_NAMES
from .verdicts import CONTROL_BAND, control_is_quiet, median_interval, round_ratios, verdict

FLOOR_RATIO_TARGET = 1.03
BATCH_RATIO_TARGET = 0.65
OVER_BATCH = "launcher over batch file"  # a ratio, not a program
BAND = f"{CONTROL_BAND[0]}-{CONTROL_BAND[1]}"

RATIOS_PARAGRAPH = ("Ratios are taken round by round against the floor of the same round. Each ratio's interval is a "
                    "95% percentile bootstrap interval of the median of the per-round ratios (10,000 resamples of "
                    "the rounds, from a fixed random start); p10-p90 is the spread of the per-round ratios "
                    "themselves.")
TIMING_HEADER = ("| program | median ms | min ms | ratio to floor: median (95% interval) | ratio to floor p10-p90 | "
                 "processes per run |")
TIMING_RULE = "| --- | ---: | ---: | --- | --- | ---: |"
IMAGE_HEADER = " file bytes | .rsrc raw bytes | imports | sections (bytes: content/raw) |"
IMAGE_RULE = " ---: | ---: | --- | --- |"
TARGETS_PARAGRAPH = ("Targets: a ratio target is met when the ratio's whole interval lies at or below it and the A/A "
                     f"control's interval lies within {BAND}; when the control's does not, the verdict is "
                     "\"inconclusive: too noisy\".")


class HostFacts(NamedTuple):
    """What the Wine mode measures beside the timings."""
    when: str  # the time of the run, as the report shows it
    machine: str
    images: dict  # program name: image facts (host.image_facts), for every program but the batch file
    launcher_code_and_data: int  # bytes of the launcher's stripped image that are code and data
    startup_instructions: tuple  # (all, the fake's) of one start-up pass


def milliseconds(value):
    return f"{value * 1000:.2f}"


def interval_text(interval):
    return f"{interval[0]:.3f}-{interval[1]:.3f}"


def ratio_text(ratios, interval):
    return f"{statistics.median(ratios):.3f} (95% interval {interval_text(interval)})"


def percentile_band(values):
    deciles = statistics.quantiles(values, n=10, method="inclusive")
    return deciles[0], deciles[-1]


def ratios_and_intervals(seconds):
    """Each program's per-round ratios to the floor, the launcher's to the batch file, and the
    interval of each ratio's median."""
    ratios = {name: round_ratios(seconds[name], seconds[FLOOR]) for name in seconds}
    ratios[OVER_BATCH] = round_ratios(seconds[LAUNCHER], seconds[BATCH])
    intervals = {name: median_interval(values) for name, values in ratios.items() if name != FLOOR}
    return ratios, intervals


def timing_row(name, timings, ratios, intervals):
    """A program's timing cells, a table row that more cells may follow."""
    seconds = timings.seconds[name]
    ratio = ("1 (itself) | -" if name == FLOOR else
             f"{ratio_text(ratios[name], intervals[name])} | {interval_text(percentile_band(ratios[name]))}")
    return (f"| {name} | {milliseconds(statistics.median(seconds))} | {milliseconds(min(seconds))} | "
            f"{ratio} | {'/'.join(str(count) for count in sorted(timings.processes[name]))} |")


def ratio_verdicts(ratios, intervals):
    """The A/A control's line and the two ratio targets' verdicts."""
    control = intervals[CONTROL]
    return [
        f"- A/A control, second copy of the floor over the floor: {ratio_text(ratios[CONTROL], control)}, "
        f"{'within' if control_is_quiet(control) else 'NOT within'} {BAND}",
        f"- launcher over floor: {ratio_text(ratios[LAUNCHER], intervals[LAUNCHER])} "
        f"(target at most {FLOOR_RATIO_TARGET}): {verdict(intervals[LAUNCHER], FLOOR_RATIO_TARGET, control)}",
        f"- launcher over batch file: {ratio_text(ratios[OVER_BATCH], intervals[OVER_BATCH])} "
        f"(target at most {BATCH_RATIO_TARGET}): "
        f"{verdict(intervals[OVER_BATCH], BATCH_RATIO_TARGET, control)}",
    ]


def table_lines(timings, image_cells=None, notes=(), figure=None, more_verdicts=()):
    """The ratios' paragraph, the timing table (each row followed by image_cells[name] when given),
    notes on the programs, the failed runs, a figure, the targets and their verdicts."""
    ratios, intervals = ratios_and_intervals(timings.seconds)
    header, rule = (TIMING_HEADER, TIMING_RULE) if image_cells is None else \
        (TIMING_HEADER + IMAGE_HEADER, TIMING_RULE + IMAGE_RULE)
    rows = [timing_row(name, timings, ratios, intervals) + ("" if image_cells is None else image_cells[name])
            for name in PROGRAM_NAMES]
    failures = "; ".join(timings.failures) if timings.failures else "none"
    lines = [RATIOS_PARAGRAPH, "", header, rule, *rows, ""]
    if notes:
        lines += [*notes, ""]
    lines += [f"Failed runs, whose rounds were run again: {failures}.", ""]
    if timings.retried:
        lines += ["Creations refused with Wine's internal error 1359 and made again: "
                  f"{'; '.join(timings.retried)}.", ""]
    if figure:
        lines += [figure, ""]
    return lines + [TARGETS_PARAGRAPH, "", *ratio_verdicts(ratios, intervals), *more_verdicts, ""]


def image_cells(images):
    """Each program's image columns; the batch file's file is the .bat."""
    cells = {BATCH: f" {len(BATCH_BYTES)} (the .bat) | - | - | - |"}
    for name, image in images.items():
        imports = "; ".join(f"{dll}: {', '.join(names)}" for dll, names in image["imports"])
        sections = ", ".join(f"{section} {size}/{raw}" for section, size, raw in image["sections"])
        cells[name] = f" {image['size']} | {image['resource_raw']} | {imports} | {sections} |"
    return cells


def wine_report(timings, host, rounds, warmup, plot_name):
    """The report of a run under Wine, with the images and the host's measurements."""
    code_and_data = host.launcher_code_and_data
    total, fake = host.startup_instructions
    notes = [
        "- floor: our own runtime-free program that only starts the client with the launcher's command line, "
        "closes both handles and exits; it imports user32 (a message box on failure) and carries "
        + ("the launcher's manifest (res/launcher.manifest)." if host.images[FLOOR]["manifest"] else
           "NO manifest: res/launcher.manifest was missing when it was built."),
        "- floor, second copy: a byte-identical copy of the floor in an installation folder of its own. Its ratio "
        "to the floor would be 1 on a quiet machine; how far its interval strays is what the measurement cannot "
        "tell apart.",
        "- floor, kernel32 alone: the same program without user32 and without a manifest.",
        f"- batch file: `{BATCH_LINE}`, run as `cmd.exe /c`; under Wine its processes are cmd.exe, conhost.exe "
        "for cmd.exe's new console, start.exe (Wine's `start`) and the client.",
    ]
    code_and_data_verdict = (
        f"- launcher code and data (stripped file minus raw resource section): {code_and_data} bytes "
        f"(target at most {CODE_AND_DATA_LIMIT}): {'met' if code_and_data <= CODE_AND_DATA_LIMIT else 'not met'}")
    lines = [
        "# Benchmarks",
        "",
        f"Run on {host.when} by `make bench`.",
        "",
        f"Machine: {host.machine}.",
        "",
        f"Each program's whole life under Wine, from CreateProcessW to its exit, timed with "
        f"QueryPerformanceCounter: {rounds} rounds over the {len(PROGRAM_NAMES)} programs, after {warmup} warm-up "
        f"rounds. Round r starts at program r mod {len(PROGRAM_NAMES)} of the list below and goes on in list order, "
        "so each program takes each place in a round equally often. The driver, a GUI program as a shell is, "
        "creates each run suspended, puts it in a job of its own and resumes it (all inside the timed span); the "
        "next run starts once that job is empty, the client included, so runs never overlap and the client's life "
        "is not counted. Each program sits in its own installation folder (its working directory) with a client "
        "that only calls ExitProcess(0).",
        "",
        *table_lines(timings, image_cells(host.images), notes, f"![Each program's time in each round]({plot_name})",
                     [code_and_data_verdict]),
        "The launcher's own work on the host, which repeats where wall time does not: one pass of the "
        f"start-up sequence (wWinMain) against the host fake of the Windows operations is {total:,} instructions "
        f"(callgrind), the fake included; {fake:,} of them are the fake's operations and {total - fake:,} the "
        "launcher's code.",
        "",
    ]
    return "\n".join(lines)


def results_report(timings, source, label):
    """The timing table and verdicts of a driver results file alone."""
    lines = [
        f"# Benchmarks on {label}",
        "",
        f"From the driver results file `{source}` alone, by `bench/run_bench.py --results`.",
        "",
        f"Each program's whole life, from CreateProcessW to its exit, timed by the driver with "
        f"QueryPerformanceCounter: {len(timings.seconds[FLOOR])} recorded rounds over the {len(PROGRAM_NAMES)} "
        "programs, each run in a job of its own, the next once that job is empty, as `make bench` does under Wine. "
        "The file says nothing of the machine, the images' sizes or the start-up pass's instructions: those come "
        "from `make bench`.",
        "",
        *table_lines(timings),
    ]
    return "\n".join(lines)
