"""Outside code running inside the modules' calls, turned against what the call is working on.

SDL runs code that is not ours inside its calls, here all Python through ctypes: a virtual device's
callbacks (open, rumble, LED, close, update), event watchers and filters (every call that queues an
event: mapping changes, joystick updates, subsystem starts, hotplug) and hint callbacks (the kit's own
hint); argument conversions run __float__ and __index__; dropping the last reference runs the close. Each
cell of the sweep crosses one such call with one hostile action taken from inside it, then checks what is
left: only values or the modules' own errors came out, every object is in a state its methods accept,
each device is open in SDL exactly as long as an object holds it, and SDL stops cleanly.
"""

import ctypes
import faulthandler
import os
import queue
import subprocess
import sys
import threading
import time

import pytest

import flavours
import sdl
from gorlix import base, controller, joystick, touch
from sdl import (CLOSED, EVENT_CALLBACK, HINT_CALLBACK, KIT_HINT, NOT_RUNNING, RUMBLE,
                 SDL_READS_FREED_JOYSTICKS, SET_LED, UPDATE, sdl_open, under_valgrind)
from gorlix.testing import VirtualController

Controller = controller.Controller
error = base.error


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
        self.desc = sdl.VirtualDesc(version=1, type=1, naxes=6, nbuttons=21, name=b"",
                          Update=self._callbacks[0], Rumble=self._callbacks[1],
                          SetLED=self._callbacks[2])
        self.instance = None
        self.holds_joystick = False

    def attach(self):
        sdl.init_subsystem(sdl.INIT_JOYSTICK)
        self.holds_joystick = True
        index = sdl.lib.SDL_JoystickAttachVirtualEx(ctypes.byref(self.desc))
        assert index >= 0, sdl.get_error()
        self.instance = sdl.lib.SDL_JoystickGetDeviceInstanceID(index)
        self.instances.append(self.instance)

    @property
    def index(self):
        """The device index while plugged in, else None (an outside stop can unplug it too)."""
        if sdl.was_init(sdl.INIT_JOYSTICK):
            for i in range(sdl.lib.SDL_NumJoysticks()):
                if sdl.lib.SDL_JoystickGetDeviceInstanceID(i) == self.instance:
                    return i
        return None

    def detach(self):
        index = self.index
        if index is not None:
            sdl.lib.SDL_JoystickDetachVirtual(index)
        if self.holds_joystick and sdl.was_init(sdl.INIT_JOYSTICK):
            sdl.quit_subsystem(sdl.INIT_JOYSTICK)
        self.holds_joystick = False

    def _fire(self, where):
        if self.armed:
            self.armed = False
            self.cell.act(where)


class KitPad:
    """The kit's own virtual controller, seen as HostilePad is by the checks."""

    def __init__(self, cell):
        self.device = VirtualController("", hats=1)
        self.instances = []

    def attach(self):
        self.device.attach()
        self.instances.append(self.device.instance_id)

    @property
    def instance(self):
        return self.instances[-1] if self.instances else None

    @property
    def index(self):
        return self.device.device_index if self.device.attached else None

    def detach(self):
        self.device.detach()


class EventCode:
    """Python code SDL runs for each event it queues: an event watcher, or the event filter. While
    armed, the next event runs the cell's action (once)."""

    def __init__(self, cell, kind):
        self.cell, self.kind = cell, kind
        self.armed = False
        self.callback = EVENT_CALLBACK(self._run)
        if kind == "watcher":
            sdl.lib.SDL_AddEventWatch(self.callback, None)
        else:
            sdl.lib.SDL_SetEventFilter(self.callback, None)

    def _run(self, _, event):
        if self.armed:
            self.armed = False
            self.cell.act(self.kind)
        return 1

    def remove(self):
        if self.kind == "watcher":
            sdl.lib.SDL_DelEventWatch(self.callback, None)
        else:
            sdl.lib.SDL_SetEventFilter(EVENT_CALLBACK(), None)


class HintCode:
    """A Python hint callback on the kit's hint, which the kit sets where it finds it gone: arming
    clears it, and the next time the kit sets it runs the cell's action (once)."""

    def __init__(self, cell):
        self.cell = cell
        self.armed = False
        self.callback = HINT_CALLBACK(self._run)
        sdl.lib.SDL_AddHintCallback(KIT_HINT, self.callback, None)

    def _run(self, _, name, old, new):
        if self.armed and new is not None:
            self.armed = False
            self.cell.act("hint")

    def arm(self):
        sdl.lib.SDL_SetHint(KIT_HINT, None)
        self.armed = True

    def remove(self):
        sdl.lib.SDL_DelHintCallback(KIT_HINT, self.callback, None)


