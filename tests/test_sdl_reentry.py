"""Outside code running inside gorlix.controller's calls, turned against what the call is working on.

SDL runs a virtual device's callbacks (here Python, through ctypes) inside open, rumble, LED and close;
argument conversions run __float__ and __index__; dropping the last reference runs the close. Each cell of
the sweep crosses one such call with one hostile action taken from inside it, then checks what is left:
only values or the module's own errors came out, every object is in a state its methods accept, each
device is open in SDL exactly as long as an object holds it, and SDL stops cleanly.
"""

import ctypes

import pytest

import flavours
import sdl
from gorlix import base, controller

Controller = controller.Controller
error = base.error
SDL_BOTH = sdl.INIT_GAMECONTROLLER | sdl.INIT_JOYSTICK
NOT_RUNNING = "Controller system not initialized"
CLOSED = "Controller is not initialized"

UPDATE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
RUMBLE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint16, ctypes.c_uint16)
SET_LED = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint8,
                           ctypes.c_uint8)


class _Desc(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint16), ("type", ctypes.c_uint16), ("naxes", ctypes.c_uint16),
                ("nbuttons", ctypes.c_uint16), ("nhats", ctypes.c_uint16),
                ("vendor_id", ctypes.c_uint16), ("product_id", ctypes.c_uint16),
                ("padding", ctypes.c_uint16), ("button_mask", ctypes.c_uint32),
                ("axis_mask", ctypes.c_uint32), ("name", ctypes.c_char_p),
                ("userdata", ctypes.c_void_p), ("Update", UPDATE), ("SetPlayerIndex", ctypes.c_void_p),
                ("Rumble", RUMBLE), ("RumbleTriggers", ctypes.c_void_p), ("SetLED", SET_LED),
                ("SendEffect", ctypes.c_void_p)]


_sdl = ctypes.CDLL(sdl.PATH)
_sdl.SDL_JoystickAttachVirtualEx.argtypes = [ctypes.POINTER(_Desc)]
_sdl.SDL_JoystickAttachVirtualEx.restype = ctypes.c_int
_sdl.SDL_JoystickDetachVirtual.argtypes = [ctypes.c_int]
_sdl.SDL_JoystickDetachVirtual.restype = ctypes.c_int
_sdl.SDL_JoystickGetDeviceInstanceID.argtypes = [ctypes.c_int]
_sdl.SDL_JoystickGetDeviceInstanceID.restype = ctypes.c_int32
_sdl.SDL_NumJoysticks.argtypes = []
_sdl.SDL_NumJoysticks.restype = ctypes.c_int
_sdl.SDL_GameControllerFromInstanceID.argtypes = [ctypes.c_int32]
_sdl.SDL_GameControllerFromInstanceID.restype = ctypes.c_void_p


def sdl_open(instance):
    return bool(_sdl.SDL_GameControllerFromInstanceID(instance))


class HostilePad:
    """A virtual game controller whose callbacks are Python. While armed, the next callback of the
    device runs the action (once). Holds a joystick-subsystem reference while plugged in."""

    def __init__(self, cell):
        self.cell = cell
        self.armed = False
        self.instances = []
        self._callbacks = (UPDATE(lambda _: self._fire("Update")),
                           RUMBLE(lambda _, low, high: self._fire("Rumble") or flavours.CALLBACK_SUCCESS),
                           SET_LED(lambda _, r, g, b: self._fire("SetLED") or flavours.CALLBACK_SUCCESS))
        self.desc = _Desc(version=1, type=1, naxes=6, nbuttons=21, name=b"",
                          Update=self._callbacks[0], Rumble=self._callbacks[1],
                          SetLED=self._callbacks[2])
        self.instance = None
        self.holds_joystick = False

    def attach(self):
        sdl.init_subsystem(sdl.INIT_JOYSTICK)
        self.holds_joystick = True
        index = _sdl.SDL_JoystickAttachVirtualEx(ctypes.byref(self.desc))
        assert index >= 0, sdl.get_error()
        self.instance = _sdl.SDL_JoystickGetDeviceInstanceID(index)
        self.instances.append(self.instance)

    @property
    def index(self):
        """The device index while plugged in, else None (an outside stop can unplug it too)."""
        if sdl.was_init(sdl.INIT_JOYSTICK):
            for i in range(_sdl.SDL_NumJoysticks()):
                if _sdl.SDL_JoystickGetDeviceInstanceID(i) == self.instance:
                    return i
        return None

    def detach(self):
        index = self.index
        if index is not None:
            _sdl.SDL_JoystickDetachVirtual(index)
        if self.holds_joystick and sdl.was_init(sdl.INIT_JOYSTICK):
            sdl.quit_subsystem(sdl.INIT_JOYSTICK)
        self.holds_joystick = False

    def _fire(self, where):
        if self.armed:
            self.armed = False
            self.cell.act(where)


