"""run_bench.py's tables from a driver results file alone, as the CI's benchmark job makes them
from the Windows runners' files: the numbers and verdicts of a small file whose ratios are known,
and the refusal, in one line that repeats none of it, of a file the driver did not write; and the
same table in the Wine mode's report, with the images' columns and the host's measurements."""

import contextlib
import io
import tempfile
import unittest
from pathlib import Path
from unittest import mock

ROOT = Path(__file__).resolve().parents[2]
from bench import run_bench
from bench.benchlib import programs, report, results, wine_run

FLOOR_TICKS = [50000, 60000, 70000, 80000, 140000]  # at 1 MHz: 50 to 140 ms, median 70, mean 80
PROCESSES = {programs.BATCH: 3}


def results_text(factors, rounds=5, failed=("2\tlauncher\t1\t1\t0",)):
    """A file as the driver writes it: failed runs, the frequency, then each round's runs in the
    round's order; each program's time is the floor's of that round times its factor."""
    names = list(programs.PROGRAM_NAMES)
    lines = [f"failed={line}" for line in failed] + ["frequency=1000000"]
    for round_number in range(rounds):
        first = round_number % len(names)
        for name in names[first:] + names[:first]:
            ticks = round(FLOOR_TICKS[round_number % len(FLOOR_TICKS)] * factors.get(name, 1))
            lines.append(f"run={round_number}\t{name}\t{ticks}\t{PROCESSES.get(name, 2)}\t0")
    return "\n".join(lines) + "\n"


KNOWN = {programs.CONTROL: 1, programs.KERNEL32_FLOOR: 0.6, programs.LAUNCHER: 1.5, programs.BATCH: 3}