class Cell:
    """One call crossed with one action: the objects it made and what came out of the action. The
    outside code is the device's callbacks, an event watcher or the event filter; the kit's calls work
    on the kit's own device."""

    def __init__(self, action, outside="device", kit=False):
        self.action = action
        self.pad = KitPad(self) if kit else HostilePad(self)
        self.code = (None if outside == "device" else HintCode(self) if outside == "hint"
                     else EventCode(self, outside))
        self.obj = None  # the object the call works on
        self.extra = []  # objects the action made
        self.extra_pads = []  # devices the call plugged in
        self.fired = []
        self.raised = []

    def plug(self):
        """Another kit device, plugged in from the outside code."""
        pad = KitPad(self)
        self.extra_pads.append(pad)
        pad.attach()

    def arm(self):
        if isinstance(self.code, HintCode):
            self.code.arm()
        elif self.code is not None:
            self.code.armed = True
        else:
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
        if self.code is not None:
            self.code.remove()
        self.obj = None
        self.extra.clear()
        controller.quit()
        for pad in (self.pad, *self.extra_pads):
            pad.detach()
        sdl.quit_fully(sdl.BOTH)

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


# The hostile actions, taken from inside the outside code; each works on what its cell holds.
def _quit_object(cell):
    if cell.obj is not None:
        cell.obj.quit()


def _init_object(cell):
    if cell.obj is not None:
        cell.obj.init()


def _quit_and_init_object(cell):
    if cell.obj is not None:
        cell.obj.quit()
        cell.obj.init()


def _quit_module(cell):
    controller.quit()


def _quit_and_init_module(cell):
    controller.quit()
    controller.init()


def _quit_base(cell):
    base.quit()


def _drop(cell):
    cell.obj = None


def _construct(cell):
    """Another object on the cell's device, while SDL still lists it."""
    if cell.pad.index is not None:
        cell.extra.append(Controller(cell.pad.index))


def _unplug(cell):
    cell.pad.detach()


def _stop_game_controller(cell):
    sdl.quit_fully(sdl.INIT_GAMECONTROLLER)


def _stop_joystick(cell):
    sdl.quit_fully(sdl.INIT_JOYSTICK)


def _plug(cell):
    cell.plug()


ACTIONS = {
    "object-quit": _quit_object,
    "object-init": _init_object,
    "object-quit-init": _quit_and_init_object,
    "module-quit": _quit_module,
    "module-quit-init": _quit_and_init_module,
    "base-quit": _quit_base,
    "drop": _drop,
    "construct": _construct,
    "unplug": _unplug,
    "stop-game-controller": _stop_game_controller,
    "stop-joystick": _stop_joystick,
    "kit-unplug": _unplug,
    "kit-plug": _plug,
}
# SDL keeps using its device after a callback returns: a device unplugged or a subsystem stopped by direct
# SDL calls from inside one is freed under SDL itself (open-unplug crashes in SDL). Those cells are the
# caller's misuse of SDL, not ours to survive; they run where our own code calls out.
SDL_DIRECT = {"unplug", "stop-game-controller", "stop-joystick"}
# The kit's own detach, for the cells whose device is the kit's.
KIT_ONLY = {"kit-unplug"}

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


def call_set_mapping(cell):
    c = _opened(cell)
    cell.arm()
    c.set_mapping(c.get_mapping())  # SDL tells the open controllers through an event


def _move(cell):
    # A new axis value, for the next update to send as events.
    joystick = sdl.lib.SDL_JoystickFromInstanceID(cell.pad.instance)
    assert sdl.lib.SDL_JoystickSetVirtualAxis(joystick, 0, int(_fresh() * 30000)) == 0


def call_update(cell):
    _opened(cell)
    _move(cell)
    cell.arm()
    joystick.update()


def call_module_init(cell):
    _opened(cell)
    controller.quit()  # the object stays, closed
    cell.arm()
    controller.init()  # an added event for each device


def call_kit_set_axis(cell):
    _opened(cell)
    cell.arm()
    cell.pad.device.set_axis(0, int(_fresh() * 30000))


def call_kit_set_button(cell):
    _opened(cell)
    cell.pad.device.set_button(0, False)
    cell.arm()
    cell.pad.device.set_button(0, True)


def call_kit_set_hat(cell):
    _opened(cell)
    cell.pad.device.set_hat(0, 0)
    cell.arm()
    cell.pad.device.set_hat(0, 4)


def call_kit_detach(cell):
    _opened(cell)
    cell.arm()
    cell.pad.detach()


def call_kit_attach(cell):
    _opened(cell)
    second = KitPad(cell)
    cell.extra_pads.append(second)
    cell.arm()
    second.attach()  # added events: the watcher sees the new device


# Calls that run outside code inside an SDL call of ours, and those that run it in our own code.
SDL_CALLS = {
    "open": call_open, "reopen": call_reopen, "rumble": call_rumble, "stop_rumble": call_stop_rumble,
    "set_led": call_set_led, "close": call_close, "drop": call_drop, "module-quit": call_module_quit,
    "base-quit": call_base_quit,
}
# Calls that queue events, for event watchers and the filter; the kit's on the kit's own device.
EVENT_CALLS = {"set_mapping": call_set_mapping, "update": call_update, "module-init": call_module_init}
KIT_CALLS = {"kit-set_axis": call_kit_set_axis, "kit-set_button": call_kit_set_button,
             "kit-set_hat": call_kit_set_hat, "kit-detach": call_kit_detach, "kit-attach": call_kit_attach}
OUR_CALLS = {
    "rumble-float": call_float, "rumble-duration": call_duration, "get_axis-index": call_axis,
    "get_button-index": call_button, "device-index": call_device_index,
}


