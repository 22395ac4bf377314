"""The statistics behind the benchmark's verdicts: per-round ratios, a percentile bootstrap
interval of their median, and a target verdict that an A/A control can overrule."""

import random
import statistics

RESAMPLES = 10_000
RANDOM_START = 20261222
CONTROL_BAND = (0.97, 1.03)  # where the interval of two identical programs must lie

MET = "met"
NOT_MET = "not met"
TOO_NOISY = "inconclusive: too noisy"


def round_ratios(times, reference_times):
    """Each round's time over the reference's time in the same round."""
    return [time / reference for time, reference in zip(times, reference_times, strict=True)]


def median_interval(values):
    """The 95% percentile bootstrap interval of the median of values, from a fixed random start."""
    generator = random.Random(RANDOM_START)
    medians = [statistics.median(generator.choices(values, k=len(values))) for _ in range(RESAMPLES)]
    cuts = statistics.quantiles(medians, n=40, method="inclusive")  # 2.5%, 5%, ..., 97.5%
    return cuts[0], cuts[-1]


def control_is_quiet(control_interval):
    low, high = control_interval
    return CONTROL_BAND[0] <= low and high <= CONTROL_BAND[1]


def verdict(interval, target, control_interval):
    """Met when the whole interval is at or below target, unless the A/A control says the
    measurement cannot tell differences of a few percent apart."""
    if not control_is_quiet(control_interval):
        return TOO_NOISY
    return MET if interval[1] <= target else NOT_MET
