"""Reference-leak hunting, the way CPython's regrtest -R does it, for a debug interpreter.

Each test runs WARMUPS times (caches fill, interned names settle; the last of them takes the first readings), then
up to RUNS times measured, then once more as the reported run. Between runs its function-scoped fixtures are torn down and set up again; the broader ones stay.
A test whose total reference count, or number of allocated memory blocks, grows on every measured run leaks; so the
first measured run that grows neither settles it, and the rest are skipped.
Nothing is allocated between two readings but what the test itself does: the readings go into preallocated
arrays of C integers, and the readings of one run replace those of the last.
"""

import array
import functools
import gc
import inspect
import sys

import pytest
from _pytest.runner import runtestprotocol

_quickened = getattr(sys, "_getquickenedcount", lambda: 0)


def _finished(finalizer):
    """A function fixture's finish, left on a broader fixture after the function fixture ended."""
    if not isinstance(finalizer, functools.partial):
        return False
    fixture = getattr(finalizer.func, "__self__", None)
    return getattr(finalizer.func, "__name__", "") == "finish" and getattr(fixture, "cached_result", 0) is None


def _drop_finished_finalizers(item):
    # A function fixture that uses a module or session fixture leaves its finish on that fixture, once per
    # test: pytest's own growth, bounded by the number of tests, but unbounded under repetition.
    info = getattr(item, "_fixtureinfo", None)
    for defs in getattr(info, "name2fixturedefs", {}).values():
        for fixture in defs:
            finalizers = getattr(fixture, "_finalizers", None)
            if fixture.scope != "function" and finalizers:
                finalizers[:] = [f for f in finalizers if not _finished(f)]


def _blocks_only(item):
    """numpy from PyPI is a release build: its own reference counting leaves the debug interpreter's reference
    total alone, so the total drifts in any test that uses it, and in every hypothesis test, since hypothesis
    saves and restores numpy's random state around each example once numpy is loaded. Such tests are judged
    by memory blocks alone."""
    try:
        source = inspect.getsource(item.function)
    except (OSError, TypeError):
        source = ""
    return "np." in source or "numpy" in item.nodeid or ("hypothesis" in source and "numpy" in sys.modules)


def _counts():
    gc.collect()
    sys._clear_type_cache()
    # 3.11's adaptive interpreter allocates a block for each code object it specialises.
    return sys.gettotalrefcount(), sys.getallocatedblocks() - _quickened()


def _read_deltas(refs, blocks, i, before_refs, before_blocks):
    # Called with the previous readings so that only one pair of ints is ever alive; i = -1 takes the first
    # readings only, with the same objects alive as at the later ones.
    after_refs, after_blocks = _counts()
    if i < 0:
        return after_refs, after_blocks
    refs[i] = after_refs - before_refs
    blocks[i] = after_blocks - before_blocks
    return after_refs, after_blocks


class _Sibling:
    """Stands for a next test in the same place as the one being repeated, so that its teardown ends its own
    fixtures and keeps those of its module, class and session."""

    def __init__(self, item):
        self.chain = item.listchain()[:-1]

    def listchain(self):
        return self.chain


class RefLeaks:
    def __init__(self, config, counts):
        if not hasattr(sys, "gettotalrefcount"):
            raise pytest.UsageError("--refleaks needs a debug interpreter (sys.gettotalrefcount)")
        try:
            warmups, runs = (int(n) for n in counts.split(":"))
        except ValueError:
            raise pytest.UsageError(f"--refleaks wants WARMUPS:RUNS, not {counts!r}") from None
        if warmups < 1 or runs < 2:
            raise pytest.UsageError("--refleaks wants at least one warm-up and two measured runs")
        self.warmups, self.runs = warmups, runs
        self.tally = config.gorlix_tally
        self.measured = 0
        self.unrepeatable = []  # tests that failed when run again: not measured
        self.grew = []  # (nodeid, reference deltas, block deltas)
        self.blocks_only = 0
        self.once = 0  # tests whose work runs in child processes: run once, not measured
        self.settled_early = 0  # tests that showed no growth before their last measured run

    def _again(self, item):
        """One more run of the test; False if it failed."""
        reports = runtestprotocol(item, nextitem=_Sibling(item), log=False)
        failed = any(r.failed for r in reports)
        del reports
        item._report_sections.clear()  # the capture and logging plugins add to it on every run
        _drop_finished_finalizers(item)
        if failed:
            self.unrepeatable.append(item.nodeid)
        return not failed

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_protocol(self, item, nextitem):
        if item.get_closest_marker("measures_growth"):
            # It fails on its own on a few blocks per call over thousands of calls; the paths it walks are
            # repeated here through the module tests, which also watch the reference total.
            return None
        if item.get_closest_marker("in_child_processes"):
            # Its work happens in processes of its own: repeating it here would measure only the launching.
            self.once += 1
            return None
        refs = array.array("q", bytes(8 * self.runs))
        blocks = array.array("q", bytes(8 * self.runs))
        self.tally.counting = False
        try:
            blocks_only = _blocks_only(item)
            before = _counts()
            for i in range(-self.warmups, self.runs):
                if not self._again(item):
                    return None
                if i < -1:
                    continue
                before = _read_deltas(refs, blocks, i, *before)
                if i >= 0 and blocks[i] <= 0 and (blocks_only or refs[i] <= 0):
                    # A leak grows on every run: one run without growth settles the verdict.
                    self.settled_early += i + 1 < self.runs
                    break
            self.measured += 1
            self.blocks_only += blocks_only
            if (not blocks_only and all(d > 0 for d in refs)) or all(d > 0 for d in blocks):
                self.grew.append((item.nodeid, refs.tolist(), blocks.tolist()))
        finally:
            self.tally.counting = True
        return None  # the ordinary run follows and is the one reported

    def summary(self):
        return {"warmups": self.warmups, "runs": self.runs, "measured": self.measured,
                "blocks only": self.blocks_only, "once": self.once,
                "settled early": self.settled_early,
                "unrepeatable": self.unrepeatable,
                "grew": [{"test": t, "references": r, "blocks": b} for t, r, b in self.grew]}

    def pytest_terminal_summary(self, terminalreporter):
        tr = terminalreporter
        tr.section("reference leaks")
        tr.write_line(f"{len(self.grew)} of {self.measured} tests grew over {self.runs} runs "
                      f"(after {self.warmups} warm-up runs; {self.blocks_only} touching numpy judged by memory "
                      f"blocks alone; {self.settled_early} settled before the last run; {self.once} run once, "
                      "their work being in child processes)")
        for nodeid, r, b in self.grew:
            tr.write_line(f"  {nodeid}: references {r}, memory blocks {b}")
        for nodeid in self.unrepeatable:
            tr.write_line(f"  not measured, fails when run again: {nodeid}")

    @pytest.hookimpl(trylast=True)
    def pytest_sessionfinish(self, session):
        if (self.grew or self.unrepeatable) and session.exitstatus == 0:
            session.exitstatus = 1