# Which calls each kind of outside code runs in.
OUTSIDE = {"device": {**SDL_CALLS, "update": call_update},
           "watcher": {**EVENT_CALLS, **KIT_CALLS}, "filter": {**EVENT_CALLS, **KIT_CALLS},
           "hint": KIT_CALLS}
# On sdl2-compat the kit's hint gone is how it tells an SDL_Quit: clearing it unplugs the kit's devices
# as far as the kit knows, which is another test.
COMPAT_HINT = pytest.mark.skipif(flavours.COMPAT, reason="the kit's hint marks SDL_Quit on sdl2-compat")
CALLS = {**SDL_CALLS, **EVENT_CALLS, **KIT_CALLS}
CELLS = [(outside, call, action) for outside, calls in OUTSIDE.items() for call in calls
         for action in ACTIONS
         if action not in SDL_DIRECT and (action not in KIT_ONLY or call in KIT_CALLS)]
CELLS += [("device", call, action) for call in OUR_CALLS for action in ACTIONS
          if action not in KIT_ONLY]
PARAMS = [pytest.param(outside, call, action,
                       id=f"{call}-{action}" if outside == "device" else f"{outside}-{call}-{action}",
                       marks=([SDL_READS_FREED_JOYSTICKS] if action == "stop-joystick" else [])
                       + ([COMPAT_HINT] if outside == "hint" else []))
          for outside, call, action in CELLS]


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
        sdl.quit_fully(sdl.BOTH)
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


@pytest.mark.parametrize("outside, call, action", PARAMS)
def test_outside_code_inside_a_call(sdl_stopped, tally, outside, call, action):
    cell = Cell(action, outside, kit=call in KIT_CALLS)
    controller.init()
    cell.pad.attach()
    try:
        try:
            {**CALLS, **OUR_CALLS}[call](cell)
        except error:
            pass  # a state check refusing what the action changed
        except RuntimeError as exc:  # the kit's own refusal, for a device the action unplugged
            assert call in KIT_CALLS and str(exc) == "virtual device is not attached", exc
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
def test_no_open_from_inside_an_open(sdl_stopped, call, action):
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


class SeeingCell(Cell):
    """A cell whose action is a stop asked for from the outside code, which then looks at what took effect:
    the object, the subsystem and the device's open in SDL."""

    def act(self, where):
        super().act(where)
        self.seen = (self.obj.get_init() if controller.get_init() else None,
                     bool(sdl.was_init(sdl.INIT_GAMECONTROLLER)), sdl_open(self.pad.instance))


# Outside code inside a call into SDL, each kind where it runs.
STOPPED_INSIDE = [("watcher", "set_mapping"), ("filter", "set_mapping"), ("device", "rumble"),
                  ("device", "set_led"), ("device", "stop_rumble"), ("watcher", "update"),
                  ("watcher", "kit-set_axis")]


@pytest.mark.parametrize("action", ["module-quit", "base-quit"])
@pytest.mark.parametrize("outside, call", STOPPED_INSIDE, ids=[f"{o}-{c}" for o, c in STOPPED_INSIDE])
def test_a_stop_asked_for_inside_sdl_waits_for_the_call(sdl_stopped, outside, call, action):
    # At once for the objects; in SDL, whose call goes on with the device, once the call is back.
    cell = SeeingCell(action, outside, kit=call in KIT_CALLS)
    controller.init()
    cell.pad.attach()
    try:
        CALLS[call](cell)
        assert cell.fired and cell.raised == []
        assert cell.seen == (False, True, True)
        assert not sdl.was_init(sdl.INIT_GAMECONTROLLER) and not sdl_open(cell.pad.instance)
    finally:
        cell.tear_down()


def test_a_waiting_close_of_a_handle_sdl_freed_meanwhile_is_dropped(sdl_stopped):
    # The close waits for the end of the kit's call; the subsystem, stopped by direct SDL calls in between,
    # frees the handle with every controller. The waiting close must not reach SDL with it. A hint callback
    # is where that stop leaves SDL's own call whole (inside a joystick update SDL goes on with the
    # controllers it freed).
    controller.init()
    pad = VirtualController("").attach()
    c = Controller(pad.device_index)
    instance = pad.instance_id
    seen = []

    def on_hint(_, name, old, new):
        if new is not None and not seen:
            c.quit()
            seen.append(sdl_open(instance))  # the close waits
            sdl.quit_fully(sdl.INIT_GAMECONTROLLER)

    callback = HINT_CALLBACK(on_hint)
    sdl.lib.SDL_SetHint(KIT_HINT, None)  # the kit sets it again inside its next call
    sdl.lib.SDL_AddHintCallback(KIT_HINT, callback, None)
    try:
        pad.set_axis(0, 1234)
    except RuntimeError:
        assert flavours.COMPAT  # there the hint gone marks an SDL_Quit: the kit takes its device for gone
    finally:
        sdl.lib.SDL_DelHintCallback(KIT_HINT, callback, None)
    try:
        assert seen == [True] and not sdl.was_init(sdl.INIT_GAMECONTROLLER)
        controller.init()
        assert c.get_init() is False
        c.init()
        assert c.get_init() and c.attached()
        c.quit()
        assert not sdl_open(instance)
    finally:
        controller.quit()
        pad.detach()


