"""A throwaway Wine prefix for the end-to-end tests, and the programs that run in it."""

import re
import shutil
import tempfile
import unittest
from pathlib import Path

from tests.harness import suite_setting
from tools import wine_prefix
from tools.wine_prefix import WINDOWS_VERSIONS, windows_path  # noqa: F401

# What the suite runs against: the image under test and the GNU build of the test programs.
LAUNCHER = Path(suite_setting("LAUNCHER")).resolve()
WINDOWS_BUILD = Path(suite_setting("WINDOWS_BUILD")).resolve()
PROBE = WINDOWS_BUILD / "tests" / "wine" / "probe_client.exe"
# The command line the launcher gives its client when it has no tail.
CLIENT_COMMAND = '"_retail_\\x86_64\\Zorvane.exe" -launch'


DEFAULT_WINDOWS_VERSION = "win7"  # what a new prefix of Debian's Wine 8.0 reports


# Wine's internal error 1359 (ERROR_INTERNAL_ERROR), which its CreateProcessW gives now and then
# when too many prefixes run at once: the launcher reports it in its one box.
INTERNAL_ERROR_TEXT = b"Create process failed, error = 0x0000054F\n"


def shows_internal_error(exit_code, boxes):
    """Whether a launch that ended with exit_code and showed boxes (dicts with the box's text)
    failed only because Wine's process creation gave 1359; such a launch says nothing about the
    launcher. It is printed, so that a suite's log shows every one."""
    seen = exit_code == 1 and [box.get("text") for box in boxes] == [INTERNAL_ERROR_TEXT]
    if seen:
        print("Wine's internal error 1359: a launch showed the 0x0000054F box", flush=True)
    return seen


def module_prefix(windows_build, windows_version=None):
    """A prefix for the tests of one module, made in its setUpModule: unittest ends it, and its
    wineserver, once the module's tests are done, also when the rest of setUpModule fails."""
    prefix = WinePrefix(windows_build, windows_version)
    unittest.addModuleCleanup(prefix.close)
    return prefix


def code_units(text):
    """The UTF-16 code units of a str, which may hold unpaired surrogates."""
    data = text.encode("utf-16-le", "surrogatepass")
    return tuple(int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2))


def to_hex(text):
    """The test programs' form of a text: its UTF-16 code units, four hexadecimal digits each."""
    return "".join(f"{unit:04x}" for unit in code_units(text))


def from_hex(hex_text):
    """The str of a text in the test programs' form; unpaired surrogates stay as they are."""
    return bytes.fromhex(hex_text).decode("utf-16-be", "surrogatepass")


class WinePrefix(wine_prefix.WinePrefix):
    """A prefix that runs the test programs of windows_build."""

    def __init__(self, windows_build, windows_version=None):
        self.windows_build = Path(windows_build)
        super().__init__(windows_version)

    def start(self, application, command_line, env=None, relay_log=None):
        """Starts application with exactly command_line through the starter, which presses every
        message box it shows; returns the starter's record: exit_code, timed_out and boxes."""
        work = Path(tempfile.mkdtemp(dir=self.root, prefix="run-"))
        instructions = work / "instructions.txt"
        result = work / "result.txt"
        lines = [f"application={to_hex(application)}", f"command_line={to_hex(command_line)}",
                 f"result={to_hex(windows_path(result))}"]
        instructions.write_text("\n".join(lines) + "\n", encoding="ascii")

        run_env = dict(self.env, **(env or {}))
        if relay_log:
            run_env["WINEDEBUG"] = "+relay,+loaddll"
        starter = self.windows_build / "tests" / "wine" / "starter.exe"
        code = self._run(["wine", str(starter), windows_path(instructions)], env=run_env,
                         stdout_path=relay_log or work / "wine.log")
        if code != 0:
            log = (relay_log or work / "wine.log").read_text(errors="replace")[-2000:]
            raise AssertionError(f"the starter failed with {code}: "
                                 f"{result.read_text() if result.exists() else ''}\nWine's output: {log}")
        return parse_record(result.read_text(encoding="ascii"))

    def drive(self, mode, launcher, lines, timeout, **settings):
        """Runs the driver: mode "tails" or "together", the launcher's Windows path, the command
        lines, and the other settings (reference, records, tag: text; lanes: a number). Returns
        its result as a list of records, one for each case or run, and a record of the totals."""
        work = Path(tempfile.mkdtemp(dir=self.root, prefix="drive-"))
        instructions = [f"mode={mode}", f"launcher={to_hex(launcher)}"]
        instructions += [f"{key}={value if isinstance(value, int) else to_hex(value)}"
                         for key, value in settings.items()]
        instructions += [f"line={to_hex(line)}" for line in lines]
        (work / "instructions.txt").write_text("\n".join(instructions) + "\n", encoding="ascii")
        result = work / "result.txt"
        driver = self.windows_build / "tests" / "wine" / "driver.exe"
        code = self._run(["wine", str(driver), windows_path(work / "instructions.txt"), windows_path(result)],
                         stdout_path=work / "wine.log", timeout=timeout)
        text = result.read_text(encoding="ascii") if result.exists() else ""
        if code != 0 or not text.endswith("end=1\n"):
            raise AssertionError(f"the driver failed with {code}: {text[-2000:]}")
        return parse_driver_result(text, "case=" if mode == "tails" else "run=")


