"""The built launcher under Wine, in real installation folders, starting a probe client."""

import os
import re
import shutil
import struct
import time
import unittest
from pathlib import Path

from wine import (DEFAULT_WINDOWS_VERSION, WINDOWS_VERSIONS, calls_from_image, code_units, module_prefix,
                  read_probe_record, shows_internal_error, windows_path)

WINDOWS_BUILD = Path(os.environ.get("WINDOWS_BUILD", "build/windows")).resolve()
LAUNCHER = Path(os.environ.get("LAUNCHER", "dist/Zorvane Launcher.exe")).resolve()
PROBE = WINDOWS_BUILD / "tests" / "wine" / "probe_client.exe"
LAUNCHER_NAME = "Zorvane Launcher.exe"
CLIENT_COMMAND = '"_retail_\\x86_64\\Zorvane.exe" -launch'
NOT_FOUND_TEXT = b"Zorvane \xf1lient not found.\n"
CREATE_FAILED_TEXT = re.compile(rb"\ACreate process failed, error = 0x[0-9A-F]{8}\n\Z")
# The prefix's Windows version (a winecfg name), or Wine's default when unset.
PREFIX_WINDOWS_VERSION = os.environ.get("PREFIX_WINDOWS_VERSION") or None
# Windows starts no process whose command line has more code units than this.
CLIENT_COMMAND_LINE_LIMIT = 32766
TAIL_LIMIT = CLIENT_COMMAND_LINE_LIMIT - len(CLIENT_COMMAND) - 1

prefix = None


def setUpModule():
    global prefix
    prefix = module_prefix(WINDOWS_BUILD, PREFIX_WINDOWS_VERSION)


def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class Installation:
    """A launcher in folder (a path in the prefix's drive C), with what stands at the client path."""

    def __init__(self, windows_folder, client="probe"):
        self.windows_folder = windows_folder.rstrip("\\")
        relative = windows_folder[3:].replace("\\", "/")
        self.folder = prefix.drive_c / relative if relative else prefix.drive_c
        self.folder.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(LAUNCHER, self.folder / LAUNCHER_NAME)
        client_path = self.folder / "_retail_" / "x86_64" / "Zorvane.exe"
        client_path.parent.mkdir(parents=True, exist_ok=True)
        if client == "probe":
            shutil.copyfile(PROBE, client_path)
        elif client == "folder":
            client_path.mkdir()
        elif client == "text":
            client_path.write_text("not a program\n")
        self.records = Path(prefix.root) / "records"
        self.records.mkdir(exist_ok=True)

    @property
    def launcher(self):
        return self.windows_folder + "\\" + LAUNCHER_NAME

    @property
    def client(self):
        return self.windows_folder + "\\_retail_\\x86_64\\Zorvane.exe"

    def remove(self):
        (self.folder / LAUNCHER_NAME).unlink()
        shutil.rmtree(self.folder / "_retail_")

    def run(self, command_line=None, env=None, **options):
        """Starts the launcher and returns (starter record, probe record or None)."""
        record = self.records / f"probe-{time.monotonic_ns()}.txt"
        run_env = {"ZORVANE_PROBE_RECORD": windows_path(record), **(env or {})}
        if command_line is None:
            command_line = f'"{self.launcher}"'
        result = prefix.start(self.launcher, command_line, env=run_env, **options)
        if shows_internal_error(result["exit_code"], result["boxes"]):
            raise AssertionError("Wine's internal error 1359: more prefixes ran at once than the machine holds")
        if result["exit_code"] == 0:
            wait_for(record.exists)
        return result, read_probe_record(record)


class LaunchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.install = Installation("C:\\Games\\Zorvane")

    @classmethod
    def tearDownClass(cls):
        cls.install.remove()

    def assertLaunched(self, result, probe):
        self.assertEqual((result["exit_code"], result["timed_out"], result["box_count"]), (0, 0, 0))
        self.assertIsNotNone(probe, "the client never ran")

    def test_starts_the_client_with_the_switch_in_the_launcher_folder(self):
        result, probe = self.install.run()
        self.assertLaunched(result, probe)
        self.assertEqual(probe["command_line"], CLIENT_COMMAND)
        self.assertEqual(probe["current_directory"], self.install.windows_folder)
        self.assertEqual(probe["module"], self.install.client)

    def test_forwards_the_tail_unaltered(self):
        launcher = f'"{self.install.launcher}"'
        cases = [
            (f"{launcher} -window 2", f"{CLIENT_COMMAND} -window 2"),
            (f'{launcher}  -name "a b" c\\" d\\\\ \t ', f'{CLIENT_COMMAND} -name "a b" c\\" d\\\\ \t '),
            (f"{launcher} -n Zörvane Ñ", f"{CLIENT_COMMAND} -n Zörvane Ñ"),
            (f"{launcher}   ", CLIENT_COMMAND),
            (f" {launcher} -a", f"{CLIENT_COMMAND} {launcher} -a"),
        ]
        for command_line, expected in cases:
            with self.subTest(command_line=command_line):
                result, probe = self.install.run(command_line)
                self.assertLaunched(result, probe)
                self.assertEqual(probe["command_line"], expected)

    def test_client_runs_under_the_prefix_windows_version(self):
        result, probe = self.install.run()
        self.assertLaunched(result, probe)
        major_minor = probe["os_version"].rsplit(".", 1)[0]
        self.assertEqual(major_minor, WINDOWS_VERSIONS[PREFIX_WINDOWS_VERSION or DEFAULT_WINDOWS_VERSION])

    def test_caller_in_another_folder(self):
        result, probe = self.install.run(directory="C:\\windows")
        self.assertLaunched(result, probe)
        self.assertEqual(probe["current_directory"], self.install.windows_folder)

    def test_requested_show_state_does_not_reach_the_client(self):
        result, probe = self.install.run(show=7)  # SW_SHOWMINNOACTIVE
        self.assertLaunched(result, probe)
        self.assertEqual(probe["startup_flags"], "0x00000000")
        self.assertEqual(probe["show_window"], "0")
        self.assertEqual(probe["position"], "0,0,0,0")
        self.assertEqual(probe["title"], self.install.client)

    def test_returns_while_the_client_still_runs(self):
        release = Path(prefix.root) / "release"
        result, probe = self.install.run(env={"ZORVANE_PROBE_RELEASE": windows_path(release)})
        self.assertLaunched(result, probe)
        self.assertNotIn("released", probe, "the launcher waited for the client")
        release.touch()
        record = Path(prefix.root) / "records"
        self.assertTrue(wait_for(lambda: any("released=1" in p.read_text() for p in record.glob("probe-*.txt"))))


class InstallationPathTest(unittest.TestCase):
    def test_folder_with_blanks_and_non_ascii_letters(self):
        install = Installation("C:\\Spiele\\Zörvane Ñ Установка")
        try:
            result, probe = install.run(directory="C:\\users")
            self.assertEqual(result["exit_code"], 0)
            self.assertEqual(probe["current_directory"], install.windows_folder)
            self.assertEqual(probe["module"], install.client)
        finally:
            install.remove()

    def test_launcher_in_a_drive_root(self):
        # Started from another folder of drive C, whose current folder is not its root.
        install = Installation("C:\\")
        try:
            result, probe = install.run(directory="C:\\users")
            self.assertEqual((result["exit_code"], result["box_count"]), (0, 0))
            self.assertEqual(probe["current_directory"], "C:\\")
            self.assertEqual(probe["module"], "C:\\_retail_\\x86_64\\Zorvane.exe")
        finally:
            install.remove()


def tail_of_units(count):
    """A tail of exactly count UTF-16 code units: arguments, quotes, tabs and characters that
    take two units each."""
    characters, units = [], 0
    pattern = '-x "a b" \U0001F600\u00d1\t'
    while units < count:
        character = pattern[len(characters) % len(pattern)]
        if units + len(code_units(character)) > count:
            character = "z"
        characters.append(character)
        units += len(code_units(character))
    if characters[-1] <= " ":
        characters[-1] = "z"
    return "".join(characters)