@pytest.mark.parametrize("quit", ["module", "base"])
def test_quit_walks_on_past_an_object_its_close_dropped(sdl_stopped, quit):
    # Each rumbling device's close stops its rumble through the Rumble callback, which drops the last
    # reference to the object being closed, and to the next one in the list.
    controller.init()
    pads = [HostilePad(None) for _ in range(3)]
    for pad in pads:
        pad.attach()
    objects = [Controller(pad.index) for pad in pads]
    for o in objects:
        assert o.rumble(_fresh(), _fresh(), 100_000) is True
    pads[0]._fire = lambda where: objects.clear()
    try:
        (controller.quit if quit == "module" else base.quit)()
        assert objects == [] and not any(sdl_open(pad.instance) for pad in pads)
    finally:
        controller.quit()
        for pad in pads:
            pad.detach()
        sdl.quit_fully(sdl.BOTH)


# A second thread: the outside code waits in one thread (SDL's lock held, the interpreter lock handed
# on) while another makes each call. Every call must wait its turn rather than close a lock cycle.
THREAD_CALLS = {
    "get_count": lambda c, pad: controller.get_count(),
    "is_controller": lambda c, pad: controller.is_controller(0),
    "get_init": lambda c, pad: c.get_init(),
    "attached": lambda c, pad: c.attached(),
    "get_axis": lambda c, pad: c.get_axis(0),
    "get_button": lambda c, pad: c.get_button(0),
    "get_mapping": lambda c, pad: c.get_mapping(),
    "set_mapping": lambda c, pad: c.set_mapping({"a": "b0"}),
    "set_led": lambda c, pad: c.set_led((_fresh_byte(), 0, 0)),
    "object-quit-init": lambda c, pad: (c.quit(), c.init()),
    "open": lambda c, pad: Controller(0),
    "module-quit-init": lambda c, pad: (controller.quit(), controller.init()),
    "base-quit": lambda c, pad: (base.quit(), controller.init()),
    "joystick-name": lambda c, pad: joystick.Joystick(0).get_name(),
    "joystick-guid": lambda c, pad: joystick.Joystick(0).get_guid(),
    "joystick-update": lambda c, pad: joystick.update(),
    "kit-device_index": lambda c, pad: pad.device_index,
    "kit-set_button": lambda c, pad: pad.set_button(1, True),
    "kit-set_hat": lambda c, pad: pad.set_hat(0, _fresh_byte() & 15),
    "kit-stop_rumble": lambda c, pad: pad.stop_rumble(),
    "kit-attach-detach": lambda c, pad: VirtualController("").attach().detach(),
    "touch-devices": lambda c, pad: (touch.get_num_devices(), touch.get_device(0)),
    "touch-fingers": lambda c, pad: (touch.get_num_fingers(-1), touch.get_finger(-1, 0)),
}
_byte = [0]


def _fresh_byte():
    _byte[0] = (_byte[0] + 1) % 256
    return _byte[0]


@pytest.fixture
def no_hang(request):
    """A hang fails the run (all threads' stacks printed, the process stopped) rather than CI."""
    try:  # pytest's own copy of the terminal's stderr: the test's is captured, and lost on exit
        from _pytest.faulthandler import fault_handler_stderr_fd_key
        out = request.config.stash[fault_handler_stderr_fd_key]
    except (ImportError, KeyError):
        out = sys.__stderr__
    faulthandler.dump_traceback_later(120 if under_valgrind() else 10, exit=True, file=out)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.mark.parametrize("call", THREAD_CALLS)
@pytest.mark.parametrize("outside", ["rumble-callback", "watcher-set_axis", "filter-set_axis"])
def test_outside_code_in_one_thread_a_call_in_another(sdl_stopped, no_hang, tally, outside, call):
    controller.init()
    kit = VirtualController("", hats=1).attach()
    inside, done = threading.Event(), threading.Event()

    def slow_code(*_):
        if threading.current_thread().name == "outside code":
            inside.set()
            time.sleep(0.001)  # hands the interpreter lock on, inside SDL's call
        return 0

    slow_pad = HostilePad(None)
    slow_pad._fire = slow_code
    slow_pad.attach()
    watcher = EVENT_CALLBACK(lambda _, event: slow_code() or 1)
    c = Controller(kit.device_index)
    slow = Controller(slow_pad.index)

    def outside_code():
        try:
            for i in range(5):
                try:
                    if outside == "rumble-callback":
                        slow.rumble(_fresh(), _fresh(), 0)
                    else:
                        kit.set_axis(0, i * 1000 + 1)
                except error:
                    pass  # the other thread stopped what this one uses
        finally:
            done.set()

    if outside == "watcher-set_axis":
        sdl.lib.SDL_AddEventWatch(watcher, None)
    elif outside == "filter-set_axis":
        sdl.lib.SDL_SetEventFilter(watcher, None)
    thread = threading.Thread(target=outside_code, name="outside code")
    try:
        thread.start()
        # From the first time the other thread waits inside SDL, a bounded number of calls: under
        # valgrind, which runs one thread at a time, an open loop would keep the other one waiting.
        assert inside.wait(60)
        for _ in range(30):
            if done.is_set():
                break
            try:
                THREAD_CALLS[call](c, kit)
            except error:
                pass
        thread.join()
        tally.add("controller reentry cells")  # the sweep's threads column
    finally:
        sdl.lib.SDL_DelEventWatch(watcher, None)
        sdl.lib.SDL_SetEventFilter(EVENT_CALLBACK(), None)
        del c, slow
        controller.quit()
        kit.detach()
        slow_pad.detach()


