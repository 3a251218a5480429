"""Allocation-failure sweeps through _testcapi.set_nomemory.

A sweep runs a call with its first allocation failing, then its second, and so on, until the call goes
through. Every attempt must either raise MemoryError or succeed: any other exception fails the test, and
so does the SystemError the interpreter raises for a C function that returns a value with an exception set.
Two modes: "one" fails only the k-th allocation (the paths where later allocations succeed again), "rest"
fails the k-th and every one after it until the call returns (memory stays short while the error unwinds).

Code run inside a sweep must not own closure cells (a local that an inner function or comprehension uses):
CPython 3.11 mishandles a cell it cannot allocate when a function starts, leaking its arguments (3.11.7) or
failing an assertion (Debian's debug 3.11.2).
"""

import functools

import pytest

from growth import assert_no_regrowth

MODES = ["one", "rest"]


def sweep(call, tally, mode="one", limit=5000, check=None):
    """Sweeps call(); returns (its result, the number of attempts that raised MemoryError). The attempts that
    failed are then walked again, and memory (Python's blocks and SDL's allocations) must not grow on each walk.

    check(), if given, runs after every failed attempt with memory back, to look at what the failure left.
    """
    testcapi = pytest.importorskip("_testcapi")
    stop = {"one": 1, "rest": None}[mode]
    for k in range(limit):
        testcapi.set_nomemory(k, 0 if stop is None else k + stop)
        try:
            result = call()
            failed = False
        except MemoryError:
            failed = True  # checked outside the handler: the traceback would keep the call's frames alive
        finally:
            testcapi.remove_mem_hooks()
        if not failed:
            tally.add("nomemory calls")
            tally.add("nomemory paths", k)
            # Results are compared, leaks are not: the failure paths are walked again and must not grow.
            # Not while the reference-leak hunt repeats the test: it measures the whole test's growth itself.
            if tally.counting:
                assert_no_regrowth(functools.partial(_walk, call, testcapi, stop, k))
            return result, k
        if check is not None:
            check()
    pytest.fail(f"{call} still failing after {limit} allocations")


def _walk(call, testcapi, stop, attempts):
    """The failing attempts of a sweep once more, outcomes aside."""
    for k in range(attempts):
        testcapi.set_nomemory(k, 0 if stop is None else k + stop)
        try:
            call()
        except MemoryError:
            pass
        finally:
            testcapi.remove_mem_hooks()
