"""Many launcher runs started at the same moment, under Wine.

LOAD_RUNS runs are released together from threads of the driver (Wine's CreateProcessW returns
only once the child has started, so a loop would start them one after another); every run exits 0
and its client starts exactly once, with the run's own tail. A run that met Wine's internal error
1359 is run again, as every launch under Wine is (wine.with_reruns), and counted apart.
LOAD_ROUNDS sets the number of rounds.
"""

import os
import time
import unittest
from collections import Counter

from tests.wine.wine import (CLIENT_COMMAND, CREATIONS_RETRIED, WINDOWS_BUILD, Installation, module_prefix,
                             read_client_log)

LOAD_RUNS, LOAD_ROUNDS = 100, int(os.environ.get("LOAD_ROUNDS", "1"))


prefix = None


def setUpModule():
    global prefix
    prefix = module_prefix(WINDOWS_BUILD)


class LoadTest(unittest.TestCase):
    def test_runs_started_together_each_start_their_client_once(self):
        install = Installation(prefix, "C:\\Games\\Zorvane Load")
        counts = Counter()
        for round_number in range(LOAD_ROUNDS):
            tails = install.tails(round_number, LOAD_RUNS)
            started = time.monotonic()
            runs, reruns = install.drive_together(f"r{round_number}", tails)
            counts["wall ms"] += int((time.monotonic() - started) * 1000)
            counts["reruns after a 1359 box"] += reruns
            for index, run in enumerate(runs):
                counts[CREATIONS_RETRIED] += run["start_retries"]
                with self.subTest(round=round_number, run=index):
                    self.assertEqual((run["start_error"], run["exit_code"], run["timed_out"], run["boxes"]),
                                     (0, 0, 0, 0), run["boxes_seen"])
                    self.assertEqual(read_client_log(run["client_log"]), [f"{CLIENT_COMMAND} {tails[index]}"])
                    for refused in run["refused"]:
                        self.assertEqual(read_client_log(refused["client_log"]), [],
                                         f"a run that failed with 1359 started its client: {refused}")
                    counts["runs exact"] += 1
        print(f"\nload: {LOAD_ROUNDS} rounds of {LOAD_RUNS} runs: {dict(counts)}")
        self.assertEqual(counts["runs exact"], LOAD_ROUNDS * LOAD_RUNS)


if __name__ == "__main__":
    unittest.main()