# Threads meeting starts and stops of the subsystems. The main thread makes each call in a loop;
# another thread takes SDL from stopped to running and back; a third keeps Python code running inside
# SDL (an event watcher under the kit's set_axis), so that the modules' lock is often held by a thread
# without the interpreter lock. Video starts and stops through a ctypes handle that keeps the
# interpreter lock, as a call of ours would: SDL called without it, from another thread, is outside the
# modules' lock (see test_outside_code_calling_sdl_without_the_interpreter_lock).
PY_SDL = ctypes.PyDLL(sdl.PATH)
PY_SDL.SDL_InitSubSystem.argtypes = [ctypes.c_uint32]
PY_SDL.SDL_QuitSubSystem.argtypes = [ctypes.c_uint32]
PY_SDL.SDL_QuitSubSystem.restype = None


def _cycle_controller(c, kit):  # the game-controller subsystem started and stopped by itself
    kit.detach()
    controller.quit()
    controller.init()
    kit.attach()
    c.init()


def _cycle_base(c, kit):
    kit.detach()
    base.quit()
    controller.init()
    kit.attach()
    c.init()


def _cycle_kit(c, kit):  # the kit starts and stops the joystick subsystem
    controller.quit()
    kit.detach()
    kit.attach()
    controller.init()
    c.init()


def _cycle_video(c, kit):
    PY_SDL.SDL_InitSubSystem(sdl.INIT_VIDEO)
    PY_SDL.SDL_QuitSubSystem(sdl.INIT_VIDEO)


CYCLES = {"controller init/quit": _cycle_controller, "base.quit": _cycle_base,
          "kit attach/detach": _cycle_kit, "video": _cycle_video}


class Worker:
    """A thread kept for the session, running one job at a time. SDL never frees the error state of a
    thread it did not start, so a thread made for each cell would leak one under valgrind."""

    def __init__(self, name):
        self.jobs = queue.Queue()
        threading.Thread(target=self._run, name=name, daemon=True).start()

    def _run(self):
        while True:
            job, done = self.jobs.get()
            try:
                job()
            finally:
                done.set()

    def start(self, job):
        done = threading.Event()
        self.jobs.put((job, done))
        return done


WORKERS = {}


def worker(name):
    if name not in WORKERS:
        WORKERS[name] = Worker(name)
    return WORKERS[name]


@pytest.mark.parametrize("call", THREAD_CALLS)
@pytest.mark.parametrize("cycle", CYCLES)
def test_calls_while_other_threads_stop_sdl_and_run_python_inside_it(sdl_stopped, no_hang, tally,
                                                                     monkeypatch, cycle, call):
    monkeypatch.setenv("SDL_VIDEODRIVER", "dummy")
    controller.init()
    kit = VirtualController("", hats=1).attach()
    c = Controller(kit.device_index)
    done = threading.Event()
    failures = []
    watcher = EVENT_CALLBACK(lambda _, event: time.sleep(0.0002) or 1)

    def cycling():
        try:
            for _ in range(3 if under_valgrind() else 15):
                try:
                    CYCLES[cycle](c, kit)
                except error:
                    pass  # the main thread's call stopped the module meanwhile
        except BaseException as exc:
            failures.append(exc)
        finally:
            done.set()

    def inside_sdl():
        value = 0
        while not done.is_set():
            value = (value + 1) % 30000
            try:
                kit.set_axis(0, value)
            except RuntimeError:
                pass  # unplugged by the cycle

    sdl.lib.SDL_AddEventWatch(watcher, None)
    finished = []
    try:
        finished = [worker("cycling").start(cycling), worker("inside SDL").start(inside_sdl)]
        for _ in range(2000):
            if done.is_set():
                break
            try:
                THREAD_CALLS[call](c, kit)
            except RuntimeError:
                pass  # a state check (the core error is one) refusing what the cycle stopped
        assert all(job.wait(60) for job in finished)
        assert not failures, failures
        tally.add("controller reentry cells")
    finally:
        done.set()
        for job in finished:
            job.wait(60)
        sdl.lib.SDL_DelEventWatch(watcher, None)
        del c
        controller.quit()
        kit.detach()
        sdl.quit_fully(sdl.INIT_VIDEO)


def _stop_and_start_controllers():
    controller.init()
    controller.quit()


def _plug_and_unplug_a_pad():
    with VirtualController("pad"):
        pass


