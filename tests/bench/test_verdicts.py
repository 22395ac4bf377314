"""The benchmark's statistics: the bootstrap interval against the exact bootstrap distribution
of the median, and the verdict table with its A/A control."""

import math
import random
import unittest

from bench.benchlib.verdicts import MET, NOT_MET, TOO_NOISY, median_interval, round_ratios, verdict


def exact_bootstrap_quantile(ordered, probability):
    """The order statistic at which the exact bootstrap distribution of the median of an odd
    number of distinct values reaches probability: the median of a resample is at most the
    k-th value when at least half of its draws are."""
    count = len(ordered)
    half = (count + 1) // 2
    for k in range(1, count + 1):
        share = k / count
        at_most = sum(math.comb(count, j) * share ** j * (1 - share) ** (count - j) for j in range(half, count + 1))
        if at_most >= probability:
            return ordered[k - 1]
    return ordered[-1]


class MedianIntervalTest(unittest.TestCase):
    def test_interval_is_the_exact_bootstraps_2_5_and_97_5_percentiles(self):
        # Sizes chosen so that neither end lies near a step of the exact distribution, and so that
        # a 90% interval (9 values) and a 99% interval (13 values) would end on other values.
        for count in (9, 13):
            with self.subTest(count=count):
                values = [1 + math.sqrt(k) / 10 for k in range(count)]
                random.Random(7).shuffle(values)
                ordered = sorted(values)
                expected = (exact_bootstrap_quantile(ordered, 0.025), exact_bootstrap_quantile(ordered, 0.975))
                for end, expected_end in zip(median_interval(values), expected):
                    self.assertAlmostEqual(end, expected_end, places=12)

    def test_an_outlying_round_does_not_move_the_interval(self):
        self.assertEqual(median_interval([1.0] * 99 + [50.0]), (1.0, 1.0))


class RoundRatiosTest(unittest.TestCase):
    def test_each_round_over_the_reference_of_the_same_round(self):
        self.assertEqual(round_ratios([2.0, 9.0, 4.0], [1.0, 3.0, 8.0]), [2.0, 3.0, 0.5])

    def test_rounds_missing_on_one_side_are_an_error_not_a_shift(self):
        with self.assertRaises(ValueError):
            round_ratios([2.0, 9.0, 4.0], [1.0, 3.0])


QUIET = (0.98, 1.02)


class VerdictTest(unittest.TestCase):
    def test_verdicts(self):
        cases = [
            # interval, target, A/A control interval, verdict
            ((0.95, 1.02), 1.03, QUIET, MET),
            ((0.95, 1.03), 1.03, QUIET, MET),
            ((0.95, 1.031), 1.03, QUIET, NOT_MET),
            ((1.05, 1.10), 1.03, QUIET, NOT_MET),
            ((0.95, 1.02), 1.03, (0.97, 1.03), MET),
            ((0.95, 1.02), 1.03, (0.969, 1.02), TOO_NOISY),
            ((0.95, 1.02), 1.03, (0.98, 1.031), TOO_NOISY),
            ((1.05, 1.10), 1.03, (0.90, 1.10), TOO_NOISY),
            ((0.30, 0.65), 0.65, QUIET, MET),
            ((0.60, 0.66), 0.65, QUIET, NOT_MET),
            ((0.30, 0.40), 0.65, (0.99, 1.04), TOO_NOISY),
        ]
        for interval, target, control, expected in cases:
            with self.subTest(interval=interval, target=target, control=control):
                self.assertEqual(verdict(interval, target, control), expected)

if __name__ == "__main__":
    unittest.main()
