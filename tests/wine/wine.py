"""A throwaway Wine prefix for the end-to-end tests, and the programs that run in it."""

import functools
import re
import shutil
import tempfile
import time
import unittest
from pathlib import Path

from tests.harness import suite_setting
from tools import wine_prefix
from tools.wine_prefix import WINDOWS_VERSIONS, windows_path  # noqa: F401

# What the suite runs against: the image under test and the GNU build of the test programs.
LAUNCHER = Path(suite_setting("LAUNCHER")).resolve()
WINDOWS_BUILD = Path(suite_setting("WINDOWS_BUILD")).resolve()
LAUNCHER_NAME = "Zorvane Launcher.exe"
# The probe client is the conformance program's own client role: a copy of the program with its
# subsystem set to GUI, as the program makes its clients (a console client would get a console of
# its own), records how it was started into the installation folder, and appends its command line
# to the file that ZORVANE_CLIENT_LOG names.
CONFORMANCE_PROGRAM = WINDOWS_BUILD / "Zorvane Launcher Conformance.exe"
CLIENT_RECORD = "client-record.txt"
CLIENT_RECORD_TEXTS = ("command_line", "module", "current_directory", "environment")
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
# The command line the launcher gives its client when it has no tail.
CLIENT_COMMAND = '"_retail_\\x86_64\\Zorvane.exe" -launch'


# Wine's internal error 1359 (ERROR_INTERNAL_ERROR), which its CreateProcessW gives now and then
# when too many prefixes run at once; the launcher reports it in its one box. The one reaction to
# it, the same as the Windows test programs' (tests/support/wine_internal_error.h, whose numbers a
# test compares with these): a launch that met it is run again, at most INTERNAL_ERROR_RERUNS
# times; one that still meets it fails, naming Wine's error.
INTERNAL_ERROR = 1359
INTERNAL_ERROR_TEXT = b"Create process failed, error = 0x0000054F\n"
INTERNAL_ERROR_RERUNS = 3
# How a test names a launch that met the error in every run (tools/mutate.py counts such a failure
# as inconclusive, not as a fault caught).
INTERNAL_ERROR_FAILURE = "Wine's internal error 1359 (0x0000054F) in every run"
# The line printed for each launch that showed the error's box, and the label of the count of the
# test programs' own creations that Wine refused with it and that were made again.
INTERNAL_ERROR_SEEN = "Wine's internal error 1359: a launch showed the 0x0000054F box"
CREATIONS_RETRIED = "creations retried after 1359"
# How a test fails when Wine refused the starter's own creation of the launcher every time.
STARTER_REFUSED = f"{INTERNAL_ERROR_FAILURE}: the starter's creation of"


def shows_internal_error(exit_code, boxes):
    """Whether a launch that ended with exit_code and showed boxes (dicts with the box's text)
    failed only because Wine's process creation gave 1359; such a launch says nothing about the
    launcher. It is printed, so that a suite's log shows every one."""
    seen = exit_code == 1 and [box.get("text") for box in boxes] == [INTERNAL_ERROR_TEXT]
    if seen:
        print(INTERNAL_ERROR_SEEN, flush=True)
    return seen


def with_reruns(launch, cases):
    """Runs launch(cases, attempt), which returns one result (a record with exit_code and
    boxes_seen) for each case, and again for the cases whose result shows Wine's internal error,
    at most INTERNAL_ERROR_RERUNS times; returns the results in the order of cases (each with the
    results of its runs that met the error, refused) and the number of launches run again. A case
    that met the error in every run fails the test."""
    results, pending, reruns = [None] * len(cases), list(range(len(cases))), 0
    for attempt in range(INTERNAL_ERROR_RERUNS + 1):
        if attempt:
            reruns += len(pending)
        for index, result in zip(pending, launch([cases[index] for index in pending], attempt)):
            result["refused"] = results[index]["refused"] + [results[index]] if results[index] else []
            results[index] = result
        pending = [index for index in pending
                   if shows_internal_error(results[index]["exit_code"], results[index]["boxes_seen"])]
        if not pending:
            return results, reruns
    raise AssertionError(f"{INTERNAL_ERROR_FAILURE} of {len(pending)} launch(es) ({INTERNAL_ERROR_RERUNS + 1} runs "
                         f"each), the first: {cases[pending[0]]!r}")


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

    def start(self, application, command_line, relay_log=None):
        """Starts application with exactly command_line through the starter, which presses every
        message box it shows; returns the starter's record: exit_code, timed_out and boxes."""
        work = Path(tempfile.mkdtemp(dir=self.root, prefix="run-"))
        instructions = work / "instructions.txt"
        result = work / "result.txt"
        lines = [f"application={to_hex(application)}", f"command_line={to_hex(command_line)}",
                 f"result={to_hex(windows_path(result))}"]
        instructions.write_text("\n".join(lines) + "\n", encoding="ascii")

        run_env = dict(self.env)
        if relay_log:
            run_env["WINEDEBUG"] = "+relay,+loaddll"
        starter = self.windows_build / "tests" / "wine" / "starter.exe"
        code = self._run(["wine", str(starter), windows_path(instructions)], env=run_env,
                         stdout_path=relay_log or work / "wine.log")
        record = parse_record(result.read_text(encoding="ascii")) if result.exists() else {}
        if record.get("start_error") == INTERNAL_ERROR:
            raise AssertionError(f"{STARTER_REFUSED} {application} was refused "
                                 f"{record['start_retries'] + 1} times")
        if code != 0:
            log = (relay_log or work / "wine.log").read_text(errors="replace")[-2000:]
            raise AssertionError(f"the starter failed with {code}: "
                                 f"{result.read_text() if result.exists() else ''}\nWine's output: {log}")
        return record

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


