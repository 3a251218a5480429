"""Allocation growth: a call repeated a few thousand times must leave memory where it was.

Two counters, read after a warm-up and again after the repeats, with a collection before each reading:
- Python's allocated memory blocks (sys.getallocatedblocks), which see what reference counts of tracked
  objects miss: an int, float or str leaked per call, a PyMem block never freed;
- SDL's live allocations (SDL_GetNumAllocations), which Python's counters cannot see at all: a string SDL
  handed over and nobody freed.
A leak of one block a call grows a counter by the number of calls; the slack is a tenth of that, far above
what caches filling late give and far below any per-call leak. With PYTHONMALLOC=malloc (the sanitizer run)
the interpreter counts no blocks, and only SDL's counter is read.
"""

import array
import gc
import sys

import sdl

CALLS = 2000
WARMUP = 50


def sdl_allocations():
    """SDL's live allocations, as its allocator counts them."""
    return sdl.lib.SDL_GetNumAllocations()


def _reading():
    gc.collect()
    return sys.getallocatedblocks(), sdl_allocations()


def growth(call, calls=CALLS, warmup=WARMUP):
    """(memory blocks, SDL allocations) more after `calls` calls than before them, after `warmup` calls."""
    for _ in range(warmup):
        call()
    blocks, allocations = _reading()
    for _ in range(calls):
        call()
    after_blocks, after_allocations = _reading()
    return after_blocks - blocks, after_allocations - allocations


def assert_no_growth(call, calls=CALLS, warmup=WARMUP):
    """Fails if `calls` calls grow either counter by more than a tenth of `calls`."""
    blocks, allocations = growth(call, calls, warmup)
    slack = calls // 10
    assert blocks <= slack, f"{blocks} memory blocks more after {calls} calls"
    assert allocations <= slack, f"{allocations} SDL allocations more after {calls} calls"


def assert_no_regrowth(attempt, rounds=3):
    """For sweeps: attempt() runs once to warm up, then `rounds` times more; fails if a counter grows on
    every one of those rounds (an error path that leaks a little each time it is walked). The readings go
    into preallocated arrays: the measuring must not allocate what stays."""
    readings = array.array("q", bytes(8 * 2 * (rounds + 1)))
    attempt()
    for i in range(rounds + 1):
        if i:
            attempt()
        gc.collect()
        readings[2 * i] = sys.getallocatedblocks()
        readings[2 * i + 1] = sdl_allocations()
    for j, what in enumerate(("memory blocks", "SDL allocations")):
        grew = [readings[2 * i + 2 + j] - readings[2 * i + j] for i in range(rounds)]
        assert not all(g > 0 for g in grew), f"{what} grew on every walk of the failure paths: {grew}"
