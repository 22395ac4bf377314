"""The MSVC-ABI build is clang-cl with lld-link or nothing: any other compiler or linker is refused
in one line at configure time, not halfway through a build."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
TOOLCHAIN = os.environ.get("LAUNCHER_TOOLCHAIN", "gcc")
ROUTE = ROOT / "res" / "msvc-route.cmake"
LLVM_MAJOR = subprocess.run([ROOT / "tools" / "host-system", "llvm-major"], capture_output=True, text=True,
                            check=True).stdout.strip()


def refusal(compiler_id, linker):
    """The configure-time verdict of the route check: None when accepted, else its message."""
    with tempfile.TemporaryDirectory() as folder:
        script = Path(folder) / "check.cmake"
        script.write_text(f'include("{ROUTE}")\nrefuse_unsupported_msvc_route("{compiler_id}" "{linker}")\n')
        result = subprocess.run(["cmake", "-P", str(script)], capture_output=True, text=True, check=False)
    if result.returncode == 0:
        return None
    lines = [line.strip() for line in result.stderr.splitlines() if line.strip()]
    return lines[1] if len(lines) > 1 else result.stderr


@unittest.skipUnless(TOOLCHAIN == "clang-cl", "the MSVC-ABI route is checked with the clang-cl image")
class MsvcRouteTest(unittest.TestCase):
    def test_route_check(self):
        cases = [
            ("Clang", f"/usr/bin/lld-link-{LLVM_MAJOR}", None),
            ("Clang", "C:/Program Files/LLVM/bin/lld-link.exe", None),
            ("MSVC", "C:/VS/VC/Tools/MSVC/14.38/bin/Hostx64/x64/link.exe", "needs clang-cl, not MSVC's cl.exe"),
            ("Clang", "C:/VS/VC/Tools/MSVC/14.38/bin/Hostx64/x64/link.exe", "links with lld-link, not link.exe"),
        ]
        for compiler_id, linker, expected in cases:
            with self.subTest(compiler_id=compiler_id, linker=linker):
                verdict = refusal(compiler_id, linker)
                if expected is None:
                    self.assertIsNone(verdict)
                else:
                    self.assertIn(expected, verdict or "")

    def test_configure_with_another_linker_is_refused_in_one_line(self):
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            linker = folder / "link.exe"
            shutil.copy(shutil.which(f"lld-link-{LLVM_MAJOR}"), linker)
            toolchain = folder / "toolchain.cmake"
            toolchain.write_text(f'include("{ROOT}/cmake/clang-cl-x86_64.cmake")\nset(CMAKE_LINKER "{linker}")\n')
            result = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(folder / "build"),
                                     f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", "-DCMAKE_BUILD_TYPE=MinSizeRel"],
                                    capture_output=True, text=True, check=False)
        self.assertNotEqual(result.returncode, 0)
        messages = [line for line in result.stderr.splitlines() if "lld-link" in line]
        self.assertEqual(len(messages), 1, result.stderr)
        self.assertIn("links with lld-link, not link.exe", messages[0])


if __name__ == "__main__":
    unittest.main()
