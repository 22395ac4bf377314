"""What the benchmark measures on the host: the images' facts, the launcher's code and data, the
instructions of one start-up pass under callgrind, and the machine."""

import os
import platform
import re
import subprocess
import tempfile
from pathlib import Path

import pefile

from tools.size_goal import code_and_data

ROOT = Path(__file__).resolve().parents[2]
FAKE_SOURCE = ROOT / "tests" / "support" / "fake_windows.cpp"
RT_MANIFEST = 24
# A function the fake defines with the calling convention of the Windows operations.
FAKE_OPERATION = re.compile(r"\bWINAPI\s+(\w+)\s*\(")


def image_facts(path):
    """File size, raw size of the resource section, imports, sections and whether it has a manifest."""
    pe = pefile.PE(str(path))
    sections = [(section.Name.rstrip(b"\0").decode(), section.Misc_VirtualSize, section.SizeOfRawData)
                for section in pe.sections]
    imports = [(entry.dll.decode(), sorted(i.name.decode() for i in entry.imports))
               for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    resource_raw = sum(raw for name, _, raw in sections if name == ".rsrc")
    resource_types = [kind.id for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries] \
        if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []
    facts = {"size": path.stat().st_size, "resource_raw": resource_raw, "imports": imports,
             "sections": sections, "manifest": RT_MANIFEST in resource_types}
    pe.close()
    return facts


def stripped_code_and_data(path):
    """The image's code and data as the size goal counts them (tools/size_goal.py), without its
    symbols."""
    with tempfile.TemporaryDirectory() as folder:
        copy = Path(folder) / "image.exe"
        subprocess.run(["x86_64-w64-mingw32-strip", "-o", str(copy), str(path)], check=True)
        return code_and_data(copy)


def fake_operations(source):
    """The names of the operations the host fake defines, from its source."""
    names = set(FAKE_OPERATION.findall(source))
    if not names:
        raise SystemExit("the host fake defines no WINAPI function: none of the start-up pass's instructions "
                         "could be told to be the fake's")
    return names


def fake_instructions(annotated, operations):
    """The inclusive instructions of the fake's operations in callgrind_annotate's output."""
    fake = 0
    for line in annotated.splitlines():
        fields = line.split(None, 1)
        if len(fields) < 2 or not fields[0].replace(",", "").isdigit():
            continue
        # "COUNT (PERCENT)  FILE:FUNCTION [OBJECT]"
        location = fields[1].split(")", 1)[-1].strip() if fields[1].startswith("(") else fields[1]
        function = location.rsplit(" [", 1)[0].split(":", 1)[-1]
        # The fake's own helpers are in an unnamed namespace, and callgrind names C++ functions with their parameters.
        if function.removeprefix("(anonymous namespace)::").split("(", 1)[0] in operations:
            fake += int(fields[0].replace(",", ""))
    return fake


def count_startup_instructions(startup_pass):
    """Instructions of one start-up pass on the host, fake included, and those of the fake alone."""
    with tempfile.TemporaryDirectory() as folder:
        output = Path(folder) / "callgrind.out"
        run = subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                              "--toggle-collect=MeasuredStartupPass", f"--callgrind-out-file={output}",
                              str(startup_pass)],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
        if run.returncode != 0:
            raise SystemExit(f"callgrind failed: {run.stdout}{run.stderr}")
        total = None
        for line in output.read_text().splitlines():
            if line.startswith("totals:") or (total is None and line.startswith("summary:")):
                total = int(line.split()[1])
        annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", str(output)],
                                   capture_output=True, text=True, check=True).stdout
    fake = fake_instructions(annotated, fake_operations(FAKE_SOURCE.read_text(encoding="utf-8")))
    if not fake:
        raise SystemExit("callgrind_annotate named none of the host fake's operations")
    return total, fake


def machine_line():
    cpu = "unknown processor"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    memory_kib = int(Path("/proc/meminfo").read_text().split()[1])
    debian = Path("/etc/debian_version").read_text().strip()
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True, env=dict(os.environ, WINEDEBUG="-all"),
                          check=False).stdout.strip()
    gcc = subprocess.run(["x86_64-w64-mingw32-g++", "-dumpfullversion"], capture_output=True, text=True,
                         check=False).stdout.strip()
    return (f"{cpu}, {os.cpu_count()} logical processors, {memory_kib // 1024 // 1024} GiB; "
            f"Debian {debian}, Linux {platform.release()}; {wine}; mingw-w64 GCC {gcc}")
