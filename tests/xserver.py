"""A private Xvfb for tests that need a real X display, and the environment
for the programs (Xvfb, xdotool, tmux) that are not Python running our modules."""

import contextlib
import os
import select
import shutil
import subprocess
import time

import pytest

import flavours
import sdl


MOUSE_TOUCHID = -1  # SDL's id for its mouse-emulated touch device
SDL_WINDOW_SHOWN = 0x4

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


MOUSE_TOUCH_HINT = b"SDL_MOUSE_TOUCH_EVENTS"


def start_mouse_touch_video():
    """Starts SDL's video subsystem afresh with mouse-emulated touch on;
    returns the hint's old value for stop_mouse_touch_video."""
    old_hint = sdl.lib.SDL_GetHint(MOUSE_TOUCH_HINT)
    sdl.quit_fully(sdl.INIT_VIDEO)
    if flavours.MOUSE_TOUCH_HINT_AFTER_VIDEO:
        # The device comes with a change of the hint while video runs.
        sdl.init_subsystem(sdl.INIT_VIDEO)
        sdl.lib.SDL_SetHint(MOUSE_TOUCH_HINT, b"0")
        sdl.lib.SDL_SetHint(MOUSE_TOUCH_HINT, b"1")
    else:
        sdl.lib.SDL_SetHint(MOUSE_TOUCH_HINT, b"1")
        sdl.init_subsystem(sdl.INIT_VIDEO)
    return old_hint


def stop_mouse_touch_video(old_hint):
    sdl.quit_fully(sdl.INIT_VIDEO)
    sdl.lib.SDL_SetHint(MOUSE_TOUCH_HINT, old_hint)


def pump_until(condition, seconds=10.0):
    """Pumps SDL's events until the condition holds; False if it never does."""
    deadline = time.monotonic() + seconds
    while True:
        sdl.pump_events()
        if condition():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)


class TouchScreen:
    """An SDL window at (0, 0) on an X display, pressed with xdotool: SDL's
    mouse-emulated touch (hint SDL_MOUSE_TOUCH_EVENTS) turns presses into
    fingers. Smaller than the screen, so the pointer can leave it."""

    WIDTH, HEIGHT = 320, 240

    def __init__(self, display):
        self.env = plain_env(DISPLAY=display)
        self.window = None
        self.pressed = False

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.env, check=True,
                       stdin=subprocess.DEVNULL, timeout=30)

    def open(self):
        for _ in range(3):
            window = sdl.lib.SDL_CreateWindow(b"gorlix touch", 0, 0, self.WIDTH, self.HEIGHT,
                                          SDL_WINDOW_SHOWN)
            if not window:
                pytest.fail("SDL_CreateWindow: " + sdl.get_error())
            # Once SDL has seen the pointer come in, the window gets its buttons;
            # a window that X leaves silent is made again.
            self.xdotool("mousemove", 600, 400, "mousemove", 10, 10)
            if pump_until(lambda: sdl.lib.SDL_GetMouseFocus() == window, 3.0):
                self.window = window
                return
            sdl.lib.SDL_DestroyWindow(window)
        pytest.fail("the window never received the pointer")

    def close(self):
        if self.pressed:
            self.release()
        if self.window:
            sdl.lib.SDL_DestroyWindow(self.window)
            self.window = None

    def press(self, x, y):
        for _ in range(3):
            # Two runs of xdotool: chained after a mousemove, the press often
            # never reaches the window.
            self.xdotool("mousemove", x, y)
            self.xdotool("mousedown", 1)
            self.pressed = True
            if pump_until(lambda: sdl.lib.SDL_GetNumTouchFingers(MOUSE_TOUCHID) == 1, 5.0):
                return
            # X took the press but SDL never saw it (seen on a loaded machine):
            # let go and press again.
            self.xdotool("mouseup", 1)
            pump_until(lambda: sdl.lib.SDL_GetNumTouchFingers(MOUSE_TOUCHID) == 0, 1.0)
        pytest.fail("the mouse press never became a finger")

    def release(self):
        self.xdotool("mouseup", 1)
        self.pressed = False
        if not pump_until(lambda: sdl.lib.SDL_GetNumTouchFingers(MOUSE_TOUCHID) == 0):
            pytest.fail("the finger was never lifted")