class CommandLineLimitTest(unittest.TestCase):
    """The longest client command line Windows starts, and one unit more. The launcher's own line
    is "L " and the tail, the application name given apart, so that it stays within the limit too."""

    @classmethod
    def setUpClass(cls):
        cls.install = Installation("C:\\Games\\Limit")

    @classmethod
    def tearDownClass(cls):
        cls.install.remove()

    def test_longest_tail_reaches_the_client_whole(self):
        tail = tail_of_units(TAIL_LIMIT)
        result, probe = self.install.run("L " + tail)
        self.assertEqual((result["exit_code"], result["timed_out"], result["box_count"]), (0, 0, 0))
        self.assertIsNotNone(probe, "the client never ran")
        self.assertEqual(len(code_units(probe["command_line"])), CLIENT_COMMAND_LINE_LIMIT)
        self.assertEqual(probe["command_line"], f"{CLIENT_COMMAND} {tail}")

    def test_longer_tail_is_refused_before_the_client_starts(self):
        for units in (TAIL_LIMIT + 1, CLIENT_COMMAND_LINE_LIMIT - 2):
            with self.subTest(units=units):
                result, probe = self.install.run("L " + tail_of_units(units))
                self.assertEqual((result["exit_code"], result["timed_out"], result["box_count"]), (1, 0, 1))
                self.assertEqual(result["boxes"][0]["caption"], b"Error")
                self.assertEqual(result["boxes"][0]["text"], b"Create process failed, error = 0x000000CE\n")
                self.assertIsNone(probe, "the client ran")


class FailureTest(unittest.TestCase):
    def assertOneErrorBox(self, result):
        self.assertEqual((result["exit_code"], result["timed_out"], result["box_count"]), (1, 0, 1))
        box = result["boxes"][0]
        self.assertEqual(box["caption"], b"Error")
        self.assertEqual(box["buttons"], [b"OK"])
        self.assertNotIn("conhost.exe", box["owner_children"], "the launcher has a console")
        return box["text"]

    def test_missing_client(self):
        install = Installation("C:\\Games\\Missing", client=None)
        try:
            result, probe = install.run()
            self.assertEqual(self.assertOneErrorBox(result), NOT_FOUND_TEXT)
            self.assertIsNone(probe)
        finally:
            install.remove()

    def test_client_path_that_is_not_a_program(self):
        for client in ("folder", "text"):
            with self.subTest(client=client):
                install = Installation(f"C:\\Games\\Broken {client}", client=client)
                try:
                    result, probe = install.run()
                    self.assertRegex(self.assertOneErrorBox(result), CREATE_FAILED_TEXT)
                    self.assertIsNone(probe)
                finally:
                    install.remove()


def image_size(path):
    data = Path(path).read_bytes()
    header = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<I", data, header + 24 + 56)[0]  # SizeOfImage


def unquote(logged):
    """The text of a logged L"..." or "..." argument."""
    return logged[logged.index('"') + 1:-1]


FORBIDDEN = re.compile(r"Reg|Environment|CreateFile|OpenFile|WriteFile|ReadFile|WaitFor|NtWait|Sleep")