@pytest.mark.parametrize("cycle", [_stop_and_start_controllers, _plug_and_unplug_a_pad])
def test_sdl_started_from_stopped_beside_a_reader(sdl_stopped, no_hang, cycle):
    # Each turn takes SDL's joystick subsystem from stopped to running and back, which makes and
    # destroys SDL's own joystick lock, while the other thread asks for the count.
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            try:
                controller.get_count()
            except error:
                pass

    thread = threading.Thread(target=reader)
    thread.start()
    # Bounded in turns and in time (4 s): a sanitized build takes several times longer a turn.
    end = time.monotonic() + 4
    try:
        for _ in range(200 if under_valgrind() else 2000):
            if time.monotonic() > end:
                break
            cycle()
    finally:
        stop.set()
        thread.join()


def test_starting_from_stopped_unlocks_nothing_it_did_not_lock(sdl_stopped):
    # SDL makes its joystick lock inside the start; SDL sets errors of its own there too.
    sdl.lib.SDL_ClearError()
    controller.init()
    assert "mutex" not in sdl.get_error()


@pytest.mark.parametrize("call", THREAD_CALLS)
def test_an_uncontended_call_keeps_the_interpreter_lock(sdl_stopped, call):
    # The other thread is ready to run and waits for the interpreter lock; with a switch interval no
    # call reaches, it gets it only from a call that lets go of it.
    controller.init()
    kit = VirtualController("", hats=1).attach()
    c = Controller(kit.device_index)
    ready, go = threading.Event(), threading.Event()
    ran = []

    def other():
        ready.set()
        go.wait()
        ran.append(True)

    thread = threading.Thread(target=other)
    interval = sys.getswitchinterval()
    try:
        thread.start()
        assert ready.wait(60)
        sys.setswitchinterval(1000)
        go.set()
        start = time.perf_counter()
        while time.perf_counter() - start < 0.02:
            pass  # until the other thread is woken and waits for the interpreter lock
        for _ in range(200):
            try:
                THREAD_CALLS[call](c, kit)
            except RuntimeError:
                pass
        assert ran == []
    finally:
        sys.setswitchinterval(interval)
        go.set()
        thread.join()
        del c
        controller.quit()
        kit.detach()


# Interpreter exit with daemon threads inside the calls: CPython stops each at its next take of the
# interpreter lock, wherever it is, and then frees module globals (a Controller, the kit's devices)
# while the process still has them. "inside" adds a daemon thread that never leaves an event watcher
# SDL runs inside the kit's set_axis, so holds the modules' lock through the exit.
EXIT_CHILD = """
import sys, threading, time, types
sys.path.insert(0, {tests!r})
import sdl
from test_sdl_reentry import THREAD_CALLS, EVENT_CALLBACK
from gorlix import controller
from gorlix.testing import VirtualController

controller.init()
pad = VirtualController("", hats=1).attach()
c = controller.Controller(pad.device_index)
other = types.ModuleType("other")
sys.modules["other"] = other
other.pad = VirtualController("other").attach()
other.c = controller.Controller(other.pad.device_index)
del other
call = THREAD_CALLS[sys.argv[1]]

def loop():
    while True:
        try:
            call(c, pad)
        except RuntimeError:
            pass

inside = threading.Event()

def stuck(_, event):
    if threading.current_thread().name == "stuck":
        inside.set()
        time.sleep(3600)
    return 1

# Added before the other threads start: SDL called through ctypes is outside the modules' lock
# (sdl2-compat takes its watcher lock, then its joystick lock, there; a stop the other way round).
watcher = EVENT_CALLBACK(stuck)
sdl.lib.SDL_AddEventWatch(watcher, None)
for _ in range(3):
    threading.Thread(target=loop, daemon=True).start()
if sys.argv[2] == "inside":
    threading.Thread(target=lambda: pad.set_axis(0, 77), daemon=True, name="stuck").start()
    assert inside.wait(60)
time.sleep(0.2)
print("exiting", flush=True)
"""


def _exit_child_env():
    """The environment, but with LeakSanitizer off under the sanitizers: what CPython's daemon
    threads hold when it stops them at exit (their frames, SDL's error state of each) stays
    allocated, and is not ours. AddressSanitizer's other checks stay on."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


# Each stuck cell waits out the bound on the quit callbacks' wait at exit: a few calls of each kind.
EXIT_CELLS = ([(call, "looping") for call in THREAD_CALLS]
              + [(call, "inside") for call in ("get_axis", "open", "module-quit-init", "base-quit",
                                                "kit-attach-detach", "touch-fingers")])


@pytest.mark.in_child_processes
@pytest.mark.parametrize("call, where", EXIT_CELLS)
def test_interpreter_exit_with_daemon_threads_in_the_calls(sdl_stopped, call, where):
    command = [sys.executable, "-c", EXIT_CHILD.format(tests=os.path.dirname(__file__)), call, where]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=20,
                              env=_exit_child_env())
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"no exit within 20 s: {exc.stdout!r} {exc.stderr!r}")
    assert done.returncode == 0 and done.stdout == "exiting\n", (done.returncode, done.stderr)


# SDL called without the interpreter lock from another thread (ctypes lets go of it around each call)
# is outside the modules' lock. When SDL runs Python code inside such a call, that code waits for the
# interpreter lock while SDL holds its own, and a call of ours that then reaches SDL's lock waits for
# it with the interpreter lock held: the two threads wait on each other for ever. The same Python code
# run inside gorlix.joystick.update() is inside the modules' lock, and the other call waits its turn.
OUTSIDE_CHILD = """
import faulthandler, sys, threading, time
sys.path.insert(0, {tests!r})
import sdl
from test_sdl_reentry import EVENT_CALLBACK
from gorlix import controller, joystick
from gorlix.testing import VirtualController

