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
import re
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))  # run as a script: bench and tools from the root
from bench.benchlib.programs import PROGRAM_NAMES, lay_out_for_windows, programs  # noqa: E402
from bench.benchlib.report import HostFacts, results_report, wine_report  # noqa: E402
from bench.benchlib.results import read_results  # noqa: E402

LABEL = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}")


def write(text, output):
    print(text)
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_text(text, encoding="utf-8")


def tables_from_results(results, label, output):
    if label is None:
        label = "the machine that ran the driver"
    elif not LABEL.fullmatch(label):
        raise SystemExit("--label: letters, digits, '.', '_' and '-' only, at most 64")
    write(results_report(read_results(results), results.name, label), output)
    print(f"written to {output}")


def bench_under_wine(bench_build, launcher, rounds, warmup, output):
    from bench.benchlib import host, plot, wine_run  # here: the other modes need neither pefile nor matplotlib
    plot_path = output.with_name(output.stem + "-rounds.svg")
    results = output.with_name(output.stem + "-driver-results.txt")
    startup_instructions = host.count_startup_instructions(bench_build / "host" / "startup_pass")
    timings, driver_results = wine_run.time_programs(bench_build / "windows", launcher, rounds, warmup)
    images = {program.name: host.image_facts(program.image)
              for program in programs(bench_build / "windows", launcher) if program.image}
    facts = HostFacts(f"{datetime.datetime.now().astimezone():%Y-%m-%d %H:%M %Z}", host.machine_line(), images,
                      host.stripped_code_and_data(launcher), startup_instructions)
    write(wine_report(timings, facts, rounds, warmup, plot_path.name), output)
    results.write_text(driver_results, encoding="utf-8")
    plot.plot_rounds(timings.seconds, PROGRAM_NAMES, plot_path)
    print(f"written to {output}, {results} and {plot_path}")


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
    elif options.windows_layout:
        print(lay_out_for_windows(Path(options.windows_layout), bench_build, launcher, options.rounds,
                                  options.warmup))
    else:
        bench_under_wine(bench_build, launcher, options.rounds, options.warmup, output)


if __name__ == "__main__":
    main()