class TablesFromResultsTest(unittest.TestCase):
    def tables(self, data, label="windows-2022"):
        with tempfile.TemporaryDirectory() as folder:
            results_file, output = Path(folder) / "driver-results.txt", Path(folder) / "tables" / "benchmarks.md"
            results_file.write_bytes(data if isinstance(data, bytes) else data.encode())
            with contextlib.redirect_stdout(io.StringIO()):
                run_bench.tables_from_results(results_file, label, output)
            return output.read_text()

    def test_the_table_and_verdicts_of_known_ratios(self):
        table = self.tables(results_text(KNOWN))
        for line in [
            "# Benchmarks on windows-2022",
            "| floor | 70.00 | 50.00 | 1 (itself) | - | 2 |",
            "| floor, second copy (A/A control) | 70.00 | 50.00 | 1.000 (95% interval 1.000-1.000) | 1.000-1.000 | 2 |",
            "| floor, kernel32 alone, no manifest | 42.00 | 30.00 | 0.600 (95% interval 0.600-0.600) | 0.600-0.600 | 2 |",
            "| launcher | 105.00 | 75.00 | 1.500 (95% interval 1.500-1.500) | 1.500-1.500 | 2 |",
            "| batch file, by cmd.exe /c | 210.00 | 150.00 | 3.000 (95% interval 3.000-3.000) | 3.000-3.000 | 3 |",
            "Failed runs, whose rounds were run again: round 2, launcher: exit code 1, 1 processes.",
            "- A/A control, second copy of the floor over the floor: 1.000 (95% interval 1.000-1.000), within 0.97-1.03",
            "- launcher over floor: 1.500 (95% interval 1.500-1.500) (target at most 1.03): not met",
            "- launcher over batch file: 0.500 (95% interval 0.500-0.500) (target at most 0.65): met",
        ]:
            with self.subTest(line=line):
                self.assertIn(line + "\n", table)
        self.assertIn("5 recorded rounds over the 5 programs", table)

    def test_verdicts_follow_the_control(self):
        cases = [
            # factors over the known ones, the lines expected
            ({programs.LAUNCHER: 1.02}, ["launcher over floor: 1.020 (95% interval 1.020-1.020) (target at most 1.03): met"]),
            ({programs.LAUNCHER: 2.1}, ["launcher over batch file: 0.700 (95% interval 0.700-0.700) "
                                        "(target at most 0.65): not met"]),
            ({programs.CONTROL: 1.05}, ["1.050 (95% interval 1.050-1.050), NOT within 0.97-1.03",
                                        "(target at most 1.03): inconclusive: too noisy",
                                        "(target at most 0.65): inconclusive: too noisy"]),
        ]
        for factors, expected in cases:
            with self.subTest(factors=factors):
                table = self.tables(results_text(dict(KNOWN, **factors)))
                for line in expected:
                    self.assertIn(line, table)

    def test_a_file_the_driver_did_not_write_is_refused_in_one_line(self):
        valid = results_text(KNOWN).encode()
        marker = b"\x1b[2J"
        first_launcher_run = valid.index(b"\tlauncher\t") + 1
        cases = {
            "an unknown program": valid.replace(b"\tlauncher\t", b"\t" + marker + b"launcher\t", 1),
            "the driver's error line": valid + b"error=" + marker + b"\n",
            "a byte outside ASCII": valid[:first_launcher_run] + b"\xff" + valid[first_launcher_run:],
            "no frequency": valid.replace(b"frequency=1000000\n", b""),
            "the frequency after the runs": valid.replace(b"frequency=1000000\n", b"") + b"frequency=1000000\n",
            "two frequencies": valid.replace(b"frequency=1000000\n", b"frequency=1000000\nfrequency=1000000\n"),
            "a program without runs": b"".join(line for line in valid.splitlines(True) if b"\tbatch file" not in line),
            "unequal rounds": b"".join(line for line in valid.splitlines(True) if not line.startswith(b"run=4\tlauncher")),
            "one round": results_text(KNOWN, rounds=1).encode(),
            "zero ticks": valid.replace(b"\t50000\t", b"\t0\t", 1),
            "a run that went wrong": valid.replace(b"\t2\t0\n", b"\t2\t1\n", 1),
            "carriage returns": valid.replace(b"\n", b"\r\n"),
            "cut short": valid[:-1],
            "empty": b"",
            "more than the limit": valid + marker + b"\n" * results.RESULTS_LIMIT,
            "a whole file over the limit": valid,
            "a line too long": valid + b"run=4\tfloor\t" + b"9" * 5000 + b"\t2\t0\n",
        }
        for case, data in cases.items():
            with self.subTest(case=case):
                limit = len(valid) - 1 if case == "a whole file over the limit" else results.RESULTS_LIMIT
                with self.assertRaises(SystemExit) as refusal, mock.patch.object(results, "RESULTS_LIMIT", limit):
                    self.tables(data)
                message = str(refusal.exception.code)
                self.assertEqual(len(message.splitlines()), 1, message)
                self.assertNotIn(marker.decode(), message)
                self.assertNotIn("\ufffd", message)

    def test_the_drivers_error_is_named(self):
        valid = results_text(KNOWN).encode()
        for error in ("launcher, round 3: AssignProcessToJobObject failed with 5",
                      "floor, second copy (A/A control), round -1: CreateProcessW failed with 2",
                      "batch file, by cmd.exe /c, round 0: job setup failed with 8", "10 rounds failed"):
            with self.subTest(error=error):
                with self.assertRaises(SystemExit) as refusal:
                    self.tables(b"error=" + error.encode() + b"\n" + valid)
                self.assertIn(f"the driver stopped with an error ({error}), its rounds are incomplete",
                              str(refusal.exception.code))

    def test_creations_made_again_after_1359_are_named_and_nothing_else_passes_for_them(self):
        table = self.tables("retried=3\tlauncher\t2\n" + results_text(KNOWN))
        self.assertIn("Creations refused with Wine's internal error 1359 and made again: round 3, launcher: 2 times.\n",
                      table)
        self.assertNotIn("made again", self.tables(results_text(KNOWN)))
        for line in ("retried=3\tlauncher\t0", "retried=3\tlauncher\t4", "retried=3\tclient\t1"):
            with self.subTest(line=line), self.assertRaises(SystemExit):
                self.tables(line + "\n" + results_text(KNOWN))

    def test_a_label_that_is_not_a_plain_name_is_refused(self):
        for label in ("windows 2022", "\x1b[2J", "../up", "a" * 65):
            with self.subTest(label=label):
                with self.assertRaises(SystemExit):
                    self.tables(results_text(KNOWN), label=label)


def image(size, resource_raw, manifest=True):
    return {"size": size, "resource_raw": resource_raw, "manifest": manifest,
            "imports": [("KERNEL32.dll", ["CloseHandle", "CreateProcessW"]), ("USER32.dll", ["MessageBoxA"])],
            "sections": [(".text", 1904, 2048), (".rsrc", 1000, 1024)]}


