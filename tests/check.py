"""Runs every suite: the host unit tests, the image tests and the end-to-end tests under Wine.
Ends with one line, "N passed, M failed", over all of them."""

import argparse
import json
import os
import subprocess
import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def run_host_tests(host_build):
    report = Path(host_build).resolve() / "host-tests.json"
    report.unlink(missing_ok=True)
    binary = Path(host_build) / "tests" / "host" / "host_tests"
    subprocess.run([str(binary), f"--gtest_output=json:{report}", "--gtest_brief=1"], stdin=subprocess.DEVNULL,
                   timeout=600, check=False)
    if not report.exists():
        print("host tests: no report (the test binary crashed)")
        return 0, 1
    results = json.loads(report.read_text())
    failed = results["failures"] + results.get("errors", 0)
    print(f"host tests: {results['tests'] - failed} passed, {failed} failed")
    return results["tests"] - failed, failed


def run_python_suite(name, folder):
    sys.path.insert(0, str(folder))
    suite = unittest.defaultTestLoader.discover(str(folder), top_level_dir=str(folder))
    result = unittest.TextTestRunner(verbosity=1, stream=sys.stdout).run(suite)
    sys.path.remove(str(folder))
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    passed = result.testsRun - failed - len(result.skipped)
    print(f"{name}: {passed} passed, {failed} failed")
    return passed, failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host-build", default="build/host")
    parser.add_argument("--windows-build", default="build/windows")
    options = parser.parse_args()
    os.chdir(ROOT)
    os.environ["WINDOWS_BUILD"] = str(Path(options.windows_build).resolve())
    os.environ["LAUNCHER"] = str(ROOT / "dist" / "Zorvane Launcher.exe")

    totals = [run_host_tests(options.host_build),
              run_python_suite("image tests", ROOT / "tests" / "image"),
              run_python_suite("end-to-end tests under Wine", ROOT / "tests" / "wine")]
    passed = sum(p for p, _ in totals)
    failed = sum(f for _, f in totals)
    sys.stdout.flush()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