class Installation:
    """An installation in a folder of the prefix's drive C (windows_folder, a Windows path): the
    launcher (by default the image under test), and at its client path the probe client
    (client=False: nothing there), which writes its record into the folder and its logs into a
    folder of their own. Every launch is run again after Wine's internal error (with_reruns)."""

    def __init__(self, prefix, windows_folder, client=True, launcher=LAUNCHER):
        self.prefix = prefix
        self.folder = prefix.drive_c / windows_folder[3:].replace("\\", "/")
        self.client_folder = self.folder / "_retail_" / "x86_64"
        self.client_folder.mkdir(parents=True)
        shutil.copyfile(launcher, self.folder / LAUNCHER_NAME)
        if client:
            (self.client_folder / "Zorvane.exe").write_bytes(probe_client_image())
        self.records = Path(tempfile.mkdtemp(dir=prefix.root, prefix="records-"))
        self.launcher = windows_folder + "\\" + LAUNCHER_NAME

    def remove(self):
        shutil.rmtree(self.folder)

    def start(self, command_line=None, relay_log=None):
        """Starts the launcher through the starter with command_line (by default its quoted path);
        returns the starter's record and the probe client's (None when no client ran)."""
        client_record = self.folder / CLIENT_RECORD

        def launch(lines, attempt):
            client_record.unlink(missing_ok=True)
            return [self.prefix.start(self.launcher, lines[0], relay_log=relay_log)]

        (record,), _ = with_reruns(launch, [f'"{self.launcher}"' if command_line is None else command_line])
        if record["exit_code"] == 0:
            wait_for(client_record.exists)
        return record, read_client_record(client_record)

    def drive_tails(self, lines, reference, lanes):
        """For each line, the reference program and then the launcher started with exactly that line,
        lanes lines at a time (the driver's tails mode); returns a record for each line, with the
        path of its client's log (client_log), and the number of launches run again."""
        def launch(cases, attempt):
            records, totals = self.prefix.drive("tails", self.launcher, cases, timeout=60 + len(cases) // 4,
                                                reference=windows_path(reference), records=windows_path(self.records),
                                                lanes=lanes, tag=f"a{attempt}")
            if (len(records), totals["lanes_stuck"], totals["clients_left"]) != (len(cases), 0, 0):
                raise AssertionError(f"the driver did not end every case: {totals}")
            return [dict(record, client_log=self.records / f"client-a{attempt}-{index}.txt")
                    for index, record in enumerate(records)]

        return with_reruns(launch, lines)

    @staticmethod
    def tails(round_number, count):
        """A tail of its own for every run: the run's number, and text that must pass unchanged."""
        return [f'-round {round_number} -run {index} "Z\u00f6rvane \u00d1 {index}" \U0001F600\t{index * 7919}'
                for index in range(count)]

    def drive_together(self, tag, tails, timeout=180):
        """Runs the launcher once for each tail, all released at the same moment (the driver's
        together mode; the driver ends its runs 60 s after the release and waits for the clients);
        returns the runs' records, with the path of their client's log (client_log) and the records
        of their runs that Wine refused (refused), and the number of runs made again."""
        def launch(cases, attempt):
            lines = [f'"{self.launcher}" {tail}' for tail in cases]
            runs, totals = self.prefix.drive("together", self.launcher, lines, timeout=timeout,
                                             records=windows_path(self.records), tag=f"{tag}a{attempt}")
            ended = (len(runs), totals["ready"], totals["threads_stuck"], totals["clients_left"])
            if ended != (len(cases), len(cases), 0, 0):
                raise AssertionError(f"the driver did not release or end every run: {totals}")
            return [dict(run, client_log=self.records / f"client-{tag}a{attempt}-{index}.txt")
                    for index, run in enumerate(runs)]

        return with_reruns(launch, tails)


def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def parse_record(text):
    """The starter's record, in the form of the driver's: exit_code, timed_out and boxes (the
    count) as int, the boxes as dicts of bytes in the list boxes_seen."""
    record = {"boxes_seen": []}
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key == "box":
            record["boxes_seen"].append({})
        elif key.startswith("box_"):
            record["boxes_seen"][-1][key[4:]] = bytes.fromhex(value)
        elif key in ("exit_code", "timed_out", "boxes", "start_error", "start_retries"):
            record[key] = int(value)
        else:
            record[key] = value
    return record


@functools.cache
def probe_client_image():
    data = bytearray(CONFORMANCE_PROGRAM.read_bytes())
    header = int.from_bytes(data[0x3C:0x40], "little")
    subsystem = header + 4 + 20 + 68  # the optional header's Subsystem
    data[subsystem:subsystem + 2] = IMAGE_SUBSYSTEM_WINDOWS_GUI.to_bytes(2, "little")
    return bytes(data)


def read_client_record(path):
    """The probe client's record of how it was started, as a dict (its texts, command_line among
    them, as str); None when it never ran."""
    if not Path(path).exists():
        return None
    record = {}
    for line in Path(path).read_text(encoding="ascii").splitlines():
        key, _, value = line.partition("=")
        record[key] = from_hex(value) if key in CLIENT_RECORD_TEXTS else value
    return record


def read_client_log(path):
    """The command lines the probe client appended to the log that ZORVANE_CLIENT_LOG named."""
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