faulthandler.dump_traceback_later(5, exit=True)
controller.init()
pad = VirtualController("").attach()
c = controller.Controller(pad.device_index)
inside = threading.Event()

def slow(_, event):
    if threading.current_thread().name == "outside" and not inside.is_set():
        inside.set()
        time.sleep(0.5)  # once: SDL 3 sends several events for the one update
    return 1

watcher = EVENT_CALLBACK(slow)
sdl.lib.SDL_AddEventWatch(watcher, None)
sdl.lib.SDL_JoystickSetVirtualAxis(sdl.lib.SDL_JoystickFromInstanceID(pad.instance_id), 0, 4321)
update = sdl.lib.SDL_JoystickUpdate if sys.argv[1] == "ctypes" else joystick.update
thread = threading.Thread(target=update, name="outside")
thread.start()
assert inside.wait(60)
c.get_axis(0)
thread.join()
print("done", flush=True)
"""


@pytest.mark.in_child_processes
@pytest.mark.parametrize("through, hangs", [("ctypes", True), ("gorlix", False)])
def test_outside_code_calling_sdl_without_the_interpreter_lock(sdl_stopped, through, hangs):
    command = [sys.executable, "-c", OUTSIDE_CHILD.format(tests=os.path.dirname(__file__)), through]
    done = subprocess.run(command, capture_output=True, text=True, timeout=60,
                          env=_exit_child_env())
    if hangs:  # faulthandler ends the child after 5 s, both threads' stacks printed
        assert done.returncode == 1 and "Timeout" in done.stderr, (done.returncode, done.stderr)
        assert done.stdout == ""
    else:
        assert done.returncode == 0 and done.stdout == "done\n", (done.returncode, done.stderr)


def test_set_led_waiting_for_sdl_while_another_thread_stops_it(sdl_stopped, no_hang):
    # set_led converts the colour, then waits for the modules' SDL lock with the interpreter lock
    # released; the thread holding that lock (a hint callback inside the kit's device_index) stops
    # the subsystem meanwhile, freeing the handle. The handle is asked about once the lock is had,
    # and a freed one never reaches SDL.
    controller.init()
    kit = VirtualController("").attach()
    c = Controller(kit.device_index)
    locked, waiting = threading.Event(), threading.Event()

    def stopper(*_):
        if threading.current_thread().name == "stopper" and not locked.is_set():
            locked.set()
            waiting.wait(60)
            time.sleep(0.5 if under_valgrind() else 0.2)  # set_led waits for the lock by now
            sdl.quit_subsystem(sdl.INIT_GAMECONTROLLER)

    hint = HINT_CALLBACK(stopper)
    sdl.lib.SDL_AddHintCallback(KIT_HINT, hint, None)
    sdl.lib.SDL_SetHint(KIT_HINT, None)  # the kit sets it again, running the callback
    def look_up():
        try:
            kit.device_index
        except RuntimeError:
            pass  # sdl2-compat: the kit takes its hint gone for an SDL_Quit, and its device with it

    thread = threading.Thread(target=look_up, name="stopper")
    try:
        thread.start()
        assert locked.wait(60)
        waiting.set()
        assert c.set_led((_fresh_byte(), 1, 2)) is False
        thread.join()
        assert kit.leds == []
        controller.init()
        assert c.get_init() is False
    finally:
        thread.join()
        sdl.lib.SDL_DelHintCallback(KIT_HINT, hint, None)
        del c
        controller.quit()
        kit.detach()


def test_deferred_closes_run_no_python_with_an_exception_set(sdl_stopped):
    # A device callback of an open closes a rumbling controller (the close waits for the open), then the
    # open fails for want of memory: the close, and the Rumble callback it runs, come after the
    # MemoryError is set. Python code run then must not find it set, and the call must still raise it.
    testcapi = pytest.importorskip("_testcapi")
    controller.init()
    rumbling_pad, opening_pad = HostilePad(None), HostilePad(None)
    found = []
    stale = [False]
    probe = [0, 1]

    def on_rumble(_):
        try:
            probe[-1]  # no allocation of its own: fails only with an exception already set
        except BaseException:
            stale[0] = True

    def on_open(_):
        if opening_pad.armed:
            opening_pad.armed = False
            rumbling.quit()

    rumbling_pad._fire, opening_pad._fire = on_rumble, on_open
    rumbling_pad.attach()
    opening_pad.attach()
    rumbling = Controller(rumbling_pad.index)
    failures = 0
    try:
        # Once with memory, so that the room for waiting closes is there; then each allocation fails.
        for k in [None, *range(40)]:
            rumbling.init()
            assert rumbling.rumble(_fresh(), _fresh(), 100_000)
            opening_pad.armed = True
            index = opening_pad.index
            if k is not None:
                testcapi.set_nomemory(k, k + 1)
            try:
                found.append(Controller(index))
            except MemoryError:
                failures += 1
            finally:
                testcapi.remove_mem_hooks()
            found.clear()
            assert not stale[0], f"Python code ran with an exception set (allocation {k})"
            assert not rumbling.get_init() and not sdl_open(rumbling_pad.instance)
        assert failures > 0
    finally:
        del rumbling
        found.clear()
        controller.quit()
        rumbling_pad.detach()
        opening_pad.detach()


# ---------------------------------------------------------------------------
# The module's quit asked for from an event watcher: the objects close at once, the stop waits

@pytest.fixture
def watching(sdl_stopped):
    """Hands code to an event watcher, which runs it (once) at the next event SDL queues; what the code
    raises is kept, as ctypes would only print it."""
    pending, raised = [], []

    def run(_, event):
        if pending:
            try:
                pending.pop()()
            except BaseException as exc:
                raised.append(exc)
        return 1

    watcher = EVENT_CALLBACK(run)
    sdl.lib.SDL_AddEventWatch(watcher, None)
    yield pending.append
    sdl.lib.SDL_DelEventWatch(watcher, None)
    assert not raised


# What the watcher does, and whether the subsystem runs once the call it ran in is back.
WATCHED_QUITS = {
    "quit": (lambda: controller.quit(), False),
    "quit-then-init": (lambda: (controller.quit(), controller.init()), True),
}


@pytest.mark.parametrize("name", WATCHED_QUITS)
def test_module_quit_from_a_watcher(watching, name):
    action, running_after = WATCHED_QUITS[name]
    controller.init()
    kit = VirtualController("").attach()
    c = Controller(kit.device_index)
    seen = []

    def code():
        action()
        seen.append(c.get_init())  # the subsystem still runs in here: the stop waits for set_axis

    watching(code)
    try:
        kit.set_axis(0, 1000)
        assert seen == [False]
        assert controller.get_init() is running_after
        assert not sdl_open(kit.instance_id)
        if running_after:
            c.init()
            assert c.get_axis(0) == 1000
            c.quit()
    finally:
        del c
        controller.quit()
        kit.detach()


# Calls into SDL by each module, made after a deferred quit was done and someone else started the
# subsystem again: none may stop it a second time.
LATER_CALLS = {
    "controller-open": lambda kit: Controller(kit.device_index).quit(),
    "controller-set_mapping": lambda kit: Controller(kit.device_index).set_mapping({"a": "b1"}),
    "kit-set_axis": lambda kit: kit.set_axis(0, 5),
    "joystick-update": lambda kit: joystick.update(),
}


@pytest.mark.parametrize("later", LATER_CALLS)
def test_a_deferred_quit_is_done_once(watching, later):
    controller.init()
    kit = VirtualController("").attach()
    c = Controller(kit.device_index)
    watching(controller.quit)
    try:
        kit.set_axis(0, 1)
        assert not sdl.was_init(sdl.INIT_GAMECONTROLLER)
        sdl.init_subsystem(sdl.INIT_GAMECONTROLLER)  # another SDL user
        LATER_CALLS[later](kit)
        kit.set_axis(0, 2)
        assert sdl.was_init(sdl.INIT_GAMECONTROLLER) and controller.get_init()
        assert c.get_init() is False
    finally:
        del c
        controller.quit()
        kit.detach()


def test_a_close_waiting_for_a_call_is_skipped_after_an_outside_stop(watching):
    # The watcher closes c (the close waits for set_axis), then stops the subsystem itself: SDL frees
    # the handle, and the waiting close must not hand it back to SDL.
    controller.init()
    kit = VirtualController("").attach()
    c = Controller(kit.device_index)

    def code():
        c.quit()
        sdl.quit_subsystem(sdl.INIT_GAMECONTROLLER)

    watching(code)
    try:
        kit.set_axis(0, 1)
        assert not controller.get_init() and not sdl_open(kit.instance_id)
        controller.init()
        assert c.get_init() is False
        c.init()
        assert c.get_axis(0) == 1
    finally:
        del c
        controller.quit()
        kit.detach()


# ---------------------------------------------------------------------------
# A controller dropped while an exception unwinds

class _Original(Exception):
    pass


def _raise_original():
    raise _Original("the first error")


def test_dropped_while_an_exception_unwinds(sdl_stopped):
    # The rumbling controller lives only on the stack of an expression that raises: it is dropped with
    # the exception set, and its close stops the rumble through the device's Python callback.
    controller.init()
    pad = HostilePad(None)
    ran = []
    probe = [0, 1]

    def callback(where):
        try:
            probe[-1]  # fails only with an exception already set
            ran.append(where)
        except BaseException as exc:
            ran.append(exc)

    pad._fire = callback
    pad.attach()

    def rumbling():
        c = Controller(pad.index)
        assert c.rumble(_fresh(), _fresh(), 100_000)
        ran.clear()
        return c

    try:
        with pytest.raises(_Original) as info:
            [rumbling(), _raise_original()]
        assert str(info.value) == "the first error" and info.value.__context__ is None
        assert "Rumble" in ran and all(isinstance(r, str) for r in ran), ran
        assert not sdl_open(pad.instance)
    finally:
        controller.quit()
        pad.detach()