class SystemCallsTest(unittest.TestCase):
    """What the launcher's own image calls, read from Wine's relay log."""

    def relay_calls(self, install, name):
        log = Path(prefix.root) / f"relay-{name}.log"
        result, probe = install.run(relay_log=log)
        calls = calls_from_image(log, LAUNCHER_NAME, image_size(LAUNCHER))
        for function, _, _ in calls:
            self.assertNotRegex(function, FORBIDDEN)
        return result, probe, calls

    def expected_start(self, folder):
        escaped = folder.replace("\\", "\\\\")
        return [
            ("GetCommandLineW", []),
            ("GetModuleHandleW", ['L"user32.dll"']),
            ("GetProcAddress", ["<user32>", '"SetProcessDPIAware"']),
            ("SetProcessDPIAware", []),
            ("GetModuleHandleW", ["00000000"]),
            ("GetModuleFileNameW", ["<image base>", "<buffer>", "00000800"]),
            ("SetCurrentDirectoryW", [f'L"{escaped}"']),
            ("GetFileAttributesW", ['L"_retail_\\\\x86_64\\\\Zorvane.exe"']),
        ]

    def assertCalls(self, calls, expected):
        self.assertEqual([c[0] for c in calls], [e[0] for e in expected])
        for (function, arguments, _), (_, expected_arguments) in zip(calls, expected):
            with self.subTest(function=function):
                self.assertEqual(len(arguments), len(expected_arguments), arguments)
                for (value, text), wanted in zip(arguments, expected_arguments):
                    if not wanted.startswith("<"):
                        self.assertEqual(text if '"' in wanted else value, wanted)

    def test_success_run(self):
        install = Installation("C:\\Games\\Relay")
        try:
            result, probe, calls = self.relay_calls(install, "success")
        finally:
            install.remove()
        self.assertEqual(result["exit_code"], 0)
        folder = '"C:\\\\Games\\\\Relay"'
        client = 'L"\\"_retail_\\\\x86_64\\\\Zorvane.exe\\" -launch"'
        self.assertCalls(calls, self.expected_start("C:\\Games\\Relay") + [
            ("GetProcessHeap", []),
            ("RtlAllocateHeap", ["<heap>", "00000000", f"{2 * (len(CLIENT_COMMAND) + 1):08x}"]),
            ("CreateProcessW", ['L"C:\\\\Games\\\\Relay\\\\_retail_\\\\x86_64\\\\Zorvane.exe"', client,
                                "00000000", "00000000", "00000000", "00000000", "00000000",
                                "L" + folder, "<startup information>", "<process information>"]),
            ("CloseHandle", ["<process>"]),
            ("CloseHandle", ["<thread>"]),
            ("GetProcessHeap", []),
            ("HeapFree", ["<heap>", "00000000", "<command line>"]),
            ("ExitProcess", ["00000000"]),
        ])
        by_name = {}
        for function, arguments, retval in calls:
            by_name.setdefault(function, []).append((arguments, retval))
        def number(text):
            return int(text, 16)

        # The own module is the image, user32 the handle found, the working directory the cut
        # module path buffer, and the command line the one allocated and then freed.
        self.assertEqual(number(by_name["GetModuleFileNameW"][0][0][0][0]), number(by_name["GetModuleHandleW"][1][1]))
        self.assertEqual(number(by_name["GetProcAddress"][0][0][0][0]), number(by_name["GetModuleHandleW"][0][1]))
        create = by_name["CreateProcessW"][0][0]
        self.assertEqual(create[7][0], by_name["SetCurrentDirectoryW"][0][0][0][0])
        self.assertEqual(number(create[1][0]), number(by_name["RtlAllocateHeap"][0][1]))
        self.assertEqual(number(by_name["HeapFree"][0][0][2][0]), number(create[1][0]))
        handles = [arguments[0][0] for arguments, _ in by_name["CloseHandle"]]
        self.assertNotEqual(handles[0], handles[1])
        self.assertEqual(probe["command_line"], unquote(client).replace('\\"', '"').replace("\\\\", "\\"))

    def test_failure_run(self):
        install = Installation("C:\\Games\\Relay Missing", client=None)
        try:
            result, probe, calls = self.relay_calls(install, "failure")
        finally:
            install.remove()
        self.assertEqual((result["exit_code"], result["box_count"]), (1, 1))
        self.assertCalls(calls, self.expected_start("C:\\Games\\Relay Missing") + [
            ("GetActiveWindow", []),
            ("MessageBoxA", ["<owner>", '"Zorvane \\xf1lient not found.\\n"', '"Error"', "00000010"]),
            ("ExitProcess", ["00000001"]),
        ])
        self.assertEqual(int(calls[-2][1][0][0], 16), int(calls[-3][2], 16))  # owned by the active window


if __name__ == "__main__":
    unittest.main()
