"""Runs one benchmark statement in a loop, for a profiler to look at (no timing of its own).

    PYTHONHASHSEED=0 valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.out python -P bench/profile.py CASE [LOOPS]
    callgrind_annotate --inclusive=yes /tmp/cg.out | head -60

Profile a build that keeps its symbols: pip install ... -C install.strip=false
-C cmake.define.CMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g".
"""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_buffer  # noqa: E402
import bench_controller  # noqa: E402
import bench_touch  # noqa: E402


def buffer_cases():
    return {
        "delegating": ("memoryview(x).release()", {"x": bench_buffer.Delegating(bench_buffer.PAYLOAD)}),
        "filling": ("memoryview(x).release()", {"x": bench_buffer.Filling(64)}),
        "pep688": ("memoryview(x).release()", {"x": bench_buffer.Pep688Delegating(bench_buffer.PAYLOAD)}),
        "floor": ("memoryview(x).release()", {"x": bench_buffer.PAYLOAD}),
    }


def pad_cases(pads):
    _, pad, handle = pads.open("gorlix bench pad")
    return {
        "get_axis": ("pad.get_axis(0)", {"pad": pad}),
        "ctypes_axis": ("f(handle, 0)", {"f": bench_controller.sdlc.GameControllerGetAxis, "handle": handle}),
        "get_mapping": ("pad.get_mapping()", {"pad": pad}),
        "py_get_mapping": ("f(handle)", {"f": bench_controller.py_get_mapping, "handle": handle}),
        "set_mapping": ("pad.set_mapping(d); flush()",
                        {"pad": pads.open("", vendor_id=0x6A6C)[1], "flush": bench_controller.sdlc.flush_events,
                         "d": {f"k{i}": f"b{i % 32}" for i in range(1000)}}),
    }


def main():
    name = sys.argv[1]
    loops = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    code = "for _ in range(loops):\n    {}\n"
    if name in ("get_finger", "py_get_finger"):
        with bench_touch.XServer() as server, bench_touch.Screen(server.display) as screen:
            screen.press(10, 10)
            ns = {"f": bench_touch.touch.get_finger if name == "get_finger" else bench_touch.py_get_finger}
            exec(code.format("f(-1, 0)"), {**ns, "loops": loops})
        return
    cases = buffer_cases()
    if name in cases:
        stmt, ns = cases[name]
        exec(code.format(stmt), {**ns, "loops": loops})
        return
    with bench_controller.Pads() as pads:
        stmt, ns = pad_cases(pads)[name]
        exec(code.format(stmt), {**ns, "loops": loops})


if __name__ == "__main__":
    main()
