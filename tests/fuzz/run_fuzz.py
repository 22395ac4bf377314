"""Runs every libFuzzer target in build/fuzz at once, each for the given time, and ends with one
line, "fuzz: N passed, M failed, 0 skipped", where each target is one test. A target's new corpus entries
and crash artefacts go to build/fuzz/<target>/; the committed starting corpus under
tests/fuzz/corpus/<target>/ is only read.

  run_fuzz.py --seconds 60
"""

import argparse
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
from tests.harness import summary_line

BUILD = ROOT / "build" / "fuzz"
STARTING_CORPUS = ROOT / "tests" / "fuzz" / "corpus"
TARGETS = ("tail", "cut", "client_command_line", "formatter")
EXECUTED = re.compile(r"^stat::number_of_executed_units:\s*(\d+)$", re.MULTILINE)


def fuzz(target, seconds):
    """Returns (passed, report lines)."""
    work = BUILD / target
    corpus = work / "corpus"
    corpus.mkdir(parents=True, exist_ok=True)
    log = work / "fuzz.log"
    # The first corpus folder takes what libFuzzer finds; the committed one comes second.
    command = [str(BUILD / f"fuzz_{target}"), f"-max_total_time={seconds}", "-timeout=10", "-print_final_stats=1",
               f"-artifact_prefix={work}/", str(corpus), str(STARTING_CORPUS / target)]
    with open(log, "wb") as output:
        try:
            finished = subprocess.run(command, cwd=work, stdin=subprocess.DEVNULL, stdout=output,
                                      stderr=subprocess.STDOUT, timeout=seconds + 60, check=False)
            code = finished.returncode
        except subprocess.TimeoutExpired:
            code = "timed out"
        except OSError as error:  # not built
            code = error.strerror
    text = log.read_text(errors="replace")
    executed = EXECUTED.findall(text)
    executions = executed[-1] if executed else "?"
    passed = code == 0
    lines = [f"{target}: {'passed' if passed else 'FAILED'}, {executions} executions in {seconds} s"
             f" (log {log.relative_to(ROOT)})"]
    if not passed:
        lines.append(f"{target}: exit {code}; the end of its log:")
        lines += text.splitlines()[-40:]
    return passed, lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("targets", nargs="*", default=TARGETS)
    options = parser.parse_args()
    with ThreadPoolExecutor(max_workers=len(options.targets)) as pool:
        results = list(pool.map(lambda target: fuzz(target, options.seconds), options.targets))
    for _, lines in results:
        print("\n".join(lines))
    passed = sum(1 for ok, _ in results if ok)
    print(summary_line(passed, len(results) - passed, name="fuzz"))
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
