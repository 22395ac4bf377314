"""The conformance program's image, from the GNU build (WINDOWS_BUILD): a console program that
runs on every 64-bit Windows from Vista on, with no link timestamp, the same bytes from any build
folder. Checked once, with the image tests of that build's own launcher."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

import pefile

ROOT = Path(__file__).resolve().parent.parent.parent
TOOLCHAIN = os.environ.get("LAUNCHER_TOOLCHAIN", "gcc")
BUILD = Path(os.environ.get("LAUNCHER_BUILD", "build/gcc")).resolve()
WINDOWS_BUILD = Path(os.environ.get("WINDOWS_BUILD", "build/gcc")).resolve()
PROGRAM_NAME = "Zorvane Launcher Conformance.exe"
# DLLs that every 64-bit Windows from Vista on has; anything newer is looked up at run time.
VISTA_X64_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "msvcrt.dll", "shell32.dll", "ntdll.dll",
                  "gdi32.dll", "version.dll", "wintrust.dll", "crypt32.dll"}


def build_program(folder):
    """The program built afresh in folder by the GNU toolchain; returns its bytes."""
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(folder), "--toolchain",
                    str(ROOT / "cmake" / "mingw-w64-x86_64.cmake"), "-DCMAKE_BUILD_TYPE=MinSizeRel"],
                   check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(folder), "--target", "conformance"], check=True, capture_output=True)
    return (Path(folder) / PROGRAM_NAME).read_bytes()


@unittest.skipUnless(TOOLCHAIN == "gcc" and BUILD == WINDOWS_BUILD,
                     "checked with the image tests of the GNU build that carries the program")
class ConformanceImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = WINDOWS_BUILD / PROGRAM_NAME
        cls.pe = pefile.PE(str(cls.path))

    def test_console_program_for_vista(self):
        optional = self.pe.OPTIONAL_HEADER
        self.assertEqual((self.pe.FILE_HEADER.Machine, optional.Subsystem), (0x8664, 3), "x64 console")
        self.assertEqual((optional.MajorOperatingSystemVersion, optional.MinorOperatingSystemVersion,
                          optional.MajorSubsystemVersion, optional.MinorSubsystemVersion), (6, 0, 6, 0))

    def test_imports_only_dlls_of_vista_x64(self):
        imported = {entry.dll.decode().lower() for entry in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertLessEqual(imported, VISTA_X64_DLLS)
        self.assertIn("msvcrt.dll", imported)

    def test_no_link_timestamp_and_no_debug_directory(self):
        self.assertEqual(self.pe.FILE_HEADER.TimeDateStamp, 0)
        self.assertFalse(hasattr(self.pe, "DIRECTORY_ENTRY_DEBUG"))

    def test_same_bytes_from_any_build_folder(self):
        with tempfile.TemporaryDirectory(prefix="zorvane-conformance-") as first, \
                tempfile.TemporaryDirectory(prefix="zorvane-conformance-other-folder-") as second:
            fresh = build_program(Path(first) / "a")
            self.assertEqual(fresh, build_program(Path(second) / "build b"))
        self.assertEqual(fresh, self.path.read_bytes())
