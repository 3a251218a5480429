"""Crash consistency of a file the package writes: a child process makes one save under
strace, which first records the system calls of the save, then kills the process at the
entry of each of them in turn (or makes each fail); after every run the file must hold
the old bytes or the new ones, byte for byte."""

import os
import re
import shutil
import subprocess
import sys

from xserver import plain_env

# Run as `python -P -c SAVE PATH LINE GUID`: the kill(pid, 0) calls mark where the save
# starts and ends in a trace.
SAVE = """\
import os, sys
from gorlix import _cli
path, line, guid = sys.argv[1:4]
os.kill(os.getpid(), 0)
try:
    print(_cli.save_mapping(path, line, guid))
except _cli.Failure as failure:
    print(failure)
    sys.exit(3)
os.kill(os.getpid(), 0)
"""

_CALL = re.compile(r"^(?:\d+\s+)?([a-z_0-9]+)\((.*)")


def strace():
    return shutil.which("strace")


def _run(arguments, *strace_options, timeout=60):
    command = [strace(), "-f", "-qq", *strace_options, sys.executable, "-P", "-c", SAVE,
               *arguments]
    # One hash seed: the interpreter's start makes the same calls in every run.
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                          env=plain_env(PYTHONHASHSEED="0"), stdin=subprocess.DEVNULL)


def save_calls(arguments, workdir):
    """The system calls the save makes, each as (name, its ordinal among the calls of that
    name since the process started, its arguments as strace shows them)."""
    trace = workdir / "trace"
    result = _run(arguments, "-o", str(trace))
    assert result.returncode == 0, result.stdout + result.stderr
    counts, calls, inside = {}, [], False
    for text in trace.read_text().splitlines():
        match = _CALL.match(text)
        if match is None:
            continue
        name, rest = match.groups()
        counts[name] = counts.get(name, 0) + 1
        if name == "kill" and re.match(r"\d+, 0\)", rest):
            if inside:
                break
            inside = True
            continue
        if inside:
            calls.append((name, counts[name], rest))
    assert inside and calls, "the trace holds no save"
    return calls


def killed_at(arguments, name, ordinal):
    """Runs the save, killed at the entry of that call; True when it died so."""
    result = _run(arguments, "-o", os.devnull, "-e", f"inject={name}:signal=KILL:when={ordinal}")
    return result.returncode in (-9, 137)


def failed_at(arguments, name, ordinal, error):
    """Runs the save with that call failing with error: (exit status, what it printed)."""
    result = _run(arguments, "-o", os.devnull, "-e",
                  f"inject={name}:error={error}:when={ordinal}")
    return result.returncode, result.stdout.strip()
