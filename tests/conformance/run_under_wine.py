"""Runs the conformance program under Wine against one launcher image, in a new prefix, and
prints its lines; then checks what a run must show (the Windows version of the prefix, the code
page, the load address; enough checks passed, few skipped, the report file the same lines, the
exit code) and ends with "NAME: N passed, M failed, K skipped".

  run_under_wine.py --name NAME
  environment: LAUNCHER         the launcher image (default: build/gcc's)
               WINDOWS_BUILD    the GNU build holding "Zorvane Launcher Conformance.exe" (default: build/gcc)
               PREFIX_WINDOWS_VERSION  a winecfg version for the prefix (default Wine's own)
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from tests.harness import parse_summary, summary_line
from tests.wine.wine import LAUNCHER, WINDOWS_BUILD, WINDOWS_VERSIONS, WinePrefix, windows_path
from tools.wine_prefix import default_windows_version

RUN_TIMEOUT = 600  # seconds; a run takes about 15 s on an idle machine
PROGRAM_NAME = "Zorvane Launcher Conformance.exe"
MINIMUM_PASSED = 20
UNSIGNED_HEADER = "launcher signature: not signed (WinVerifyTrust 0x800B0100)"
SIGNER_CHECK = re.compile(r"^(ok|FAIL|skip) signer\b")


def expectations(lines, exit_code, report_lines, windows_version):
    """The runner's own failures: what every run under Wine must show."""
    problems = []
    summary = parse_summary(lines[-1]) if lines else None
    if not summary:
        return ["expected the summary line last, got " + repr(lines[-1] if lines else "no output")]
    passed, failed, skipped = summary.passed, summary.failed, summary.skipped
    if exit_code != (1 if failed else 0):
        problems.append(f"expected exit {1 if failed else 0} with {failed} failed, got {exit_code}")
    if passed < MINIMUM_PASSED:
        problems.append(f"expected at least {MINIMUM_PASSED} checks passed, got {passed}")
    if skipped * 4 > passed:
        problems.append(f"expected at most a quarter as many skipped as passed, got {skipped} skipped")
    version = next((line for line in lines if line.startswith("Windows version: ")), "")
    wanted = WINDOWS_VERSIONS[windows_version or default_windows_version()]
    if not version.startswith(f"Windows version: {wanted} build "):
        problems.append(f"expected the Windows version {wanted} of the prefix, got {version!r}")
    for needed in ("ANSI code page: ", "Wine version: ", "launcher SHA-256: ", "elevated: "):
        if not any(line.startswith(needed) for line in lines):
            problems.append(f"expected a line {needed!r}, got none")
    if not any("load address" in line and "0x" in line for line in lines):
        problems.append("expected a line naming the load address, got none")
    if report_lines != lines:
        problems.append("expected the report file to hold the same lines as the output")
    return problems


def run_program(prefix, program, launcher, *arguments):
    """Runs the conformance program against launcher in prefix (several runs may share one), with
    arguments before its report option; returns its exit code, its lines, the lines of its report
    file and the end of Wine's output."""
    work = Path(tempfile.mkdtemp(dir=prefix.root, prefix="conformance-"))
    report, output, wine_log = work / "report.txt", work / "output.txt", work / "wine-output.txt"
    # Files, not pipes: a process Wine starts on the side (explorer, services) would hold a pipe
    # open long after the program has ended.
    with open(output, "wb") as stdout, open(wine_log, "wb") as stderr:
        exit_code = subprocess.run(["wine", str(program), windows_path(launcher), *arguments,
                                    "--report", windows_path(report)],
                                   env=prefix.env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                   timeout=RUN_TIMEOUT, check=False).returncode
    lines = output.read_text(encoding="utf-8", errors="replace").splitlines()
    report_lines = report.read_text(encoding="utf-8").splitlines() if report.exists() else []
    return exit_code, lines, report_lines, wine_log.read_text(errors="replace")[-2000:]


def signed(image):
    """Whether the image's security directory names a certificate table."""
    data = Path(image).read_bytes()
    header = int.from_bytes(data[0x3C:0x40], "little")
    entry = header + 24 + 112 + 4 * 8  # PE32+: the fifth data directory
    return int.from_bytes(data[entry + 4:entry + 8], "little") != 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    options = parser.parse_args()
    windows_version = os.environ.get("PREFIX_WINDOWS_VERSION") or None

    prefix = WinePrefix(WINDOWS_BUILD, windows_version)
    try:
        exit_code, lines, report_lines, wine_output = run_program(prefix, WINDOWS_BUILD / PROGRAM_NAME, LAUNCHER)
    finally:
        prefix.close()

    print("\n".join(lines))
    problems = expectations(lines, exit_code, report_lines, windows_version)
    if not signed(LAUNCHER) and UNSIGNED_HEADER not in lines:
        problems.append(f"expected the line {UNSIGNED_HEADER!r} for an unsigned launcher, got none")
    if any(SIGNER_CHECK.match(line) for line in lines):
        problems.append("expected no signer check without --signer, got one")
    for problem in problems:
        print(f"FAIL runner: {problem}")
    if problems:
        print("Wine's output:", wine_output)
    summary = parse_summary(lines[-1]) if lines else None
    passed, failed, skipped = (summary.passed, summary.failed, summary.skipped) if summary else (0, 0, 0)
    failed += len(problems)
    print(summary_line(passed, failed, skipped, options.name))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
