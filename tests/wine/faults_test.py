"""Launcher runs that lose their client folder while they start, under Wine.

FAULT_RUNS runs are released together while this side renames the client folder (_retail_\\x86_64)
away and back every few milliseconds. Every run ends 0 with its client started once, or 1 with
exactly one "Error" box and no client; never 0 without a client, never a hang. FAULT_ROUNDS sets
the number of rounds.
"""

import os
import re
import threading
import time
import unittest
from collections import Counter

from tests.wine.wine import (CLIENT_COMMAND, CREATIONS_RETRIED, WINDOWS_BUILD, Installation, module_prefix,
                             read_client_log)

FAULT_RUNS, FAULT_ROUNDS = 50, int(os.environ.get("FAULT_ROUNDS", "1"))

NOT_FOUND_TEXT = b"Zorvane \xf1lient not found.\n"
CREATE_FAILED_TEXT = re.compile(rb"\ACreate process failed, error = 0x([0-9A-F]{8})\n\Z")

prefix = None


def setUpModule():
    global prefix
    prefix = module_prefix(WINDOWS_BUILD)


class RenamingFolder:
    """Renames a folder away and back every few milliseconds until the block ends."""

    def __init__(self, folder, period=0.003):
        self.folder, self.away = folder, folder.with_name(folder.name + "-away")
        self.period, self.renames = period, 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stopping.is_set():
            self.folder.rename(self.away)
            time.sleep(self.period)
            self.away.rename(self.folder)
            self.renames += 2
            time.sleep(self.period)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exception):
        self.stopping.set()
        self.thread.join(timeout=10)
        if not self.folder.exists():
            self.away.rename(self.folder)


class FaultTest(unittest.TestCase):
    def test_runs_that_lose_the_client_folder_fail_with_one_box(self):
        install = Installation(prefix, "C:\\Games\\Zorvane Faults")
        outcomes = Counter()
        for round_number in range(FAULT_ROUNDS):
            tag = f"r{round_number}"
            tails = install.tails(round_number, FAULT_RUNS)
            with RenamingFolder(install.client_folder) as renaming:
                runs, reruns = install.drive_together(tag, tails)
            outcomes["folder renames"] += renaming.renames
            outcomes["reruns after a 1359 box"] += reruns
            for index, run in enumerate(runs):
                log = read_client_log(run["client_log"])
                with self.subTest(round=round_number, run=index):
                    self.assertEqual((run["start_error"], run["timed_out"]), (0, 0))
                    outcomes[CREATIONS_RETRIED] += run["start_retries"]
                    outcomes[self.outcome(run, log, f"{CLIENT_COMMAND} {tails[index]}")] += 1
        print(f"\nfaults: {FAULT_ROUNDS} rounds of {FAULT_RUNS} runs: {dict(outcomes)}")
        failed = sum(count for outcome, count in outcomes.items() if outcome.startswith(("client not", "create")))
        self.assertGreater(failed, 0, "no run lost its client folder: the renames came too late")

    def outcome(self, run, log, expected_command_line):
        if run["exit_code"] == 0:
            self.assertEqual(run["boxes"], 0, run["boxes_seen"])
            self.assertEqual(log, [expected_command_line], "a run that ended 0 did not start its client once")
            return "client started"
        self.assertEqual((run["exit_code"], run["boxes"]), (1, 1), run["boxes_seen"])
        self.assertEqual(log, [], "a run that ended 1 started its client")
        box = run["boxes_seen"][0]
        self.assertEqual(box["caption"], b"Error")
        if box["text"] == NOT_FOUND_TEXT:
            return "client not found"
        self.assertRegex(box["text"], CREATE_FAILED_TEXT)
        return "create process failed, error 0x" + CREATE_FAILED_TEXT.match(box["text"]).group(1).decode()


if __name__ == "__main__":
    unittest.main()
