"""The driver's rounds under Wine, in a throwaway prefix."""

import subprocess

from tools.wine_prefix import WinePrefix, windows_path

from .programs import instruction_lines
from .results import read_results

DRIVER_TIMEOUT = 1800  # seconds for all rounds


def time_programs(windows_build, launcher, rounds, warmup):
    """The timings of the driver's rounds, and its results file's text."""
    prefix = WinePrefix()
    try:
        timings = prefix.root / "timings.txt"
        lines = instruction_lines(prefix.drive_c / "Bench", "C:\\Bench", windows_build, launcher, rounds, warmup,
                                  windows_path(timings))
        instructions = prefix.root / "instructions.txt"
        instructions.write_bytes(("\n".join(lines) + "\n").encode("utf-8"))
        with open(prefix.root / "driver.log", "wb") as log:
            code = subprocess.run(["wine", str(windows_build / "driver.exe"), windows_path(instructions)],
                                  env=prefix.env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                  timeout=DRIVER_TIMEOUT, check=False).returncode
        checked = read_results(timings)  # names the driver's error line, when it wrote one
        if code != 0:
            raise SystemExit(f"the driver failed with {code}")
        return checked, timings.read_text(encoding="ascii")
    finally:
        prefix.close()
