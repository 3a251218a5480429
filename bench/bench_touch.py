"""touch.get_finger against the ctypes equivalent, on SDL's mouse-emulated touch under Xvfb, pressed with xdotool.

SDL turns mouse presses into touch events when the hint SDL_MOUSE_TOUCH_EVENTS is "1" before the video subsystem
starts; its touch device is then id -1, and one press gives finger 0.
"""

import os
import select
import shutil
import subprocess
import time

from gorlix import touch

import sdlc
from harness import Case, measure

MOUSE_TOUCHID = -1
WIDTH, HEIGHT = 320, 240  # smaller than the screen, so the pointer can enter the window from outside


def py_get_finger(touchid, index):
    """get_finger() the pure-Python way."""
    finger = sdlc.GetTouchFinger(touchid, index)
    if not finger:
        return None
    f = finger.contents
    return {"id": f.id, "x": f.x, "y": f.y, "pressure": f.pressure}


def plain_env(**extra):
    """Xvfb and xdotool get no sanitizer runtime forced on them."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")}
    env.update(extra)
    return env


def pump_until(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while True:
        sdlc.PumpEvents()
        if condition():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)


class XServer:
    """Xvfb on a free display (-displayfd: it writes the number once it accepts clients); nothing is written to
    disk but the server's own socket and lock, which it removes on exit."""

    def __enter__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), env=plain_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        os.close(write_fd)
        try:
            text = b""
            deadline = time.monotonic() + 30
            while not text.endswith(b"\n"):
                ready, _, _ = select.select([read_fd], [], [], max(0.0, deadline - time.monotonic()))
                chunk = os.read(read_fd, 64) if ready else b""
                if not chunk:
                    self.__exit__()
                    raise RuntimeError("Xvfb did not start: " + self.errors)
                text += chunk
        finally:
            os.close(read_fd)
        self.display = ":" + text.decode().strip()
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            _, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        self.errors = (err or b"").decode(errors="replace")


class Screen:
    """The video subsystem with mouse-emulated touch, a window at (0, 0), and the pointer driven by xdotool."""

    def __init__(self, display):
        self.env = plain_env(DISPLAY=display)
        self.display = display
        self.window = None
        self.pressed = False

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.env, check=True, stdin=subprocess.DEVNULL,
                       timeout=30)

    def __enter__(self):
        self.saved_env = {k: os.environ.get(k) for k in ("DISPLAY", "SDL_VIDEODRIVER")}
        os.environ["DISPLAY"] = self.display
        os.environ["SDL_VIDEODRIVER"] = "x11"
        self.old_hint = sdlc.GetHint(b"SDL_MOUSE_TOUCH_EVENTS")
        sdlc.quit_fully(sdlc.INIT_VIDEO)
        sdlc.SetHint(b"SDL_MOUSE_TOUCH_EVENTS", b"1")
        if sdlc.InitSubSystem(sdlc.INIT_VIDEO) != 0:
            raise RuntimeError("SDL video: " + sdlc.error())
        try:
            for _ in range(3):
                window = sdlc.CreateWindow(b"gorlix bench", 0, 0, WIDTH, HEIGHT, sdlc.WINDOW_SHOWN)
                if not window:
                    raise RuntimeError("SDL_CreateWindow: " + sdlc.error())
                # Once SDL has seen the pointer come in, the window gets its buttons; a silent one is made again.
                self.xdotool("mousemove", 600, 400, "mousemove", 10, 10)
                if pump_until(lambda: sdlc.GetMouseFocus() == window, 3.0):
                    self.window = window
                    return self
                sdlc.DestroyWindow(window)
            raise RuntimeError("the window never received the pointer")
        except BaseException:
            self.__exit__()
            raise

    def press(self, x, y):
        # Two runs: chained after a mousemove, the press often never reaches the window.
        self.xdotool("mousemove", x, y)
        self.xdotool("mousedown", 1)
        self.pressed = True
        if not pump_until(lambda: sdlc.GetNumTouchFingers(MOUSE_TOUCHID) == 1):
            raise RuntimeError("the mouse press never became a finger")

    def __exit__(self, *exc):
        if self.pressed:
            self.xdotool("mouseup", 1)
            self.pressed = False
        if self.window:
            sdlc.DestroyWindow(self.window)
            self.window = None
        sdlc.quit_fully(sdlc.INIT_VIDEO)
        sdlc.SetHint(b"SDL_MOUSE_TOUCH_EVENTS", self.old_hint)
        for key, value in self.saved_env.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def run(report, mode):
    report.header("touch.get_finger under Xvfb, one finger down")
    names = ("get_finger / ctypes + dict (pure-Python equivalent)", "get_finger / bare ctypes SDL_GetTouchFinger")
    missing = [tool for tool in ("Xvfb", "xdotool") if shutil.which(tool) is None]
    if missing:
        for name in names:
            report.skip(name, f"{' and '.join(missing)} not found (Debian: xvfb, xdotool)")
        return
    with XServer() as server, Screen(server.display) as screen:
        screen.press(WIDTH // 4, HEIGHT * 3 // 4)
        finger = touch.get_finger(MOUSE_TOUCHID, 0)
        assert finger == py_get_finger(MOUSE_TOUCHID, 0) == {"id": 0, "x": 0.25, "y": 0.75, "pressure": 1.0}
        ns = {"get_finger": touch.get_finger, "py_get_finger": py_get_finger, "GetTouchFinger": sdlc.GetTouchFinger}
        cases = [Case("get_finger", "get_finger(-1, 0)", ns), Case("python", "py_get_finger(-1, 0)", ns),
                 Case("bare", "GetTouchFinger(-1, 0)", ns)]
        results, _ = measure(cases, mode)
        report.compare(names[0], results[0], results[1])
        report.compare(names[1], results[0], results[2])
