"""The built launcher under Wine, in real installation folders, starting a probe client: what its
image calls, read from Wine's relay log. Everything else a launch shows is proven by the
conformance program (tests/conformance), under Wine and on Windows."""

import re
import struct
import unittest
from pathlib import Path

from tests.wine.wine import (CLIENT_COMMAND, LAUNCHER, LAUNCHER_NAME, WINDOWS_BUILD, Installation, calls_from_image,
                             module_prefix)

prefix = None


def setUpModule():
    global prefix
    prefix = module_prefix(WINDOWS_BUILD)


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
        result, probe = install.start(relay_log=log)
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
        install = Installation(prefix, "C:\\Games\\Relay")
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
        install = Installation(prefix, "C:\\Games\\Relay Missing", client=False)
        try:
            result, probe, calls = self.relay_calls(install, "failure")
        finally:
            install.remove()
        self.assertEqual((result["exit_code"], result["boxes"]), (1, 1))
        # The owner is the thread's active window (GetActiveWindow); the launcher has no window,
        # so that is NULL on every system and the box has no owner, which is what is checked.
        # Comparing the owner with GetActiveWindow's answer would not tell a NULL written in the
        # code apart.
        self.assertCalls(calls, self.expected_start("C:\\Games\\Relay Missing") + [
            ("GetActiveWindow", []),
            ("MessageBoxA", ["00000000", '"Zorvane \\xf1lient not found.\\n"', '"Error"', "00000010"]),
            ("ExitProcess", ["00000001"]),
        ])


if __name__ == "__main__":
    unittest.main()
