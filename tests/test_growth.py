"""Allocation growth on the hot paths of the three modules (see growth.py): the buffer bridges and the
wrapper's methods and properties, the controller's per-frame calls and its mapping conversion, the finger
query. Each call runs a few thousand times; a leak of anything per call fails."""

import ctypes

import numpy as np
import pytest

from growth import assert_no_growth
from views import FIELDS, POINTERS
from gorlix import plexaview as pv
from gorlix.plexaview import BufferMixin, Py_buffer

# Each of these tests measures its own leaks over thousands of calls: repeating it in the
# reference-leak hunt would only multiply its cost.
pytestmark = pytest.mark.measures_growth


# ---------------------------------------------------------------------------
# The buffer module

DATA = ctypes.create_string_buffer(b"fieldwise", 9)


class Fieldwise(BufferMixin):
    """Fills each request through the properties."""

    def _get_buffer(self, view, flags):
        view.obj = self
        view.buf = ctypes.addressof(DATA)
        view.len = 9
        view.itemsize = 1
        view.ndim = 1
        view.readonly = True

    def _release_buffer(self, view):
        pass


class Handing(BufferMixin):
    """Hands each request on to a bytearray."""

    source = bytearray(b"handed on")

    def _get_buffer(self, view, flags):
        view.get_buffer(self.source, flags)


class Refusing(BufferMixin):
    def _get_buffer(self, view, flags):
        view.obj = self
        raise BufferError("refused")


def _memoryview(exporter):
    # PyBUF_FULL_RO (284) is no cached small int: a flags object leaked per request shows.
    with memoryview(exporter) as m:
        m.tobytes()


def _refused():
    try:
        memoryview(REFUSING)
    except BufferError:
        pass


def _fill_and_release():
    v = Py_buffer()
    v.get_buffer(SOURCE, pv.PyBUF_RECORDS_RO)
    v.release_buffer()


def _fill_and_drop():
    # The wrapper owns the struct it made: dropping it releases the export and frees the struct.
    Py_buffer().get_buffer(SOURCE)


def _refill_given_struct(given):
    # A struct given by address that already holds an obj: the new request must drop the old one.
    given.obj = SOURCE
    given.get_buffer(SOURCE, pv.PyBUF_SIMPLE)
    given.release_buffer()


def _failed_request():
    try:
        Py_buffer().get_buffer(b"read-only", pv.PyBUF_WRITABLE)
    except BufferError:
        pass


SOURCE = bytearray(b"source")
REFUSING = Refusing()
STRUCT = ctypes.create_string_buffer(pv.PyBUFFER_SIZEOF)

BUFFER_CALLS = {
    "memoryview of a field-by-field exporter": lambda: _memoryview(FIELDWISE),
    "memoryview of a delegating exporter": lambda: _memoryview(HANDING),
    "numpy of a delegating exporter": lambda: np.frombuffer(HANDING, dtype=np.uint8),
    "refused request": _refused,
    "get_buffer and release_buffer": _fill_and_release,
    "get_buffer, then the wrapper dropped": _fill_and_drop,
    "get_buffer on a given struct holding an obj": None,  # needs the struct: see the test
    "failed get_buffer": _failed_request,
}
FIELDWISE = Fieldwise()
HANDING = Handing()


@pytest.fixture
def given():
    """A wrapper on a struct given by address; it lets go of the struct before the struct is freed."""
    struct = ctypes.create_string_buffer(pv.PyBUFFER_SIZEOF)
    view = Py_buffer(ctypes.addressof(struct))
    yield view
    view.__init__()


@pytest.mark.parametrize("name", BUFFER_CALLS)
def test_buffer_calls(given, name):
    call = BUFFER_CALLS[name] or (lambda: _refill_given_struct(given))
    assert_no_growth(call)


