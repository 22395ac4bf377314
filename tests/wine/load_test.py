"""Many launcher runs started at the same moment, under Wine.

LOAD_RUNS runs are released together from threads of the driver (Wine's CreateProcessW returns
only once the child has started, so a loop would start them one after another); every run exits 0
and its client starts exactly once, with the run's own tail. A run whose one box reports 1359
(0x0000054F), an internal error Wine gives now and then under load, is rerun, at most 3 times, and
counted apart. LOAD_ROUNDS sets the number of rounds.
"""

import os
import time
import unittest
from collections import Counter

from tests.wine.wine import CLIENT_COMMAND, LAUNCHER, PROBE, WINDOWS_BUILD, DrivenInstallation, module_prefix, shows_internal_error

LOAD_RUNS, LOAD_ROUNDS = 100, int(os.environ.get("LOAD_ROUNDS", "1"))
RERUNS = 3


prefix = None


def setUpModule():
    global prefix
    prefix = module_prefix(WINDOWS_BUILD)


class LoadTest(unittest.TestCase):
    def test_runs_started_together_each_start_their_client_once(self):
        install = DrivenInstallation(prefix, "C:\\Games\\Zorvane Load", LAUNCHER, PROBE)
        counts = Counter()
        for round_number in range(LOAD_ROUNDS):
            tails = install.tails(round_number, LOAD_RUNS)
            pending = list(range(LOAD_RUNS))
            for attempt in range(RERUNS + 1):
                tag = f"r{round_number}a{attempt}"
                started = time.monotonic()
                runs = install.drive_together(tag, [tails[index] for index in pending])
                counts["wall ms"] += int((time.monotonic() - started) * 1000)
                rerun = []
                for position, (index, run) in enumerate(zip(pending, runs)):
                    counts["creations retried after 1359"] += run["start_retries"]
                    log = install.client_log(tag, position)
                    if shows_internal_error(run["exit_code"], run["boxes_seen"]) and attempt < RERUNS:
                        self.assertEqual(log, [], f"a run that failed with 1359 started its client: {run}")
                        rerun.append(index)
                        continue
                    with self.subTest(round=round_number, run=index, attempt=attempt):
                        self.assertEqual((run["start_error"], run["exit_code"], run["timed_out"], run["boxes"]),
                                         (0, 0, 0, 0), run["boxes_seen"])
                        self.assertEqual(log, [f"{CLIENT_COMMAND} {tails[index]}"])
                    counts["runs exact"] += 1
                counts["reruns after a 1359 box"] += len(rerun)
                pending = rerun
                if not pending:
                    break
        print(f"\nload: {LOAD_ROUNDS} rounds of {LOAD_RUNS} runs: {dict(counts)}")
        self.assertEqual(counts["runs exact"], LOAD_ROUNDS * LOAD_RUNS)


if __name__ == "__main__":
    unittest.main()