class Cell:
    """One call crossed with one action: the objects it made and what came out of the action."""

    def __init__(self, action):
        self.action = action
        self.pad = HostilePad(self)
        self.obj = None  # the object the call works on
        self.extra = []  # objects the action made
        self.fired = []
        self.raised = []

    def arm(self):
        self.pad.armed = True

    def act(self, where):
        self.fired.append(where)
        try:
            ACTIONS[self.action](self)
        except error as exc:  # the module's own refusals, for a state the action itself changed
            self.raised.append(str(exc))
        except BaseException as exc:  # ctypes would only print it: keep it for the checks
            self.raised.append(exc)

    def tear_down(self):
        """Drops the cell's objects, closes everything and unplugs the pad, however the cell ended."""
        self.obj = None
        self.extra.clear()
        controller.quit()
        self.pad.detach()
        sdl.quit_fully(SDL_BOTH)

    def objects(self):
        """The live objects, each once (a construction may give back the one already held)."""
        found = []
        for o in (self.obj, *self.extra):
            if o is not None and all(o is not f for f in found):
                found.append(o)
        return found


class Hostile:
    """An argument whose conversion runs the cell's action first."""

    def __init__(self, cell, value):
        self.cell, self.value = cell, value

    def __float__(self):
        self.cell.act("__float__")
        return float(self.value)

    def __index__(self):
        self.cell.act("__index__")
        return self.value


def _drop(cell):
    cell.obj = None


ACTIONS = {
    "object-quit": lambda cell: cell.obj and cell.obj.quit(),
    "object-init": lambda cell: cell.obj and cell.obj.init(),
    "object-quit-init": lambda cell: cell.obj and (cell.obj.quit(), cell.obj.init()),
    "module-quit": lambda cell: controller.quit(),
    "module-quit-init": lambda cell: (controller.quit(), controller.init()),
    "base-quit": lambda cell: base.quit(),
    "drop": _drop,
    "construct": lambda cell: cell.pad.index is not None and cell.extra.append(
        Controller(cell.pad.index)),
    "unplug": lambda cell: cell.pad.detach(),
    "stop-game-controller": lambda cell: sdl.quit_fully(sdl.INIT_GAMECONTROLLER),
    "stop-joystick": lambda cell: sdl.quit_fully(sdl.INIT_JOYSTICK),
}
# SDL keeps using its device after a callback returns: a device unplugged or a subsystem stopped by direct
# SDL calls from inside one is freed under SDL itself (open-unplug crashes in SDL). Those cells are the
# caller's misuse of SDL, not ours to survive; they run where our own code calls out.
SDL_DIRECT = {"unplug", "stop-game-controller", "stop-joystick"}

_strength = [0.0]


def _fresh():
    # SDL skips a rumble request that repeats the pair the device has: every request is a new pair.
    _strength[0] = _strength[0] % 0.9 + 0.01
    return _strength[0]


def _opened(cell):
    cell.obj = Controller(cell.pad.index)
    return cell.obj


def _rumbling(cell):
    # A running rumble: closing the device stops it, through the Rumble callback.
    c = _opened(cell)
    assert c.rumble(_fresh(), _fresh(), 100_000) is True
    return c


def call_open(cell):
    first = _opened(cell)
    first.quit()
    cell.arm()
    cell.extra.append(Controller(cell.pad.index))  # the walk meets `first`, closed


def call_reopen(cell):
    _opened(cell).quit()
    cell.arm()
    cell.obj.init()


def call_rumble(cell):
    c = _opened(cell)
    cell.arm()
    c.rumble(_fresh(), _fresh(), 100)


def call_stop_rumble(cell):
    c = _rumbling(cell)
    cell.arm()
    c.stop_rumble()


def call_set_led(cell):
    c = _opened(cell)
    cell.arm()
    c.set_led((1, 2, 3))


def call_close(cell):
    c = _rumbling(cell)
    cell.arm()
    c.quit()


def call_drop(cell):
    _rumbling(cell)
    cell.arm()
    cell.obj = None  # the last reference: deallocation closes the device


def call_module_quit(cell):
    _rumbling(cell)
    cell.arm()
    controller.quit()


def call_base_quit(cell):
    _rumbling(cell)
    cell.arm()
    base.quit()


def call_float(cell):
    _opened(cell).rumble(Hostile(cell, _fresh()), _fresh(), 100)


def call_duration(cell):
    _opened(cell).rumble(_fresh(), _fresh(), Hostile(cell, 100))


def call_axis(cell):
    _opened(cell).get_axis(Hostile(cell, 0))


