"""Percentiles and medians for every benchmark script, so that a p99 means the same thing in every
report (bench/stats.hpp holds the same rules for the benchmark programs).

Percentiles follow the nearest-rank rule: of n sorted samples, the value at percentile p (0 to 100) is
the one of rank ceil(p / 100 * n), and rank 1 for p = 0. Every percentile is therefore a value that was
measured, and p100 is the largest sample. The median of an even count is the mean of the two middle
samples.

A script imports it with the bench folder on its path:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
    import stats
"""

import math


def nearest_rank(count, p):
    """The 1-based rank of percentile p (0 to 100) among `count` samples (count > 0)."""
    if count <= 0:
        raise ValueError("no samples to take a percentile of")
    if not 0 <= p <= 100:
        raise ValueError("a percentile lies between 0 and 100")
    # The small allowance keeps a product such as 0.99 * 100 that lands a hair above an integer on it.
    return min(count, max(1, math.ceil(p * count / 100 - 1e-9)))


def percentile(values, p):
    """The value at percentile p (0 to 100) of `values`, in any order; None when there are none."""
    if not values:
        return None
    ordered = sorted(values)
    return ordered[nearest_rank(len(ordered), p) - 1]


def median(values):
    """The middle value, or the mean of the two middle ones for an even count; None when there are none."""
    if not values:
        return None
    ordered = sorted(values)
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2
