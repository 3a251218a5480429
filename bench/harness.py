"""Interleaved timing: every case of a comparison is timed in turn, repeat after repeat, so that a drift of the
machine (another process, a frequency change) reaches all of them alike; each case's figure is the median of its
repeats.

A statement is timed inline in timeit's loop, not behind a function call, and the cost of the empty loop, measured
in the same rounds, is taken off: what is left is the statement's own cost.
"""

import math
import statistics
import timeit
from dataclasses import dataclass, field


@dataclass
class Mode:
    name: str
    repeats: int           # interleaved rounds per comparison
    sample_seconds: float  # the length one timing of one case aims at


QUICK = Mode("quick", repeats=21, sample_seconds=0.005)
FULL = Mode("full", repeats=61, sample_seconds=0.02)


@dataclass
class Case:
    label: str
    stmt: str
    namespace: dict = field(default_factory=dict)
    setup: str = "pass"
    per: int = 1                 # the figure is per this many units (items, calls made by the statement)
    number: int | None = None    # fixed loop count (for statements that cost milliseconds)


def _calibrate(timer, seconds):
    """A loop count whose timing lasts about `seconds`."""
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= seconds / 5 or number >= 10**8:
            return max(1, math.ceil(number * seconds / max(elapsed, 1e-9)))
        number *= 10


def measure(cases, mode):
    """Median cost in ns of each case (per unit), empty loop taken off; cases are timed interleaved."""
    empty = timeit.Timer("pass")
    timers = [timeit.Timer(c.stmt, setup=c.setup, globals=c.namespace) for c in cases]
    numbers = [c.number or _calibrate(t, mode.sample_seconds) for c, t in zip(cases, timers)]
    empty_number = _calibrate(empty, mode.sample_seconds)
    samples = [[] for _ in cases]
    empty_samples = []
    order = list(range(len(cases)))
    for round_index in range(mode.repeats):
        # Alternate the order, so that no case is always the one timed right after another.
        for i in (order if round_index % 2 == 0 else order[::-1]):
            samples[i].append(timers[i].timeit(numbers[i]) / numbers[i])
        empty_samples.append(empty.timeit(empty_number) / empty_number)
    loop = statistics.median(empty_samples)
    results = []
    for case, case_samples in zip(cases, samples):
        results.append((statistics.median(case_samples) - loop) * 1e9 / case.per)
    return results, loop * 1e9


class Report:
    """One line per comparison: ours, the reference, the ratio ours / reference and the target it has."""

    def __init__(self):
        self.rows = []

    def header(self, text):
        print(f"\n== {text}", flush=True)

    def note(self, text):
        print(f"   {text}", flush=True)

    def compare(self, name, ours, ref, target=None, unit="ns"):
        ratio = ours / ref if ref > 0 else float("inf")
        verdict = ""
        if target is not None:
            verdict = f"  target <= {target:.2f}x  {'met' if ratio <= target else 'MISSED'}"
        print(f"{name:<58} ours {ours:>11.1f} {unit}  ref {ref:>11.1f} {unit}  "
              f"ratio {ratio:5.2f}x{verdict}", flush=True)
        self.rows.append((name, ours, ref, ratio, target))
        return ratio

    def skip(self, name, why):
        print(f"{name:<58} skipped: {why}", flush=True)
        self.rows.append((name, None, None, None, None))

    def missed(self):
        return [row for row in self.rows if row[4] is not None and row[3] > row[4]]
