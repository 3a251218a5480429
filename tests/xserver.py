"""A private Xvfb for tests that need a real X display, and the environment
for the programs (Xvfb, xdotool, tmux) that are not Python running our modules."""

import contextlib
import os
import select
import shutil
import subprocess
import time

import pytest

SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def plain_env(**extra):
    """os.environ without the sanitizer runtime forced on other programs."""
    env = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}
    env.update(extra)
    return env


def read_display(fd, seconds=30.0):
    """Xvfb writes its display number to -displayfd once it accepts clients."""
    text = b""
    deadline = time.monotonic() + seconds
    while not text.endswith(b"\n"):
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(fd, 64) if ready else b""
        if not chunk:
            return None
        text += chunk
    return ":" + text.decode().strip()


@contextlib.contextmanager
def running_xvfb(log_dir):
    """Starts Xvfb on a free display (skips the test without Xvfb and xdotool);
    yields the display name and stops the server on exit."""
    xvfb, xdotool = shutil.which("Xvfb"), shutil.which("xdotool")
    if xvfb is None or xdotool is None:
        pytest.skip("Xvfb and xdotool are needed for real touch input")
    log_path = log_dir / "xvfb.log"
    read_fd, write_fd = os.pipe()
    with open(log_path, "wb") as log:
        # -noreset: SDL is the only client, and each test disconnects it.
        proc = subprocess.Popen(
            [xvfb, "-displayfd", str(write_fd), "-screen", "0", "640x480x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), env=plain_env(), stdin=subprocess.DEVNULL,
            stdout=log, stderr=log)
    os.close(write_fd)
    try:
        display = read_display(read_fd)
    finally:
        os.close(read_fd)
    try:
        if display is None:
            pytest.fail("Xvfb did not start: " + log_path.read_text(errors="replace"))
        yield display
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