class DrivenInstallation:
    """A launcher with the probe client at its client path, in a folder of the prefix's drive C,
    for the driver's runs of many launches at once; the client logs go to a folder of their own."""

    def __init__(self, prefix, windows_folder, launcher, probe):
        self.prefix = prefix
        self.folder = prefix.drive_c / windows_folder[3:].replace("\\", "/")
        self.client_folder = self.folder / "_retail_" / "x86_64"
        self.client_folder.mkdir(parents=True)
        shutil.copyfile(launcher, self.folder / "Zorvane Launcher.exe")
        shutil.copyfile(probe, self.client_folder / "Zorvane.exe")
        self.records = Path(tempfile.mkdtemp(dir=prefix.root, prefix="records-"))
        self.launcher = windows_folder + "\\Zorvane Launcher.exe"

    @staticmethod
    def tails(round_number, count):
        """A tail of its own for every run: the run's number, and text that must pass unchanged."""
        return [f'-round {round_number} -run {index} "Z\u00f6rvane \u00d1 {index}" \U0001F600\t{index * 7919}'
                for index in range(count)]

    def drive_together(self, tag, tails, timeout=180):
        """Runs the launcher once for each tail, all released at the same moment; returns the runs'
        records. The driver ends its runs 60 s after the release and waits for the clients."""
        runs, totals = self.prefix.drive("together", self.launcher, [f'"{self.launcher}" {tail}' for tail in tails],
                                         timeout=timeout, records=windows_path(self.records), tag=tag)
        if (totals["ready"], totals["threads_stuck"], totals["clients_left"]) != (len(tails), 0, 0):
            raise AssertionError(f"the driver did not release or end every run: {totals}")
        return runs

    def client_log(self, tag, index):
        """The command lines the client of run index of the driver run tag was started with."""
        return read_probe_log(self.records / f"client-{tag}-{index}.txt")


def parse_record(text):
    record = {"boxes": []}
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key == "box":
            record["boxes"].append({})
        elif key.startswith("box_"):
            record["boxes"][-1][key[4:]] = bytes.fromhex(value)
        elif key in ("exit_code", "timed_out", "boxes"):
            record[key if key != "boxes" else "box_count"] = int(value)
        else:
            record[key] = value
    return record


def read_probe_record(path):
    """The probe client's record of how it was started, as a dict (command_line); None when it never
    ran."""
    if not Path(path).exists():
        return None
    record = {}
    for line in Path(path).read_text(encoding="ascii").splitlines():
        key, _, value = line.partition("=")
        record[key] = from_hex(value)
    return record


def read_probe_log(path):
    """The command lines the probe client appended to its log (ZORVANE_PROBE_LOG)."""
    if not Path(path).exists():
        return []
    return [from_hex(line) for line in Path(path).read_text(encoding="ascii").splitlines()]


DRIVER_TOTALS = ("lanes_stuck", "ready", "threads_stuck", "run_ms", "clients_left", "end")


def parse_driver_result(text, first_key):
    """The driver's records: numbers as int, *_line and *_tail as str, a run's boxes as dicts of
    bytes in the list boxes_seen (reference_boxes_seen for the reference), arguments as lists of
    str (key + "s"); the totals as a record of their own."""
    records, totals = [], {}
    record = totals
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if line.startswith(first_key):
            record = {"boxes_seen": [], "reference_boxes_seen": []}
            records.append(record)
        target = totals if key in DRIVER_TOTALS else record
        if key.endswith("box_caption"):
            target[key[:-len("box_caption")] + "boxes_seen"].append({"caption": bytes.fromhex(value)})
        elif key.endswith("box_text"):
            target[key[:-len("box_text")] + "boxes_seen"][-1]["text"] = bytes.fromhex(value)
        elif key.endswith("_argument"):
            target.setdefault(key + "s", []).append(from_hex(value))
        elif key.endswith(("_line", "_tail")):
            target[key] = from_hex(value)
        else:
            target[key] = int(value)
    return records, totals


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
