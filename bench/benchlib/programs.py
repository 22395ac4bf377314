"""The programs the driver times, each in an installation folder of its own, laid out for a run
under Wine or for a native run on Windows."""

import shutil

EXE_NAME = "Zorvane Launcher.exe"
BATCH_NAME = "Zorvane Launcher.bat"
BATCH_LINE = 'start "" "%~dp0_retail_\\x86_64\\Zorvane.exe" -launch %*'
BATCH_BYTES = (BATCH_LINE + "\r\n").encode("ascii")
CMD = "C:\\windows\\system32\\cmd.exe"
# Where the CI's Windows job puts its artifact: the absolute paths of a native run's instruction file.
WINDOWS_ROOT = "C:\\zorvane-ci"

FLOOR = "floor"
CONTROL = "floor, second copy (A/A control)"
KERNEL32_FLOOR = "floor, kernel32 alone, no manifest"
LAUNCHER = "launcher"
BATCH = "batch file, by cmd.exe /c"
PROGRAM_NAMES = (FLOOR, CONTROL, KERNEL32_FLOOR, LAUNCHER, BATCH)


class Program:
    """One program the driver times, in an installation folder of its own."""

    def __init__(self, name, folder, image=None):
        self.name = name
        self.folder = folder  # under the driver's bench folder
        self.image = image  # the executable on the host, None for the batch file


def programs(windows_build, launcher):
    """The programs in PROGRAM_NAMES order, from the folder of the benchmark's Windows build."""
    return [
        Program(FLOOR, "floor", windows_build / "floor.exe"),
        Program(CONTROL, "floor-copy", windows_build / "floor.exe"),
        Program(KERNEL32_FLOOR, "floor-kernel32", windows_build / "floor_kernel32.exe"),
        Program(LAUNCHER, "launcher", launcher),
        Program(BATCH, "batch"),
    ]


def install(bench_folder, windows_bench_folder, program, client):
    """Lays out bench_folder/FOLDER, which the driver sees as windows_bench_folder\\FOLDER, with the
    program and the client; returns the driver's program line."""
    folder = bench_folder / program.folder
    client_path = folder / "_retail_" / "x86_64" / "Zorvane.exe"
    client_path.parent.mkdir(parents=True)
    shutil.copyfile(client, client_path)
    windows_folder = f"{windows_bench_folder}\\{program.folder}"
    if program.image is None:
        (folder / BATCH_NAME).write_bytes(BATCH_BYTES)
        application = CMD
        command_line = f'cmd.exe /c "{windows_folder}\\{BATCH_NAME}"'
    else:
        shutil.copyfile(program.image, folder / EXE_NAME)
        application = f"{windows_folder}\\{EXE_NAME}"
        command_line = f'"{application}"'
    return "\t".join([program.name, application, command_line, windows_folder])


def instruction_lines(bench_folder, windows_bench_folder, windows_build, launcher, rounds, warmup, result):
    """Installs every program under bench_folder; the driver's instruction lines, result its results file."""
    lines = [f"warmup={warmup}", f"rounds={rounds}", f"result={result}"]
    for program in programs(windows_build, launcher):
        lines.append("program=" + install(bench_folder, windows_bench_folder, program, windows_build / "client.exe"))
    return lines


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
    windows_build = bench_build / "windows"
    command = windows_run_command(windows_bench)
    notes = [f"The benchmark's driver and programs, laid out for a run on Windows itself from {windows_bench}.",
             "The CI's Windows job runs them in a command prompt with",
             f"    {command}",
             f"and uploads {WINDOWS_ROOT}\\driver-results.txt; bench/run_bench.py --results makes the tables from it."]
    assert not any("=" in note for note in notes)
    lines = notes + instruction_lines(bench, windows_bench, windows_build, launcher, rounds, warmup,
                                      f"{WINDOWS_ROOT}\\driver-results.txt")
    shutil.copyfile(windows_build / "driver.exe", bench / "driver.exe")
    (bench / "instructions.txt").write_bytes(("\r\n".join(lines) + "\r\n").encode("utf-8"))
    return command