def call_button(cell):
    _opened(cell).get_button(button=Hostile(cell, 0))


def call_device_index(cell):
    cell.obj = Controller(Hostile(cell, cell.pad.index))


# Calls that run outside code inside an SDL call of ours, and those that run it in our own code.
SDL_CALLS = {
    "open": call_open, "reopen": call_reopen, "rumble": call_rumble, "stop_rumble": call_stop_rumble,
    "set_led": call_set_led, "close": call_close, "drop": call_drop, "module-quit": call_module_quit,
    "base-quit": call_base_quit,
}
OUR_CALLS = {
    "rumble-float": call_float, "rumble-duration": call_duration, "get_axis-index": call_axis,
    "get_button-index": call_button, "device-index": call_device_index,
}


def under_valgrind():
    with open("/proc/self/maps") as maps:
        return "vgpreload" in maps.read()


# A joystick stop under open controllers leaves them in SDL's own list with their joysticks freed; SDL reads
# those when its game-controller subsystem stops. Ours to survive, SDL's to report under valgrind.
SDL_READS_FREED_JOYSTICKS = pytest.mark.skipif(
    under_valgrind(), reason="SDL itself reads the joysticks a joystick stop freed")


CELLS = [(call, action) for call in SDL_CALLS for action in ACTIONS if action not in SDL_DIRECT]
CELLS += [(call, action) for call in OUR_CALLS for action in ACTIONS]
PARAMS = [pytest.param(call, action, id=f"{call}-{action}",
                       marks=[SDL_READS_FREED_JOYSTICKS] if action == "stop-joystick" else [])
          for call, action in CELLS]


def check_objects(cell):
    """Every object left is in a state its methods accept."""
    running = controller.get_init()
    for o in cell.objects():
        if not running:
            with pytest.raises(error, match=NOT_RUNNING):
                o.get_init()
        elif o.get_init():
            assert type(o.attached()) is bool and type(o.get_axis(0)) is int
        else:
            with pytest.raises(error, match=CLOSED):
                o.attached()
            assert o.set_led((4, 5, 6)) is False


def check_opens(cell):
    """Back on a running subsystem with the device plugged in: each object reopens, and the device
    stays open in SDL until the last object on it lets go (no open lost to a double close, none left)."""
    if sdl.was_init(sdl.INIT_GAMECONTROLLER) and not sdl.was_init(sdl.INIT_JOYSTICK):
        # A joystick stop under open controllers leaves them in SDL's own list over freed joysticks, and
        # SDL walks that list in every later open, lookup and new mapping (SDL 3 crashes on it at times,
        # attaching the pad again). Only a full stop clears the list: a program that did this must too.
        sdl.quit_fully(SDL_BOTH)
    controller.init()
    if cell.pad.index is None:
        cell.pad.detach()
        cell.pad.attach()
    on_device = []
    for o in cell.objects():
        o.init()
        assert o.get_init()
        if o.attached():
            on_device.append(o)
    for i, o in enumerate(on_device):
        assert sdl_open(cell.pad.instance), f"closed early, {len(on_device) - i} objects still open"
        o.quit()
    assert not sdl_open(cell.pad.instance), "an open nobody holds"


@pytest.fixture
def clean_sdl():
    controller.quit()
    sdl.quit_fully(SDL_BOTH)
    yield
    controller.quit()
    sdl.quit_fully(SDL_BOTH)


@pytest.mark.parametrize("call, action", PARAMS)
def test_outside_code_inside_a_call(clean_sdl, tally, call, action):
    cell = Cell(action)
    controller.init()
    cell.pad.attach()
    try:
        try:
            {**SDL_CALLS, **OUR_CALLS}[call](cell)
        except error:
            pass  # a state check refusing what the action changed
        assert cell.fired, "the outside code never ran"
        assert all(isinstance(r, str) for r in cell.raised), cell.raised
        check_objects(cell)
        check_opens(cell)
        tally.add("controller reentry cells")
    finally:
        cell.tear_down()
    assert not any(sdl_open(i) for i in cell.pad.instances)


@pytest.mark.parametrize("call", ["open", "reopen"])
@pytest.mark.parametrize("action", ["construct", "object-quit-init"])
def test_no_open_from_inside_an_open(clean_sdl, call, action):
    # SDL would make a second record of the device it is opening; the first open goes through.
    cell = Cell(action)
    controller.init()
    cell.pad.attach()
    try:
        SDL_CALLS[call](cell)
        assert cell.raised == ["Controller is being opened"]
        opened = cell.extra[-1] if call == "open" else cell.obj
        assert opened.get_init() and opened.attached()
        check_opens(cell)
    finally:
        cell.tear_down()
