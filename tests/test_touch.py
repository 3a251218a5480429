"""gorlix.touch on the real SDL: without a video subsystem, and with SDL's
mouse-emulated touch under Xvfb, driven by xdotool."""

import gc
import sys

import pytest

import flavours
import sdl
from nomemory import MODES, sweep
from xserver import MOUSE_TOUCHID

import gorlix.base
import gorlix.touch as touch


NOT_RUNNING = "video system not initialized"
DEVICE_TYPE_MESSAGE = "index must be an integer specifying a device to get the ID for"
FINGERS_TYPE_MESSAGE = "device_id must be an integer specifying a touch device"


def raises_core_error(call, *args, **kwargs):
    """Runs the call, which must raise exactly the core error type; returns its message."""
    with pytest.raises(gorlix.base.error) as excinfo:
        call(*args, **kwargs)
    assert type(excinfo.value) is gorlix.base.error
    return str(excinfo.value)


# --------------------------------------------------------------------------
# The module's face


def test_module_names_and_docstrings():
    docs = {
        "get_num_devices": "get_num_devices() -> int\nget the number of touch devices",
        "get_device": "get_device(index) -> touchid\nget the a touch device id for a given index",
        "get_num_fingers": "get_num_fingers(touchid) -> int\n"
        "the number of active fingers for a given touch device",
        "get_finger": "get_finger(touchid, index) -> dict | None\n"
        "get information about an active finger",
    }
    assert touch.__name__ == "gorlix.touch"
    assert touch.__doc__ == "gorlix module to work with touch input"
    public = [name for name in vars(touch) if not name.startswith("__")]
    assert public == list(docs)
    assert {name: getattr(touch, name).__doc__ for name in public} == docs


# --------------------------------------------------------------------------
# Without a video subsystem


@pytest.fixture
def no_video():
    sdl.quit_fully(sdl.INIT_VIDEO)
    yield
    # The module only reads SDL's state; it must not have started video.
    assert not sdl.was_init(sdl.INIT_VIDEO)


def test_no_devices_without_video(no_video):
    assert touch.get_num_devices() == sdl.lib.SDL_GetNumTouchDevices() == 0


@pytest.mark.parametrize("index", [0, 1, True, False, -1, 2**31 - 1, -(2**31)])
def test_get_device_without_video_reports_sdl_error(no_video, index):
    # No subsystem test here: SDL's own refusal comes through, not the fixed message.
    message = raises_core_error(touch.get_device, index)
    assert message == sdl.get_error()
    assert message != NOT_RUNNING


@pytest.mark.parametrize(
    "call, arg, message",
    [
        (touch.get_device, 0.0, DEVICE_TYPE_MESSAGE),
        (touch.get_device, "0", DEVICE_TYPE_MESSAGE),
        (touch.get_device, None, DEVICE_TYPE_MESSAGE),
        (touch.get_num_fingers, "-1", FINGERS_TYPE_MESSAGE),
        (touch.get_num_fingers, -1.0, FINGERS_TYPE_MESSAGE),
        (touch.get_num_fingers, b"\xff", FINGERS_TYPE_MESSAGE),
    ],
)
def test_non_int_argument_is_refused_first(no_video, call, arg, message):
    with pytest.raises(TypeError) as excinfo:
        call(arg)
    assert str(excinfo.value) == message


# get_device's range errors: the interpreter's own texts for an int argument.
@pytest.mark.parametrize(
    "index, message",
    [
        (2**31, "signed integer is greater than maximum"),
        (2**64, "signed integer is greater than maximum"),
        (-(2**31) - 1, "signed integer is less than minimum"),
        (-(2**64), "signed integer is less than minimum"),
    ],
)
def test_get_device_out_of_range_messages(no_video, index, message):
    with pytest.raises(OverflowError) as excinfo:
        touch.get_device(index)
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "call, args, kwargs",
    [
        (touch.get_num_fingers, (MOUSE_TOUCHID,), {}),
        (touch.get_num_fingers, (True,), {}),
        # The touch id is converted only once video is known to run.
        (touch.get_num_fingers, (2**64,), {}),
        (touch.get_finger, (MOUSE_TOUCHID, 0), {}),
        (touch.get_finger, (), {"index": 0, "touchid": 12345}),
    ],
)
def test_finger_queries_need_video(no_video, call, args, kwargs):
    assert raises_core_error(call, *args, **kwargs) == NOT_RUNNING


@pytest.mark.parametrize("query", [
    lambda: touch.get_num_fingers(MOUSE_TOUCHID),
    lambda: touch.get_num_fingers(12345),
    lambda: touch.get_finger(MOUSE_TOUCHID, 0),
], ids=["num_fingers", "num_fingers-unknown-id", "get_finger"])
def test_finger_queries_after_video_quit(no_video, monkeypatch, query):
    # SDL_VideoQuit() leaves SDL's video flag set with no video device: the queries would crash in SDL.
    monkeypatch.setenv("SDL_VIDEODRIVER", "dummy")
    sdl.init_subsystem(sdl.INIT_VIDEO)
    try:
        sdl.lib.SDL_VideoQuit()
        assert bool(sdl.was_init(sdl.INIT_VIDEO)) == flavours.VIDEO_QUIT_KEEPS_FLAG
        assert raises_core_error(query) == NOT_RUNNING
    finally:
        sdl.quit_fully(sdl.INIT_VIDEO)


