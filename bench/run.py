"""gorlix benchmarks: the native modules against what a user would write without them, in one process and one run.

    python -P bench/run.py [--full] [--only SECTION ...]

Quick mode (the default) takes well under a minute; --full repeats more and times longer samples. Each line gives
ours / reference as a ratio of medians of interleaved repeats; lower is better for us. Needs the package installed
in the running interpreter, and Xvfb and xdotool for the touch section (skipped without them).
"""

import argparse
import datetime
import os
import platform
import sys

sys.dont_write_bytecode = True  # the run leaves nothing behind in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} CPUs, {platform.system()} {platform.release()}"


def main(argv=None):
    sections = ["buffer", "fields", "controller", "mapping", "touch"]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="more repeats and longer samples")
    parser.add_argument("--only", action="append", choices=sections, help="run only these sections")
    args = parser.parse_args(argv)
    mode = harness.FULL if args.full else harness.QUICK
    chosen = args.only or sections

    import bench_buffer
    import bench_controller
    import bench_touch
    import sdlc

    print(f"gorlix benchmarks, {mode.name} mode ({mode.repeats} interleaved repeats, "
          f"{mode.sample_seconds * 1000:g} ms samples)")
    print(f"date:        {datetime.date.today().isoformat()}")
    print(f"machine:     {machine()}")
    print(f"interpreter: {platform.python_implementation()} {platform.python_version()} ({sys.executable})")
    print(f"SDL:         {sdlc.version()}")

    report = harness.Report()
    runners = {
        "buffer": bench_buffer.run_round_trip,
        "fields": bench_buffer.run_fields,
        "controller": bench_controller.run_input_output,
        "mapping": bench_controller.run_mapping,
        "touch": bench_touch.run,
    }
    for name in sections:
        if name in chosen:
            runners[name](report, mode)

    missed = report.missed()
    print()
    if missed:
        print(f"{len(missed)} target(s) missed: " + "; ".join(row[0] for row in missed))
    else:
        print("every target met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
