"""The shipped image imports only kernel32 and user32, and looks SetProcessDPIAware up at run time."""

import os
import re
import subprocess
import unittest
from pathlib import Path

LAUNCHER = Path(os.environ.get("LAUNCHER", "dist/Zorvane Launcher.exe")).resolve()


def imports(path):
    """{DLL name: [imported function names]} from objdump's import tables."""
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(path)], capture_output=True, text=True,
                          check=True).stdout
    tables = {}
    current = None
    for line in dump.splitlines():
        if "DLL Name:" in line:
            current = tables.setdefault(line.split("DLL Name:")[1].strip(), [])
        elif current is not None and line.strip() == "":
            current = None
        elif current is not None:
            # "<vma> <hint> <name>" (binutils 2.40, the hint in decimal), or "<vma> <ordinal or
            # <none>> <hint> <name>" (2.44, the hint in hexadecimal)
            fields = line.split()
            if len(fields) in (3, 4) and re.fullmatch(r"[0-9a-f]+", fields[0]):
                current.append(fields[-1])
    return tables


class ImportTest(unittest.TestCase):
    def test_imports_only_kernel32_and_user32(self):
        tables = imports(LAUNCHER)
        self.assertEqual(sorted(tables), ["KERNEL32.dll", "USER32.dll"])
        self.assertEqual(sorted(tables["USER32.dll"]), ["GetActiveWindow", "MessageBoxA"])
        self.assertEqual(sorted(tables["KERNEL32.dll"]), sorted([
            "CloseHandle", "CreateProcessW", "ExitProcess", "GetCommandLineW", "GetFileAttributesW",
            "GetLastError", "GetModuleFileNameW", "GetModuleHandleW", "GetProcAddress", "GetProcessHeap",
            "HeapAlloc", "HeapFree", "SetCurrentDirectoryW"]))
        self.assertNotIn("SetProcessDPIAware", sum(tables.values(), []))


if __name__ == "__main__":
    unittest.main()