@pytest.mark.parametrize(
    "args, kwargs, exc",
    [
        (("-1", 0), {}, TypeError),
        ((-1, 0.0), {}, TypeError),
        ((-1,), {}, TypeError),
        ((-1, 0, 0), {}, TypeError),
        ((), {"touchid": -1, "finger": 0}, TypeError),
        ((-1, 2**31), {}, OverflowError),
        ((-1, -(2**31) - 1), {}, OverflowError),
        ((2**63, 0), {}, OverflowError),
        ((-(2**63) - 1, 0), {}, OverflowError),
    ],
)
def test_get_finger_parses_before_the_video_check(no_video, args, kwargs, exc):
    with pytest.raises(exc):
        touch.get_finger(*args, **kwargs)


# --------------------------------------------------------------------------
# Real touch: SDL's mouse-emulated touch under Xvfb


def test_device_by_index_without_counting_first(screen):
    # sdl2-compat's SDL_GetTouchDevice reads a list only its device count makes.
    assert touch.get_device(0) == MOUSE_TOUCHID


def test_mouse_touch_device(screen):
    assert touch.get_num_devices() == sdl.lib.SDL_GetNumTouchDevices() == 1
    assert touch.get_device(0) == touch.get_device(False) == MOUSE_TOUCHID
    # True is index 1, which SDL does not have: compare with SDL's own answer.
    assert sdl.lib.SDL_GetTouchDevice(1) == 0
    expected = sdl.get_error()
    assert raises_core_error(touch.get_device, True) == expected


def test_finger_down(screen):
    screen.press(screen.WIDTH // 4, screen.HEIGHT * 3 // 4)
    assert touch.get_num_fingers(MOUSE_TOUCHID) == 1
    finger = touch.get_finger(MOUSE_TOUCHID, 0)
    assert list(finger) == ["id", "x", "y", "pressure"]
    assert finger == {"id": flavours.MOUSE_FINGER_ID, "x": 0.25, "y": 0.75, "pressure": 1.0}
    assert [type(value) for value in finger.values()] == [int, float, float, float]
    assert touch.get_finger(index=0, touchid=MOUSE_TOUCHID) == finger
    for index in (1, -1):
        assert touch.get_finger(MOUSE_TOUCHID, index) is None


@pytest.mark.parametrize("mode", MODES)
def test_finger_out_of_memory(screen, tally, mode):
    screen.press(screen.WIDTH // 2, screen.HEIGHT // 2)
    expected = touch.get_finger(MOUSE_TOUCHID, 0)
    held = []

    def drain():
        # Empties the interpreter's free lists of floats and small dicts, so that every attempt allocates;
        # collecting first, so that a collection due later cannot refill them with garbage freed then.
        gc.collect()
        held.extend({"key": i} for i in range(100))
        held.extend(float(i) + 0.25 for i in range(200))

    drain()
    finger, failures = sweep(lambda: touch.get_finger(MOUSE_TOUCHID, 0), tally, mode, check=drain)
    assert finger == expected and failures >= 4
    device, _ = sweep(lambda: touch.get_device(0), tally, mode)
    assert device == MOUSE_TOUCHID


class StopsVideo:
    """Garbage that stops SDL's video subsystem when a collection finds it, as a game's object whose
    __del__ shuts its window down through ctypes might; SDL frees its fingers then."""

    def __init__(self, log):
        self.log = log
        self.cycle = self

    def __del__(self):
        sdl.quit_fully(sdl.INIT_VIDEO)
        self.log.append("video stopped")


@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="3.12 and later collect at the next bytecode, never inside an allocation")
def test_finger_copied_before_a_collection_stops_video(screen):
    screen.press(screen.WIDTH // 4, screen.HEIGHT * 3 // 4)
    expected = touch.get_finger(MOUSE_TOUCHID, 0)
    args = (MOUSE_TOUCHID, 0)  # passed whole: the call allocates nothing before the result dict
    log = []
    threshold = gc.get_threshold()
    gc.collect()
    # The result dict comes from the interpreter's allocator, not its free list of dicts.
    held = [{"key": i} for i in range(100)]
    StopsVideo(log)  # a cycle in the youngest generation, whose next collection finds it
    try:
        gc.set_threshold(1)
        finger = touch.get_finger(*args)
    finally:
        gc.set_threshold(*threshold)
        # SDL has no video now: the screen is let go of without asking it about fingers.
        screen.xdotool("mouseup", 1)
        screen.pressed = False
        screen.window = None
    assert log == ["video stopped"] and len(held) == 100
    assert finger == expected


def test_no_finger_down(screen):
    screen.press(10, 10)
    screen.release()
    # A count of 0 is an error, whatever SDL's text (often empty) says.
    assert raises_core_error(touch.get_num_fingers, MOUSE_TOUCHID) == sdl.get_error()
    assert touch.get_finger(MOUSE_TOUCHID, 0) is None


@pytest.mark.parametrize("query", ["get_finger", "get_num_fingers"])
def test_unknown_touch_id(screen, query):
    screen.press(10, 10)
    if query == "get_finger":
        assert touch.get_finger(12345, 0) is None
    else:
        assert raises_core_error(touch.get_num_fingers, 12345) == sdl.get_error()


@pytest.mark.parametrize(
    "call, args",
    [
        # Each value, cut to its low bits, would name the device or the finger.
        (touch.get_device, (2**32,)),
        (touch.get_device, (-(2**32),)),
        (touch.get_device, (2**64,)),
        (touch.get_num_fingers, (2**64 - 1,)),
        (touch.get_num_fingers, (-(2**64) - 1,)),
        (touch.get_finger, (2**64 - 1, 0)),
        (touch.get_finger, (MOUSE_TOUCHID, 2**32)),
    ],
)
def test_out_of_range_ints_raise(screen, call, args):
    screen.press(10, 10)
    with pytest.raises(OverflowError):
        call(*args)
