"""A throwaway Wine prefix for the end-to-end tests, and the programs that run in it."""

import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

RUN_TIMEOUT = 90  # seconds for one program under Wine; the starter gives up on a launcher after 20


def windows_path(path):
    """The Windows name of a Linux path: Wine's Z: drive is the Linux root."""
    return "Z:" + str(path).replace("/", "\\")


class WinePrefix:
    """A new prefix under a temporary folder, with no display and no desktop integration."""

    def __init__(self, windows_build):
        self.windows_build = Path(windows_build)
        self.root = Path(tempfile.mkdtemp(prefix="zorvane-wine-"))
        self.prefix = self.root / "prefix"
        home = self.root / "home"
        home.mkdir()
        self.env = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(
            HOME=str(home),
            WINEPREFIX=str(self.prefix),
            WINEDEBUG="-all",
            WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d",
        )
        self._run(["wineboot", "-i"])
        self._run(["wine", "reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d", "null", "/f"])
        # The desktop that wineboot started has no display; the next session starts one with the null driver.
        self._run(["wineserver", "-w"])

    @property
    def drive_c(self):
        return self.prefix / "drive_c"

    def _run(self, command, env=None, stdout_path=None):
        log = open(stdout_path or self.root / "wine.log", "ab")
        try:
            return subprocess.run(command, env=env or self.env, stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT, check=False).returncode
        finally:
            log.close()

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=False)
        subprocess.run(["wineserver", "-w"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=False)
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, application, command_line, directory=None, show=None, env=None, relay_log=None):
        """Starts application with exactly command_line through the starter, which presses every
        message box it shows; returns the starter's record: exit_code, timed_out and boxes."""
        work = Path(tempfile.mkdtemp(dir=self.root, prefix="run-"))
        instructions = work / "instructions.txt"
        result = work / "result.txt"
        lines = [f"application={application}", f"command_line={command_line}", f"result={windows_path(result)}"]
        if directory is not None:
            lines.append(f"directory={directory}")
        if show is not None:
            lines.append(f"show={show}")
        instructions.write_bytes(("\n".join(lines) + "\n").encode("utf-8"))

        run_env = dict(self.env, **(env or {}))
        if relay_log:
            run_env["WINEDEBUG"] = "+relay,+loaddll"
        starter = self.windows_build / "tests" / "wine" / "starter.exe"
        code = self._run(["wine", str(starter), windows_path(instructions)], env=run_env,
                         stdout_path=relay_log or work / "wine.log")
        if code != 0:
            raise AssertionError(f"the starter failed with {code}: {result.read_text() if result.exists() else ''}")
        return parse_record(result.read_text(encoding="utf-8"))


def parse_record(text):
    record = {"boxes": []}
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key == "box":
            record["boxes"].append({"buttons": [], "owner_children": []})
        elif key == "box_button":
            record["boxes"][-1]["buttons"].append(bytes.fromhex(value))
        elif key == "box_owner_child":
            record["boxes"][-1]["owner_children"].append(bytes.fromhex(value).decode())
        elif key.startswith("box_"):
            record["boxes"][-1][key[4:]] = bytes.fromhex(value)
        elif key in ("exit_code", "timed_out", "boxes"):
            record[key if key != "boxes" else "box_count"] = int(value)
        else:
            record[key] = value
    return record


def read_probe_record(path):
    """The probe client's record of how it was started, as a dict; None when it never ran."""
    if not Path(path).exists():
        return None
    record = {}
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        key, _, value = line.partition("=")
        record[key] = value
    return record


CALL = re.compile(r"^([0-9a-f]{4}):(Call|Ret)  ?([\w.]+)\((.*)\)(?: retval=([0-9a-f]+))? ret=([0-9a-f]+)$")
ARGUMENT = re.compile(r'\s*([0-9a-f]+)(?: (L?"(?:[^"\\]|\\.)*"))?\s*(?:,|$)')
LOADED = re.compile(r'^([0-9a-f]{4}):trace:loaddll:\w+ Loaded L"(.*)" at ([0-9a-f]+)')


def calls_from_image(log_path, image_name, image_size):
    """The calls into the system that the named image made, in order, from a +relay,+loaddll log:
    a list of (function, arguments, return value); each argument is (value, logged text or None)."""
    thread = base = None
    pending = []
    calls = []
    with open(log_path, encoding="utf-8", errors="replace") as log:
        for line in log:
            line = line.rstrip("\n")
            if thread is None:
                loaded = LOADED.match(line)
                if loaded and loaded.group(2).replace("\\\\", "\\").endswith("\\" + image_name):
                    thread, base = loaded.group(1), int(loaded.group(3), 16)
                continue
            if not line.startswith(thread + ":"):
                continue
            match = CALL.match(line)
            if not match or not base <= int(match.group(6), 16) < base + image_size:
                continue
            function = match.group(3).split(".", 1)[1]
            if match.group(2) == "Call":
                arguments = [(value, text or None) for value, text in ARGUMENT.findall(match.group(4))]
                calls.append([function, arguments, None])
                pending.append(calls[-1])
            else:
                for call in reversed(pending):
                    if call[0] == function:
                        call[2] = match.group(5)
                        pending.remove(call)
                        break
    if thread is None:
        raise AssertionError(f"{image_name} was never loaded")
    return [tuple(call) for call in calls]