class WineReportTest(unittest.TestCase):
    def wine_report(self, launcher_code_and_data=6144, floor_manifest=True):
        images = {name: image(5120, 1536, floor_manifest) for name in programs.PROGRAM_NAMES[:3]}
        images[programs.LAUNCHER] = image(156160, 1000)
        host = report.HostFacts("2026-12-25 15:00 UTC", "a test machine", images, launcher_code_and_data, (24891, 23162))
        return report.wine_report(results.parse_timings(results_text(KNOWN)), host, 5, 2, "rounds.svg")

    def test_the_table_carries_each_images_columns(self):
        text = self.wine_report()
        for line in [
            "| program | median ms | min ms | ratio to floor: median (95% interval) | ratio to floor p10-p90 | "
            "processes per run | file bytes | .rsrc raw bytes | imports | sections (bytes: content/raw) |",
            "| --- | ---: | ---: | --- | --- | ---: | ---: | ---: | --- | --- |",
            "| launcher | 105.00 | 75.00 | 1.500 (95% interval 1.500-1.500) | 1.500-1.500 | 2 | 156160 | 1000 | "
            "KERNEL32.dll: CloseHandle, CreateProcessW; USER32.dll: MessageBoxA | .text 1904/2048, .rsrc 1000/1024 |",
            "| batch file, by cmd.exe /c | 210.00 | 150.00 | 3.000 (95% interval 3.000-3.000) | 3.000-3.000 | 3 | "
            f"{len(programs.BATCH_BYTES)} (the .bat) | - | - | - |",
            "- launcher over floor: 1.500 (95% interval 1.500-1.500) (target at most 1.03): not met",
            "![Each program's time in each round](rounds.svg)",
        ]:
            with self.subTest(line=line):
                self.assertIn(line + "\n", text)
        self.assertIn("is 24,891 instructions (callgrind), the fake included; 23,162 of them are the fake's "
                      "operations and 1,729 the launcher's code.", text)

    def test_the_launchers_code_and_data_and_the_floors_manifest(self):
        cases = [
            # launcher's code and data, floor's manifest, what the report says
            (6144, True, "minus raw resource section): 6144 bytes (target at most 6144): met"),
            (6145, True, "minus raw resource section): 6145 bytes (target at most 6144): not met"),
            (6144, True, "carries the launcher's manifest (res/launcher.manifest)."),
            (6144, False, "carries NO manifest: res/launcher.manifest was missing when it was built."),
        ]
        for code_and_data, manifest, expected in cases:
            with self.subTest(code_and_data=code_and_data, manifest=manifest):
                self.assertIn(expected, self.wine_report(code_and_data, manifest))


class WineRunTest(unittest.TestCase):
    """The Wine runner's verdict on the driver's exit code and results file, with the driver's run faked."""

    def time_programs(self, exit_code, written):
        with tempfile.TemporaryDirectory() as folder:
            windows_build = Path(folder) / "windows"
            windows_build.mkdir()
            for name in ("floor.exe", "floor_kernel32.exe", "client.exe", "driver.exe", "launcher.exe"):
                (windows_build / name).write_bytes(b"MZ")

            class Prefix:
                def __init__(self):
                    self.root = Path(folder) / "prefix"
                    self.drive_c = self.root / "drive_c"
                    self.env = {}

                def close(self):
                    pass

            def run_driver(command, **_):
                (Path(folder) / "prefix" / "timings.txt").write_bytes(written)
                return mock.Mock(returncode=exit_code)

            with mock.patch.object(wine_run, "WinePrefix", Prefix), \
                    mock.patch.object(wine_run.subprocess, "run", run_driver):
                return wine_run.time_programs(windows_build, windows_build / "launcher.exe", 5, 1)

    def test_the_drivers_exit_and_results(self):
        valid = results_text(KNOWN).encode()
        error = b"error=launcher, round 3: CreateProcessW failed with 1359\n"
        cases = [
            # driver's exit code, what it wrote, the refusal (None: the timings are used)
            (0, valid, None),
            (1, error + b"frequency=1000000\n", "the driver stopped with an error (launcher, round 3: CreateProcessW "
                                              "failed with 1359), its rounds are incomplete"),
            (1, valid, "the driver failed with 1"),
            (0, valid.replace(b"\tlauncher\t", b"\tother\t", 1), "is not a line the driver writes"),
        ]
        for exit_code, written, refusal in cases:
            with self.subTest(exit_code=exit_code, refusal=refusal):
                if refusal is None:
                    timings, text = self.time_programs(exit_code, written)
                    self.assertEqual(timings, results.parse_timings(valid.decode()))
                    self.assertEqual(text, valid.decode())
                    continue
                with self.assertRaises(SystemExit) as stopped:
                    self.time_programs(exit_code, written)
                self.assertIn(refusal, str(stopped.exception.code))


if __name__ == "__main__":
    unittest.main()
