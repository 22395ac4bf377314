"""Every LLVM program a clang build runs is of the one LLVM major of this host's system, as
tools/host-system names it (16 on Debian 12, 19 on Debian 13). An unversioned name (ld.lld,
llvm-dlltool) runs whichever LLVM the system links it to, so the builds are traced: each program
started, resolved through its links, must lie in that major's folder. CMake's cache cannot show
it: the compiler driver picks the linker itself."""

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
TOOLCHAIN = os.environ.get("LAUNCHER_TOOLCHAIN", "gcc")
LLVM_MAJOR = subprocess.run([ROOT / "tools" / "host-system", "llvm-major"], capture_output=True, text=True,
                            check=True).stdout.strip()
STARTED = re.compile(r'^execve\("([^"]+)", ')
LLVM_FOLDER = re.compile(r"^/usr/lib/llvm-(\d+)/")


def llvm_programs_started(trace_text):
    """{resolved path: LLVM major} of the LLVM programs a trace shows started."""
    programs = {}
    for line in trace_text.splitlines():
        started = STARTED.match(line)
        if started:
            resolved = os.path.realpath(started.group(1))
            folder = LLVM_FOLDER.match(resolved)
            if folder:
                programs[resolved] = folder.group(1)
    return programs


def traced_build(configure_arguments, target):
    """The LLVM programs a fresh configure and build of one target started: strace of the
    successful execve calls, one file for each process (-ff), so that no call is split."""
    with tempfile.TemporaryDirectory() as folder:
        traces, build = Path(folder) / "traces", Path(folder) / "build"
        traces.mkdir()
        for step, command in enumerate((["cmake", *configure_arguments, "-B", str(build)],
                                        ["cmake", "--build", str(build), "--target", target, "--parallel"])):
            # --seccomp-bpf: the traced processes stop at execve alone, not at every system call.
            result = subprocess.run(["strace", "-ff", "--seccomp-bpf", "-qq", "-z", "-e", "trace=execve",
                                     "-e", "signal=none", "-o", str(traces / str(step)), *command],
                                    capture_output=True, text=True, check=False)
            if result.returncode:
                raise AssertionError(f"{' '.join(command)} failed: {result.stderr[-2000:]}")
        return llvm_programs_started("\n".join(trace.read_text() for trace in traces.iterdir()))


def fuzz_compiler():
    """The compiler make fuzz-targets configures the fuzz build with, as its recipe shell names it."""
    recipe = subprocess.run(["make", "-n", "--no-print-directory", "fuzz-targets"], cwd=ROOT, capture_output=True,
                            text=True, check=True).stdout
    named = re.search(r"-DCMAKE_CXX_COMPILER=(\S*?(?:\$\([^)]*\))?)(?: |$)", recipe, re.MULTILINE).group(1)
    return subprocess.run(["sh", "-c", f"echo {named}"], cwd=ROOT, capture_output=True, text=True,
                          check=True).stdout.strip()


# What each toolchain's suite builds (its image; with clang the fuzz targets too), and the LLVM
# programs, as resolved, that build must run (llvm-windres is llvm-rc, llvm-dlltool llvm-ar).
BUILDS = {
    "clang": [(["-S", str(ROOT), f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/clang-mingw-x86_64.cmake",
                "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DLAUNCHER_TOOLCHAIN=clang"], "launcher", {"clang", "lld", "llvm-rc"}),
              (["-S", str(ROOT / "tests" / "fuzz"), f"-DCMAKE_CXX_COMPILER={fuzz_compiler()}"], "fuzz_tail",
               {"clang", "llvm-ar"})],
    "clang-cl": [(["-S", str(ROOT), f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/clang-cl-x86_64.cmake",
                   "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DLAUNCHER_TOOLCHAIN=clang-cl"], "launcher",
                  {"clang", "lld", "llvm-ar", "llvm-rc"})],
}


@unittest.skipUnless(TOOLCHAIN in BUILDS, "the gcc build runs no LLVM program")
class LlvmMajorTest(unittest.TestCase):
    def test_every_llvm_program_is_of_the_named_major(self):
        for arguments, target, expected in BUILDS[TOOLCHAIN]:
            with self.subTest(source=arguments[1], target=target):
                programs = traced_build(arguments, target)
                others = sorted(path for path, major in programs.items() if major != LLVM_MAJOR)
                self.assertEqual(others, [], f"LLVM programs of another major than {LLVM_MAJOR}")
                # The build must have run its LLVM tools at all for the check to say anything.
                self.assertLessEqual(expected, {Path(path).name for path in programs})


if __name__ == "__main__":
    unittest.main()