@pytest.fixture(scope="module")
def filled():
    v = Py_buffer()
    v.get_buffer(np.arange(1000, dtype=np.int64).reshape(10, 100), pv.PyBUF_RECORDS_RO)
    yield v
    v.release_buffer()


# Values that the interpreter does not cache, so that a reference kept per call is a block.
SETS = {name: 1 << 40 for name in POINTERS} | {"obj": SOURCE, "len": 10**6, "itemsize": 10**6,
                                                "readonly": 1.5, "ndim": 10**6}


@pytest.mark.parametrize("name", FIELDS)
def test_properties(filled, name):
    blank = Py_buffer(ctypes.addressof(STRUCT), preserve=True)
    value = SETS[name]
    assert_no_growth(lambda: getattr(filled, name))
    assert_no_growth(lambda: setattr(blank, name, value))
    setattr(blank, name, None if name in POINTERS or name == "obj" else 0)


# ---------------------------------------------------------------------------
# The controller module, on a virtual pad

import sdl  # noqa: E402
from gorlix import controller  # noqa: E402
from gorlix.testing import VirtualController  # noqa: E402


SDL_CONTROLLERDEVICEREMAPPED = 0x655


def _set_mapping(c, mapping):
    c.set_mapping(mapping)
    # SDL queues a remap event per open device: left in the queue, each is an allocation of SDL's.
    sdl.lib.SDL_FlushEvent(SDL_CONTROLLERDEVICEREMAPPED)


@pytest.fixture
def held(pad):
    c = controller.Controller(pad.device_index)
    pad.set_axis(0, -32768)  # no cached small int
    sdl.lib.SDL_GameControllerUpdate()
    yield c
    c.quit()


CONTROLLER_CALLS = {
    "get_axis": lambda c, mapping: c.get_axis(0),
    "get_button": lambda c, mapping: c.get_button(0),
    "rumble": lambda c, mapping: c.rumble(0.25, 0.75, 10),
    "get_mapping": lambda c, mapping: c.get_mapping(),
    "set_mapping": lambda c, mapping: _set_mapping(c, mapping),
    "Controller(i) of an open device": lambda c, mapping: controller.Controller(c.id),
    "init() on an open object": lambda c, mapping: c.init(),
}


@pytest.mark.parametrize("name", CONTROLLER_CALLS)
def test_controller_calls(held, name):
    mapping = held.get_mapping()
    call = CONTROLLER_CALLS[name]
    assert_no_growth(lambda: call(held, mapping))


def test_controller_made_and_dropped(pad):
    # No other object holds the device: each one opens it, copies its name, closes it and frees the copy.
    index = pad.device_index
    assert_no_growth(lambda: controller.Controller(index), calls=500)


def test_unplugged_controller_dropped(running):
    # Made, unplugged and dropped without a quit: a game that runs for hours goes through this at
    # each hotplug, and SDL keeps a device's records until its last open is closed.
    def cycle():
        device = VirtualController("").attach()
        c = controller.Controller(device.device_index)
        device.detach()
        del c
        sdl.pump_events()
        sdl.lib.SDL_FlushEvents(0, 0xFFFFFFFF)  # the hotplug events SDL queued: its allocations

    assert_no_growth(cycle, calls=200, warmup=20)


# ---------------------------------------------------------------------------
# The touch module, with a finger down under Xvfb

from xserver import MOUSE_TOUCHID  # noqa: E402
import gorlix.touch as touch  # noqa: E402

TOUCH_CALLS = {
    "get_finger": lambda: touch.get_finger(MOUSE_TOUCHID, 0),
    "get_num_fingers": lambda: touch.get_num_fingers(MOUSE_TOUCHID),
    "get_device": lambda: touch.get_device(0),
}


@pytest.mark.parametrize("name", TOUCH_CALLS)
def test_touch_calls(screen, name):
    screen.press(screen.WIDTH // 3, screen.HEIGHT // 3)
    assert TOUCH_CALLS[name]() is not None
    assert_no_growth(TOUCH_CALLS[name])
