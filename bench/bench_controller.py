"""Controller input, output and mapping against the same SDL calls made through ctypes, on virtual controllers."""

import ctypes
import os
import statistics
import threading
import timeit
import tracemalloc

from gorlix import controller
from gorlix.testing import VirtualController

import sdlc
from harness import Case, measure

SET_MAPPING_SIZES = (10, 1_000, 100_000)


def py_get_mapping(handle):
    """get_mapping() the pure-Python way: SDL's string through ctypes, split in Python."""
    pointer = sdlc.GameControllerMapping(handle)
    if not pointer:
        raise RuntimeError(sdlc.error())
    try:
        text = ctypes.string_at(pointer).decode()
    finally:
        sdlc.free(pointer)
    mapping = {}
    for field in text.split(","):
        key, _, value = field.lstrip(":").partition(":")
        if key and value:
            mapping[key] = value
    return mapping


class Pads:
    """The game-controller subsystem, and virtual controllers opened both by the module and through ctypes."""

    def __enter__(self):
        controller.quit()
        sdlc.quit_fully(sdlc.INIT_GAMECONTROLLER | sdlc.INIT_JOYSTICK)
        controller.init()
        self.devices = []
        self.handles = []
        return self

    def open(self, name, **kwargs):
        device = VirtualController(name, **kwargs).attach()
        self.devices.append(device)
        pad = controller.Controller(device.device_index)
        # A second open of the device hands back the handle the module holds.
        handle = sdlc.GameControllerOpen(device.device_index)
        if not handle:
            raise RuntimeError(sdlc.error())
        self.handles.append(handle)
        return device, pad, handle

    def __exit__(self, *exc):
        for handle in self.handles:
            sdlc.GameControllerClose(handle)
        controller.quit()  # closes the module's handles before the devices go
        for device in self.devices:
            device.detach()
        sdlc.quit_fully(sdlc.INIT_GAMECONTROLLER | sdlc.INIT_JOYSTICK)


def run_input_output(report, mode):
    report.header("Controller input and output against the SDL call through ctypes")
    with Pads() as pads:
        device, pad, handle = pads.open("gorlix bench pad")
        device.set_axis(0, -12345)
        device.set_button(0, True)
        assert pad.get_axis(0) == sdlc.GameControllerGetAxis(handle, 0) == -12345
        assert pad.get_button(0) is True and sdlc.GameControllerGetButton(handle, 0) == 1
        # The same strengths both ways; SDL passes a repeated pair on to the device only once.
        assert pad.rumble(0.5, 0.25, 100) is True and device.rumbles[-1] == (32767, 16383)
        ns = {"pad": pad, "handle": handle, "GetAxis": sdlc.GameControllerGetAxis,
              "GetButton": sdlc.GameControllerGetButton, "Rumble": sdlc.GameControllerRumble}
        cases = [
            Case("get_axis", "pad.get_axis(0)", ns), Case("ctypes axis", "GetAxis(handle, 0)", ns),
            Case("get_button", "pad.get_button(0)", ns), Case("ctypes button", "GetButton(handle, 0)", ns),
            Case("rumble", "pad.rumble(0.5, 0.25, 100)", ns),
            Case("ctypes rumble", "Rumble(handle, 32767, 16383, 100)", ns),
        ]
        results, _ = measure(cases, mode)
        t = dict(zip((c.label for c in cases), results))
        report.compare("get_axis / ctypes SDL_GameControllerGetAxis", t["get_axis"], t["ctypes axis"], target=0.25)
        report.compare("get_button / ctypes SDL_GameControllerGetButton", t["get_button"], t["ctypes button"])
        report.compare("rumble / ctypes SDL_GameControllerRumble", t["rumble"], t["ctypes rumble"])
        if len(os.sched_getaffinity(0)) < 2:
            report.skip("get_axis beside a busy thread / alone", "needs two cores (taskset -c 0,1)")
            return
        report.note("beside a busy pure-Python thread: time per call of wall time, over time alone")
        for label, stmt in (("get_axis", "pad.get_axis(0)"), ("get_button", "pad.get_button(0)"),
                            ("ctypes axis", "GetAxis(handle, 0)")):
            alone, beside = beside_a_busy_thread(timeit.Timer(stmt, globals=ns), mode)
            report.compare(f"{label} beside a busy thread / alone", beside, alone,
                           target=4.0 if label != "ctypes axis" else None)


def beside_a_busy_thread(timer, mode):
    """Median time per call (ns) alone and beside a thread that runs Python code without pause, in turn.

    A call that lets go of the interpreter lock waits for the busy thread's switch interval (5 ms) to get it
    back; one that keeps it shares the core's time with the busy thread only at the switch interval. Samples are
    long enough to span many switch intervals."""
    seconds = max(mode.sample_seconds * 10, 0.05)
    number = max(1, int(seconds / max(timer.timeit(1000) / 1000, 1e-9)))
    alone, beside = [], []
    for _ in range(mode.repeats):
        alone.append(timer.timeit(number) / number)
        stop = [False]

        def busy():
            x = 0
            while not stop[0]:
                x += 1

        thread = threading.Thread(target=busy)
        thread.start()
        try:
            # Wall time: a call that waits for the busy thread counts the wait.
            start = timeit.default_timer()
            calls = 0
            while timeit.default_timer() - start < seconds:
                timer.timeit(max(1, number // 100))
                calls += max(1, number // 100)
            beside.append((timeit.default_timer() - start) / calls)
        finally:
            stop[0] = True
            thread.join()
    return statistics.median(alone) * 1e9, statistics.median(beside) * 1e9


def _final_string_size(guid_len, name, mapping):
    items = sum(len(k.encode()) + len(v.encode()) + 2 for k, v in mapping.items())
    return guid_len + 1 + len(name.encode()) + items + 1


def _peak_extra(call):
    """Peak of the interpreter's allocations (PyMem/PyObject, what tracemalloc traces) above what was
    allocated before the call."""
    tracemalloc.start()
    try:
        call()  # a first call, so that nothing allocated once for good counts
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        call()
        return tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()


def run_mapping(report, mode):
    report.header("Controller mapping")
    with Pads() as pads:
        _, pad, handle = pads.open("gorlix bench pad")
        mapping = pad.get_mapping()
        assert py_get_mapping(handle) == mapping
        report.note(f"SDL's mapping of the virtual pad: {len(mapping)} items")
        ns = {"pad": pad, "handle": handle, "py_get_mapping": py_get_mapping}
        cases = [Case("get_mapping", "pad.get_mapping()", ns),
                 Case("python split", "py_get_mapping(handle)", ns)]
        results, _ = measure(cases, mode)
        report.compare("get_mapping / ctypes + pure-Python split", results[0], results[1], target=0.33)

        # Named "": its GUID carries no name CRC, so SDL applies each new mapping to the open device at once, as
        # it does for a real pad; another vendor id keeps it apart from the first pad's GUID.
        _, pad, _ = pads.open("", vendor_id=0x6A6C, product_id=0x0001)
        dicts = {n: {f"k{i}": f"b{i % 32}" for i in range(n)} for n in SET_MAPPING_SIZES}
        for d in dicts.values():
            assert pad.set_mapping(d) >= 0
            sdlc.flush_events()
        # Each call queues a remapping event: flushed between timings, so the queue never fills.
        ns = {"pad": pad, "flush": sdlc.flush_events, **{f"d{n}": d for n, d in dicts.items()}}
        cases = [Case(str(n), f"pad.set_mapping(d{n})", ns, setup="flush()", per=n,
                      number=1 if n >= 100_000 else None)
                 for n in SET_MAPPING_SIZES]
        results, _ = measure(cases, mode)
        t = dict(zip(SET_MAPPING_SIZES, results))
        for n in SET_MAPPING_SIZES:
            report.note(f"set_mapping, {n:>7,} items: {t[n]:8.1f} ns per item")
        report.compare("set_mapping per item: 100,000 items / 1,000 items", t[100_000], t[1_000], target=1.5)
        report.compare("set_mapping per item: 10 items / 1,000 items", t[10], t[1_000])
        for n in (1_000, 100_000):
            final = _final_string_size(32, "", dicts[n])
            peak = _peak_extra(lambda: (pad.set_mapping(dicts[n]), sdlc.flush_events()))
            report.compare(f"set_mapping peak PyMem / final string, {n:,} items", peak, final,
                           target=3.0, unit="B ")
