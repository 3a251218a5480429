"""gorlix.controller on the real SDL2, driven through SDL's virtual game controllers."""

import ctypes
import math
import os
import subprocess
import sys
import types

import pytest

import flavours
import sdl
from nomemory import MODES, sweep
from sdl import (CLOSED, NOT_RUNNING, SDL_READS_FREED_JOYSTICKS, sdl_open, stop_everything, take_string,
                 under_valgrind)
from gorlix import base, controller, joystick
from gorlix.testing import VirtualController

Controller = controller.Controller
error = base.error


def raw_mapping(device_index):
    """The mapping string SDL stores for the device's GUID."""
    guid = sdl.lib.SDL_JoystickGetDeviceGUID(device_index)
    return take_string(sdl.lib.SDL_GameControllerMappingForGUID(guid))


def raw_mapping_guid(device_index):
    """The device's GUID text as mapping files write it, with 0 for the name's CRC in bytes 2-3."""
    guid = sdl.lib.SDL_JoystickGetDeviceGUID(device_index)
    text = ctypes.create_string_buffer(33)
    sdl.lib.SDL_JoystickGetGUIDString(guid, text, 33)
    return text.value.decode()[:4] + "0000" + text.value.decode()[8:]


def database_mappings():
    return [take_string(sdl.lib.SDL_GameControllerMappingForIndex(i))
            for i in range(sdl.lib.SDL_GameControllerNumMappings())]


@pytest.fixture
def hold_subsystem(running):
    """A second reference on the game-controller subsystem, so quit() cannot stop it."""
    sdl.init_subsystem(sdl.INIT_GAMECONTROLLER)
    yield


def assert_not_open(instance_id):
    assert not sdl_open(instance_id)


class _Index:
    """An int only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def run_python(code):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


# ---------------------------------------------------------------------------
# Import, module functions, lifecycle

def test_import_registers_one_quit_callback():
    out = run_python("import gorlix.base as b; n = b.get_quit_count(); import gorlix.controller; "
                     "print(b.get_quit_count() - n)")
    assert out == ["1"]


@pytest.mark.parametrize("setup, raised", [
    ("sys.modules['gorlix.color'] = None", "ImportError"),
    ("fake('gorlix.color', 5)", "ImportError"),
    ("fake('gorlix.color', None, drop=True)", "AttributeError"),
    ("import gorlix.color; fake('gorlix.joystick', gorlix.color._GORLIX_C_API)", "ValueError"),
], ids=["color-unimportable", "not-a-capsule", "no-attribute", "wrong-capsule"])
def test_failed_binding_fails_the_import(setup, raised):
    code = f"""
import sys, types
import gorlix.base as b
def fake(name, api, drop=False):
    m = types.ModuleType(name)
    if not drop:
        m._GORLIX_C_API = api
    sys.modules[name] = m
n = b.get_quit_count()
{setup}
try:
    import gorlix.controller
except Exception as exc:
    print(isinstance(exc, {raised}))
print(type(sys.modules.get('gorlix.joystick')).__name__, b.get_quit_count() - n)
"""
    out = run_python(code)
    joystick_imported = "fake('gorlix.joystick'" in setup
    assert out == ["True", "module" if joystick_imported else "NoneType", "0"]


def test_init_and_quit(running):
    assert controller.get_init() is True
    sdl.lib.SDL_GameControllerEventState(0)
    assert controller.init() is None  # already running: only enables events again
    assert sdl.lib.SDL_GameControllerEventState(-1) == 1
    controller.quit()  # one quit stops it: the second init started nothing
    assert controller.get_init() is False
    assert not sdl.was_init(sdl.INIT_GAMECONTROLLER)
    assert controller.quit() is None  # nothing to close, nothing to stop
    assert not sdl.was_init(sdl.BOTH)


def test_get_init_is_sdls_answer():
    stop_everything()
    try:
        sdl.init_subsystem(sdl.INIT_GAMECONTROLLER)
        assert controller.get_init() is True
    finally:
        stop_everything()


@pytest.mark.parametrize("call", [
    controller.get_count,
    lambda: controller.is_controller(0),
    lambda: controller.is_controller(device_index=-5),
    lambda: Controller(99),
    lambda: Controller.from_joystick(joystick.Joystick(0)),
], ids=["get_count", "is_controller", "is_controller-kw", "Controller", "from_joystick"])
def test_stopped_subsystem_refuses(call):
    stop_everything()
    with pytest.raises(error, match=NOT_RUNNING):
        call()


@pytest.mark.parametrize("call", [
    lambda: controller.is_controller("0"),
    lambda: controller.is_controller(index=0),
    lambda: Controller("0"),
    lambda: Controller(2**31),
    lambda: Controller.from_joystick(0),
], ids=["is_controller-str", "is_controller-kw", "Controller-str", "Controller-overflow",
        "from_joystick-int"])
def test_arguments_are_parsed_before_the_subsystem_check(call):
    stop_everything()
    with pytest.raises((TypeError, OverflowError)):
        call()


def test_count_and_is_controller(running):
    before = controller.get_count()
    with VirtualController("gc") as gc, VirtualController("plain", game_controller=False) as plain:
        assert controller.get_count() == before + 2
        assert controller.is_controller(gc.device_index) is True
        assert controller.is_controller(device_index=plain.device_index) is False
        assert controller.is_controller(controller.get_count()) is False


# ---------------------------------------------------------------------------
# Construction, identity and the open-controller list

def test_construction_reads_the_device(running):
    with VirtualController("Test Pad") as device:
        c = Controller(device_index=device.device_index)
        assert (c.id, c.name, c.get_init(), c.attached()) == (device.device_index, "Test Pad",
                                                              True, True)


def test_one_object_per_open_device(pad):
    c = Controller.__new__(Controller, pad.device_index)
    assert c.name is None  # tp_new alone stores no name
    assert Controller(pad.device_index) is c  # found in the list, and named by __init__
    assert c.name == ""
    assert Controller.from_joystick(joystick.Joystick(pad.device_index)) is c


@pytest.mark.parametrize("dropped", [0, 1, 2], ids=["first", "middle", "last"])
def test_dropping_one_object_leaves_the_others_listed(running, dropped):
    with VirtualController("") as a, VirtualController("") as b, VirtualController("") as c:
        pads = [a, b, c]
        objects = [Controller(p.device_index) for p in pads]
        del objects[dropped]
        kept = [p for i, p in enumerate(pads) if i != dropped]
        assert [Controller(p.device_index) is o for p, o in zip(kept, objects)] == [True, True]
        controller.quit()  # closes what the list holds: every open object
        assert not any(sdl_open(p.instance_id) for p in pads)


def test_closed_object_stays_listed_and_first(pad):
    c = Controller(pad.device_index)
    c.quit()
    assert c.get_init() is False
    d = Controller(pad.device_index)
    assert d is not c and d.get_init()
    c.init()  # reopens: SDL hands c the handle d holds
    assert Controller(pad.device_index) is c  # the object created first wins
    assert c.get_init() and d.get_init()


@pytest.mark.parametrize("index", ["count", "plain", -1], ids=["at-count", "plain-joystick",
                                                                "negative"])
def test_invalid_index(running, index):
    with VirtualController("plain", game_controller=False) as plain:
        value = {"count": controller.get_count(), "plain": plain.device_index}.get(index, index)
        with pytest.raises(error, match="Invalid index"):
            Controller(value)
        if index == "plain":
            with pytest.raises(error, match="Invalid index"):
                Controller.from_joystick(joystick.Joystick(value))


def test_attributes_are_read_only_and_the_type_final(pad):
    c = Controller(pad.device_index)
    for attribute in ("id", "name"):
        with pytest.raises(AttributeError):
            setattr(c, attribute, 1)
    with pytest.raises(TypeError):
        type("Sub", (Controller,), {})


def test_from_joystick(pad):
    class MyJoystick(joystick.Joystick):
        pass

    c = Controller.from_joystick(MyJoystick(pad.device_index))
    assert c.id == pad.device_index
    assert c.from_joystick(joystick=joystick.Joystick(pad.device_index)) is c  # on an instance
    with pytest.raises(TypeError):
        Controller.from_joystick(pad.device_index)


def test_as_joystick(pad):
    c = Controller(pad.device_index)
    j = c.as_joystick()
    assert isinstance(j, joystick.Joystick) and j.get_id() == pad.device_index
    c.quit()
    with pytest.raises(error, match=CLOSED):
        c.as_joystick()


def test_as_joystick_needs_the_joystick_subsystem(running):
    with VirtualController("") as device:
        c = Controller(device.device_index)
        c.quit()  # SDL would free an open controller's joystick underneath it
    while sdl.was_init(sdl.INIT_JOYSTICK):
        sdl.quit_subsystem(sdl.INIT_JOYSTICK)
    assert controller.get_init()
    with pytest.raises(error, match="joystick system not initialized"):
        c.as_joystick()


# ---------------------------------------------------------------------------
# SDL's open count: every construction leaves exactly one open per object

SECOND_CONSTRUCTIONS = {
    "Controller": lambda index: Controller(index),
    "__new__": lambda index: Controller.__new__(Controller, index),
    "from_joystick": lambda index: Controller.from_joystick(joystick.Joystick(index)),
}


@pytest.mark.parametrize("construct", SECOND_CONSTRUCTIONS.values(), ids=SECOND_CONSTRUCTIONS)
@pytest.mark.parametrize("close", ["object", "module"])
def test_finding_the_live_object_leaves_no_open(pad, hold_subsystem, construct, close):
    c = Controller(pad.device_index)
    for _ in range(3):
        assert construct(pad.device_index) is c
    if close == "object":
        c.quit()
    else:
        controller.quit()  # the held reference keeps the subsystem running
        assert controller.get_init()
    assert not sdl_open(pad.instance_id)


@pytest.mark.parametrize("mode", MODES)
def test_failed_allocation_leaves_no_open(pad, hold_subsystem, tally, mode):
    c, failures = sweep(lambda: Controller(pad.device_index), tally, mode,
                        check=lambda: assert_not_open(pad.instance_id))
    assert failures >= 1
    assert c.name in (None, "")  # a name copy that found no memory is no error
    c.quit()
    assert not sdl_open(pad.instance_id)


def test_module_quit_closes_each_open_once(pad, hold_subsystem):
    with VirtualController("second") as other:
        c = Controller(pad.device_index)
        c.quit()
        d = Controller(pad.device_index)
        c.init()  # c and d now hold the same handle, one open each
        e = Controller(other.device_index)
        controller.quit()
        assert not sdl_open(pad.instance_id) and not sdl_open(other.instance_id)
        assert [x.get_init() for x in (c, d, e)] == [False, False, False]
        e.init()  # closed objects stay usable
        assert e.get_init() and e.attached()


def test_base_quit_runs_the_quit_callback(pad):
    c = Controller(pad.device_index)
    base.quit()
    assert not controller.get_init()
    base.quit()  # nothing left to close
    controller.init()  # does not reopen
    assert c.get_init() is False
    c.init()
    assert c.get_init() and c.get_axis(0) == 0


def test_destruction_closes_an_attached_device(pad):
    c = Controller(pad.device_index)
    del c
    assert not sdl_open(pad.instance_id)


def test_unplugged_device(running):
    device = VirtualController("").attach()
    c = Controller(device.device_index)
    instance = device.instance_id
    device.detach()
    assert c.get_init() is True and c.attached() is False
    del c  # unplugged or not, the last reference closes what SDL still holds
    assert not sdl_open(instance)
    with VirtualController("") as replug:
        assert Controller(replug.device_index).attached()


# ---------------------------------------------------------------------------
# SDL stopped by someone else: it frees every open controller, and the objects must notice

OUTSIDE_STOPS = {
    "game-controller": lambda: sdl.quit_subsystem(sdl.INIT_GAMECONTROLLER),  # the module's one start
    "SDL_Quit": sdl.lib.SDL_Quit,
}


@pytest.fixture
def plugged(running):
    """A pad that may vanish with SDL_Quit(); detached afterwards either way."""
    device = VirtualController("").attach()
    yield device
    device.detach()


@pytest.mark.parametrize("stop", OUTSIDE_STOPS.values(), ids=OUTSIDE_STOPS)
@pytest.mark.parametrize("then", ["del", "controller.quit", "base.quit"])
def test_freed_handle_is_never_closed(plugged, stop, then):
    c = Controller(plugged.device_index)
    stop()
    if then == "del":
        del c
    else:
        (controller.quit if then == "controller.quit" else base.quit)()
        controller.init()
        assert c.get_init() is False


@pytest.mark.parametrize("stop", OUTSIDE_STOPS.values(), ids=OUTSIDE_STOPS)
def test_freed_handle_reads_as_closed_and_reopens(plugged, stop):
    c = Controller(plugged.device_index)
    stop()
    controller.init()
    if not plugged.attached:
        plugged.attach()
    assert c.get_init() is False
    for call in (c.attached, lambda: c.get_axis(0), c.get_mapping, lambda: c.rumble(0.5, 0.5, 1),
                 lambda: c.set_mapping({"a": "b0"})):
        with pytest.raises(error, match=CLOSED):
            call()
    assert c.set_led((1, 2, 3)) is False
    # SDL may hand out the freed address again: the stale object must not be taken for it.
    d = Controller(plugged.device_index)
    assert d is not c and d.get_init()
    c.init()
    assert c.get_init() and c.attached() and c.get_axis(0) == 0
    assert Controller(plugged.device_index) is c
    controller.quit()
    assert not sdl_open(plugged.instance_id)


def test_open_after_an_outside_stop_is_a_new_object(pad, sanitized):
    # The stop frees a's handle, and SDL hands its address to the next open of the same device (with
    # the same joystick under it, which the pad keeps open): only the stop seen tells the two apart.
    reused = 0
    for i in range(1, 101):
        a = Controller(pad.device_index)
        address = sdl.lib.SDL_GameControllerFromInstanceID(pad.instance_id)
        sdl.quit_subsystem(sdl.INIT_GAMECONTROLLER)  # the module's one start
        controller.init()
        b = Controller(pad.device_index)
        reused += sdl.lib.SDL_GameControllerFromInstanceID(pad.instance_id) == address
        assert b is not a and b.get_init() and b.attached()
        pad.set_axis(0, i)
        assert b.get_axis(0) == i
        assert a.get_init() is False
        with pytest.raises(error, match=CLOSED):
            a.get_axis(0)
        del a
        b.quit()
        assert not sdl_open(pad.instance_id)
        if i >= 20 and reused:
            break
    # The allocator hands the address out again, unless a sanitizer or valgrind holds freed blocks back.
    assert reused or sanitized or under_valgrind() or not flavours.HANDLE_ADDRESS_REUSED


@SDL_READS_FREED_JOYSTICKS
def test_joystick_stop_closes_the_controllers_above(plugged):
    c = Controller(plugged.device_index)
    while sdl.was_init(sdl.INIT_JOYSTICK):
        sdl.quit_subsystem(sdl.INIT_JOYSTICK)
    assert controller.get_init()
    assert c.get_init() is False
    with pytest.raises(error, match=CLOSED):
        c.get_axis(0)
    with pytest.raises(error, match="joystick system not initialized"):
        c.as_joystick()
    assert c.set_led((1, 2, 3)) is False
    del c


@pytest.mark.parametrize("first", ["get_init", "set_led"])
def test_handle_freed_by_a_stop_and_start_nobody_saw(pad, first):
    # The module's one start stopped and made again from outside before any call of ours: SDL freed c's
    # handle, while the virtual pad's own open keeps the joystick under it, with its instance id. The
    # first call to look may be any: set_led passes a closed object's handle on as null, never the freed one.
    c = Controller(pad.device_index)
    sdl.quit_subsystem(sdl.INIT_GAMECONTROLLER)
    sdl.init_subsystem(sdl.INIT_GAMECONTROLLER)
    if first == "set_led":
        assert c.set_led((1, 2, 3)) is False and pad.leds == []
    assert c.get_init() is False
    with pytest.raises(error, match=CLOSED):
        c.get_axis(0)
    c.init()
    assert c.get_init() and c.attached() and c.get_axis(0) == 0
    controller.quit()
    assert not sdl_open(pad.instance_id)


# In a child process that ends as soon as the objects were asked: SDL's own cleanup would read the joysticks
# the stop freed, under the controllers it keeps. Run under valgrind when this suite is, so that a read of
# those joysticks by our code is seen too.
STALE_JOYSTICK_CHILD = r"""
import os, sys
sys.path.insert(0, {tests!r})
import sdl
from gorlix import controller
from gorlix.testing import VirtualController
controller.init()
pad = VirtualController("").attach()
c = controller.Controller(pad.device_index)
sdl.quit_fully(sdl.INIT_JOYSTICK)  # frees the joystick under c, and the pad's
sdl.init_subsystem(sdl.INIT_JOYSTICK)  # started again before any call of ours looks
print(controller.get_init(), c.get_init(), flush=True)
os._exit(0)
"""


def test_joystick_stop_and_start_nobody_saw():
    # The child runs as the suite does (a sanitizer runtime preloaded stays), but valgrind's own
    # preloads do not pass to a child that valgrind starts afresh.
    command = [sys.executable, "-c", STALE_JOYSTICK_CHILD.format(tests=os.path.dirname(__file__))]
    env = dict(os.environ)
    if under_valgrind():
        env.pop("LD_PRELOAD", None)
        env["PYTHONMALLOC"] = "malloc"
        supp = os.path.join(os.path.dirname(__file__), "..", "tools", "valgrind.supp")
        command = ["valgrind", "-q", "--error-exitcode=99", f"--suppressions={supp}", *command]
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "False"]


# ---------------------------------------------------------------------------
# State checks, in their order

OBJECT_CALLS = {
    "get_init": lambda c: c.get_init(),
    "quit": lambda c: c.quit(),
    "attached": lambda c: c.attached(),
    "as_joystick": lambda c: c.as_joystick(),
    "get_axis": lambda c: c.get_axis(99),
    "get_button": lambda c: c.get_button(99),
    "get_mapping": lambda c: c.get_mapping(),
    "set_mapping": lambda c: c.set_mapping({1: 2}),
    "rumble": lambda c: c.rumble(1.0, 1.0, 0),
    "stop_rumble": lambda c: c.stop_rumble(),
    "set_led": lambda c: c.set_led("not a colour"),
    "from_joystick": lambda c: c.from_joystick(joystick.Joystick(0)),
    "init": lambda c: c.init(),
    "__init__": lambda c: c.__init__(0),
}
NEED_OPEN = ["attached", "as_joystick", "get_axis", "get_button", "get_mapping", "set_mapping",
             "rumble", "stop_rumble"]


@pytest.mark.parametrize("call", OBJECT_CALLS.values(), ids=OBJECT_CALLS)
def test_subsystem_check_comes_first(pad, call):
    c = Controller(pad.device_index)
    controller.quit()
    with pytest.raises(error, match=NOT_RUNNING):
        call(c)


def test_no_reopening_while_the_subsystem_is_stopped(running):
    # SDL would open the device, and free the joystick under that handle when the joystick subsystem stops:
    # the next call on the object would read freed memory.
    with VirtualController() as pad:
        c = Controller(pad.device_index)
        controller.quit()
        for reopen in (c.init, lambda: c.__init__(pad.device_index)):
            with pytest.raises(error, match=NOT_RUNNING):
                reopen()
            assert not sdl_open(pad.instance_id)
    controller.init()
    assert not c.get_init()
    with pytest.raises(error, match=CLOSED):
        c.attached()


@pytest.mark.parametrize("name", NEED_OPEN)
def test_open_check_comes_before_the_arguments(pad, name):
    c = Controller(pad.device_index)
    c.quit()
    with pytest.raises(error, match=CLOSED):
        OBJECT_CALLS[name](c)


def test_closed_object_without_errors(pad):
    c = Controller(pad.device_index)
    c.quit()
    assert (c.get_init(), c.quit(), c.set_led((1, 2, 3))) == (False, None, False)
    assert pad.leds == []


@pytest.mark.parametrize("call", [
    lambda c: c.get_axis("0"),
    lambda c: c.get_button(1.0),
    lambda c: c.rumble(0.5, 0.5, 1.5),
    lambda c: c.rumble("0.5", 0.5, 1),
    lambda c: c.set_mapping([("a", "b0")]),
    lambda c: c.get_axis(2**31),
], ids=["axis-str", "button-float", "duration-float", "intensity-str", "mapping-list",
        "axis-overflow"])
def test_arguments_are_parsed_first(pad, call):
    c = Controller(pad.device_index)
    c.quit()
    controller.quit()
    with pytest.raises((TypeError, OverflowError)):
        call(c)


# ---------------------------------------------------------------------------
# Input

@pytest.mark.parametrize("axis, value, expected", [
    (0, -32768, -32768),
    (1, 32767, 32767),
    (2, -1, -1),
    (3, 12345, 12345),
    (4, -32768, 0),  # triggers: SDL maps the full axis range onto 0..32767
    (5, 32767, 32767),
])
def test_get_axis(pad, axis, value, expected):
    c = Controller(pad.device_index)
    pad.set_axis(axis, value)
    assert c.get_axis(axis=axis) == expected


@pytest.mark.parametrize("value", [2**31, -(2**31) - 1, 2**40, 2**63, 2**70, -(2**70)])
def test_out_of_range_axis_by_position_and_keyword(pad, value):
    c = Controller(pad.device_index)
    errors = []
    for call in (lambda: c.get_axis(value), lambda: c.get_axis(axis=value),
                 lambda: c.get_button(value), lambda: c.get_button(button=value)):
        with pytest.raises(OverflowError) as info:
            call()
        errors.append(str(info.value))
    assert len(set(errors)) == 1, errors


@pytest.mark.parametrize("axis", [6, -1, 2**31 - 1])
def test_invalid_axis(pad, axis):
    with pytest.raises(error, match="Invalid axis"):
        Controller(pad.device_index).get_axis(axis)


def test_get_button(pad):
    c = Controller(pad.device_index)
    for button in range(20):
        pad.set_button(button, True)
        assert c.get_button(button=button) is True
    pad.set_button(20, True)  # the touchpad: bound by SDL's automatic mapping on some SDLs only
    assert c.get_button(20) is ("touchpad" in flavours.AUTOMATIC_EXTRA)
    assert c.get_button(21) is False  # SDL_CONTROLLER_BUTTON_MAX, accepted; no such button
    pad.set_button(7, False)
    assert c.get_button(7) is False
    for button in (22, -1):
        with pytest.raises(error, match="Invalid button"):
            c.get_button(button)


@pytest.mark.parametrize("args, kwargs, outcome", [
    ((), {}, TypeError),
    ((0, 1), {}, TypeError),
    ((0,), {"axis": 0}, TypeError),
    ((), {"bogus": 0}, TypeError),
    ((), {"axis": 0, "bogus": 0}, TypeError),
    ((1.0,), {}, TypeError),
    (("0",), {}, TypeError),
    ((True,), {}, 1),
    ((_Index(1),), {}, 1),
    ((), {"axis": _Index(1)}, 1),
])
def test_axis_and_button_arguments_as_the_int_format_takes_them(pad, args, kwargs, outcome):
    # The lone positional int skips the parser; every other call must fare as the "i" format makes it.
    c = Controller(pad.device_index)
    pad.set_axis(1, 1234)
    pad.set_button(1, True)
    button_kwargs = {"button" if k == "axis" else k: v for k, v in kwargs.items()}
    if outcome is TypeError:
        for call in (lambda: c.get_axis(*args, **kwargs), lambda: c.get_button(*args, **button_kwargs)):
            with pytest.raises(TypeError):
                call()
    else:
        assert c.get_axis(*args, **kwargs) == 1234
        assert c.get_button(*args, **button_kwargs) is True
    np = pytest.importorskip("numpy")
    assert c.get_axis(np.int32(1)) == 1234 and c.get_button(button=np.int64(1)) is True


# ---------------------------------------------------------------------------
# Output: what SDL hands to the device

@pytest.mark.parametrize("low, high, strengths", [
    (1.5, -0.2, (65535, 0)),
    (0.5, 0.5, (32767, 32767)),  # truncated, not rounded
    (math.nan, 0.25, (65535, 16383)),
    (-math.inf, math.inf, (0, 65535)),
    (1e-5, 0.99999, (0, 65534)),
    (1, 0, (65535, 0)),
])
def test_rumble_strengths(pad, low, high, strengths):
    c = Controller(pad.device_index)
    assert c.rumble(low, high, 100) is True
    assert pad.rumbles[-1] == strengths


@pytest.mark.parametrize("duration", [0, 1, -1, 2**40 + 5, -(2**70), True, _Index(2**64 + 3)])
def test_rumble_durations(pad, duration, recwarn):
    # Any int, its low 32 bits, without a warning from interpreters that warn for "I".
    c = Controller(pad.device_index)
    assert c.rumble(low_frequency=0.75, high_frequency=0.25, duration=duration) is True
    assert pad.rumbles[-1] == (49151, 16383)
    c.stop_rumble()
    assert [w for w in recwarn if issubclass(w.category, DeprecationWarning)] == []


@pytest.mark.parametrize("duration, message", [
    (1.5, "'float' object cannot be interpreted as an integer"),
    (1.0, "'float' object cannot be interpreted as an integer"),
    ("1", "'str' object cannot be interpreted as an integer"),
    (None, "'NoneType' object cannot be interpreted as an integer"),
])
def test_rumble_duration_must_be_an_int(pad, duration, message):
    c = Controller(pad.device_index)
    with pytest.raises(TypeError) as info:
        c.rumble(0.5, 0.5, duration)
    assert str(info.value) == message
    assert pad.rumbles == []


def test_stop_rumble(pad):
    c = Controller(pad.device_index)
    c.rumble(1.0, 1.0, 0)
    assert c.stop_rumble() is None
    assert pad.rumbles[-1] == (0, 0)


def test_device_without_motors_or_light(running):
    with VirtualController("", rumble=False, led=False) as device:
        c = Controller(device.device_index)
        assert c.rumble(1.0, 1.0, 10) is False
        assert c.stop_rumble() is None
        assert c.set_led((1, 2, 3)) is False
        assert device.rumbles == [] and device.leds == []


@pytest.mark.parametrize("colour, rgb", [
    ("#102030", (16, 32, 48)),
    ((1, 2, 3), (1, 2, 3)),
    ([4, 5, 6, 7], (4, 5, 6)),  # alpha goes nowhere
    ("#0a0b0cff", (10, 11, 12)),
])
def test_set_led(pad, colour, rgb):
    c = Controller(pad.device_index)
    assert c.set_led(colour) is True
    assert pad.leds[-1] == rgb


@pytest.mark.parametrize("colour, raised", [
    ("red", ValueError), ((1, 2), ValueError), ((1, 2, 300), ValueError), (5, TypeError),
])
def test_set_led_passes_on_the_conversion_error(pad, colour, raised):
    with pytest.raises(raised):
        Controller(pad.device_index).set_led(colour)
    assert pad.leds == []


# ---------------------------------------------------------------------------
# Mapping

def test_get_mapping(running):
    with VirtualController("Pad:Blue") as device:
        mapping = Controller(device.device_index).get_mapping()
    # The GUID field has no colon and falls away; the name "Pad:Blue" gives the first item.
    assert list(mapping.items())[0] == ("Pad", "Blue")
    assert (mapping["a"], mapping["leftx"], mapping["platform"]) == ("b0", "a0", "Linux")


def test_mapping_fields_as_sdl_stores_them(pad):
    c = Controller(pad.device_index)
    # A ':' in a value is the value's own, as written.
    assert c.set_mapping({"a": "b:c", "x": "::k"}) >= 0
    assert raw_mapping(pad.device_index).endswith(",,a:b:c,x:::k," + flavours.PLATFORM_ADDED[1:])
    assert list(c.get_mapping().items()) == [("a", "b:c"), ("x", "::k"), ("platform", "Linux")]
    # Fields only another SDL user can store (set_mapping refuses the ',' they need).
    guid = raw_mapping(pad.device_index).split(",", 1)[0]
    assert sdl.lib.SDL_GameControllerAddMapping(f"{guid},,x:1,::k:v,e:,f,a:b:c,d:1,d:2".encode()) >= 0
    got = c.get_mapping()
    assert list(got.items()) == [("x", "1"), ("k", "v"), ("a", "b:c"), ("d", "2"),
                                 ("platform", "Linux")]


def test_set_mapping_keeps_the_dict_order(pad):
    c = Controller(pad.device_index)
    result = c.set_mapping({"b": "b1", "a": "b0"})
    assert type(result) is int and result >= 0
    assert raw_mapping(pad.device_index).endswith(",b:b1,a:b0" + flavours.PLATFORM_ADDED)
    assert list(c.get_mapping()) == ["b", "a", "platform"]


def test_set_mapping_without_a_name(pad):
    c = Controller.__new__(Controller, pad.device_index)
    assert c.name is None
    c.set_mapping({"a": "b7"})
    guid, name, rest = raw_mapping(pad.device_index).split(",", 2)
    assert (len(guid), name, rest) == (32, "", "a:b7" + flavours.PLATFORM_ADDED)


def test_set_mapping_keeps_the_device_name(running):
    # A pad with USB ids: every SDL applies a mapping under its GUID, and names the device from it.
    with VirtualController("Kit USB Pad", vendor_id=0x1234, product_id=0x5678) as device:
        c = Controller(device.device_index)
        assert c.set_mapping({"a": "b9", "b": "b1"}) >= 0
        assert c.get_mapping()["a"] == "b9"  # applied
        assert raw_mapping(device.device_index).split(",")[1] == "Kit USB Pad"
        del c
        fresh = Controller(device.device_index)
        assert fresh.name == "Kit USB Pad" and fresh.get_mapping()["a"] == "b9"


def test_set_mapping_empty_dict_is_sdls_to_refuse(pad):
    c = Controller(pad.device_index)
    before = raw_mapping(pad.device_index)
    with pytest.raises(error):
        c.set_mapping({})  # "GUID,name" alone: SDL wants a binding
    assert raw_mapping(pad.device_index) == before


LONG_MAPPINGS = {
    "piece-fills-511": {"a": "x" * 508},
    "piece-needs-513": {"a": "x" * 509},
    "items-past-511": {f"k{i}": "v" * 30 for i in range(20)},
    "many-doublings": {f"key{i}": f"value{i}" * (i + 1) for i in range(120)},
    "one-huge-piece": {"a": "y" * 100_000, "b": "b1"},
}


@pytest.mark.parametrize("mapping", LONG_MAPPINGS.values(), ids=LONG_MAPPINGS)
def test_set_mapping_grows_its_buffer(pad, mapping):
    c = Controller(pad.device_index)
    assert c.set_mapping(mapping) >= 0
    items = "".join(f",{k}:{v}" for k, v in mapping.items())
    assert raw_mapping(pad.device_index).endswith(items + flavours.PLATFORM_ADDED)
    assert c.get_mapping() == {**mapping, "platform": "Linux"}


class _Str(str):
    pass


class _Dict(dict):
    def items(self):
        return [("z", "b9")]

    def __iter__(self):
        return iter(["z"])


@pytest.mark.parametrize("mapping, raised", [
    ({1: "b0"}, TypeError),
    ({"a": 1}, TypeError),
    ({"a": "b0", "b": None}, TypeError),
    ({b"a": "b0"}, TypeError),
    ({"a": "\udc80"}, UnicodeEncodeError),
    ({"\ud800": "b0"}, UnicodeEncodeError),
    ({"\udc80": "\udc81"}, UnicodeEncodeError),  # the value is not converted with the key's error set
    ({"a": "b0\x00junk"}, ValueError),  # SDL would store the mapping cut at the NUL
    ({"a\x00b": "b0"}, ValueError),
    ({"a": "b0", "b": "\x00"}, ValueError),
])
def test_set_mapping_refuses_bad_items(pad, mapping, raised):
    c = Controller(pad.device_index)
    before = c.get_mapping()
    with pytest.raises(raised) as info:
        c.set_mapping(mapping=mapping)
    if raised is TypeError:
        assert str(info.value) == "Dict items must be strings"
    if raised is ValueError:
        assert str(info.value) == "embedded null character"
    assert c.get_mapping() == before


@pytest.mark.parametrize("mapping", [
    {"b": "b1,a:b7"},  # would bind a as well
    {"b,a": "b1"},  # would bind a in place of b
    {"b": "b1,hint:NOT_SET"},  # SDL would drop the whole mapping, yet the call said "updated"
    {"a": "b0", ",": "b1"},
    {"a": ","},
])
def test_set_mapping_refuses_a_comma(pad, mapping):
    c = Controller(pad.device_index)
    before = raw_mapping(pad.device_index)
    with pytest.raises(ValueError, match="mapping keys and values cannot contain ','"):
        c.set_mapping(mapping)
    assert raw_mapping(pad.device_index) == before


@pytest.mark.parametrize("mapping, message", [
    # A ':' in a key ends it early: SDL would hold a -> x:b0.
    ({"a:x": "b0"}, "mapping keys cannot contain ':'"),
    ({"a": "b0", ":b": "b1"}, "mapping keys cannot contain ':'"),
    ({"x:": "b2"}, "mapping keys cannot contain ':'"),
    # SDL takes the first "hint:" anywhere for the mapping's condition, and drops the whole
    # mapping while that hint is not set, yet answers 0 ("updated").
    ({"a": "hint:X"}, "only the mapping field 'hint' can hold 'hint:'"),
    ({"xhint": "X"}, "only the mapping field 'hint' can hold 'hint:'"),
    ({"a": "b0", "b": "b1xhint:!SDL_X:=1"}, "only the mapping field 'hint' can hold 'hint:'"),
    ({"crc": "hint:X"}, "only the mapping field 'hint' can hold 'hint:'"),
    ({"a": "b0", "hint": "!X", "b": "hint:Y"}, "only the mapping field 'hint' can hold 'hint:'"),
    # SDL takes the first "crc:" after the name for the name's CRC: it cuts the text there, or
    # files the mapping under another GUID.
    ({"a": "b0", "b": "xcrc:1234", "x": "b2"}, "only the mapping field 'crc' can hold 'crc:'"),
    ({"xcrc": "1234"}, "only the mapping field 'crc' can hold 'crc:'"),
    ({"hint": "!SDL_X:=0crc:12"}, "only the mapping field 'crc' can hold 'crc:'"),
])
def test_set_mapping_refuses_what_sdl_would_read_otherwise(pad, mapping, message):
    c = Controller(pad.device_index)
    before = raw_mapping(pad.device_index)
    with pytest.raises(ValueError) as info:
        c.set_mapping(mapping)
    assert str(info.value) == message
    assert raw_mapping(pad.device_index) == before


@pytest.mark.parametrize("mapping", [
    {"a": "b5", "hint": "!SDL_GORLIX_NEVER_SET"},  # the hint field itself: a negated unset hint holds
    {"a": "b5", "hint": "!SDL_GORLIX_NEVER_SET", "b": "b6"},
    {"hinta": "b1", "a": "hint", "b": "Hint:X", "x": "hin:t", "y": "crc"},
    {"a": "b5", "hint": "SDL_GORLIX_NEVER_SET:=1"},  # its default, when unset
])
def test_set_mapping_holds_what_it_writes_near_the_refusals(pad, mapping):
    c = Controller(pad.device_index)
    assert c.set_mapping(mapping) >= 0
    assert c.get_mapping() == {**mapping, "platform": "Linux"}


def stored_with(bindings):
    """The mappings SDL holds, for any GUID, whose bindings start with these."""
    text = "".join(f"{key}:{value}," for key, value in bindings.items())
    return [m for m in database_mappings() if m.split(",", 2)[2].startswith(text)]


@pytest.mark.parametrize("name", ["pad hint:X", "hint:", "hint:!SDL_GORLIX_NEVER_SET", "X hint:hint:Y"])
def test_set_mapping_keeps_hints_out_of_the_name(running, name):
    # Device names come from firmware: SDL read a "hint:" in one as the mapping's condition, and
    # dropped every mapping set for the device while answering 0.
    bindings = {"a": "b5", "b": "b6", "x": "b17"}
    with VirtualController(name) as device:
        c = Controller(device.device_index)
        assert c.set_mapping(bindings) >= 0
        assert [m.split(",")[1] for m in stored_with(bindings)] == ["*"]
        # "*" is SDL's mark for the joystick's own name, which it reports.
        c.quit()
        c.init()
        assert c.name == name
        c.quit()


def test_set_mapping_keeps_commas_out_of_the_name(running):
    # A name SDL takes from the joystick (a mapping named "*") may hold a ',', which would end the
    # name field and make the rest of it a binding.
    bindings = {"a": "b3", "b": "b4", "x": "b15"}
    with VirtualController("pad, v2:b9", game_controller=False, axes=6, buttons=16) as device:
        guid = raw_mapping_guid(device.device_index)
        assert sdl.lib.SDL_GameControllerAddMapping(f"{guid},*,a:b0,b:b1,".encode()) == 1
        c = Controller(device.device_index)
        assert c.name == "pad, v2:b9"
        assert c.set_mapping(bindings) >= 0
        assert [m.split(",")[1] for m in stored_with(bindings)] == ["*"]
        c.quit()


def test_set_mapping_reads_the_dict_itself(pad):
    c = Controller(pad.device_index)
    c.set_mapping(_Dict({_Str("a"): _Str("b3")}))
    assert c.get_mapping() == {"a": "b3", "platform": "Linux"}
    with pytest.raises(TypeError):
        c.set_mapping(types.MappingProxyType({"a": "b0"}))


def test_mapping_database_round_trip(pad):
    """Every mapping of SDL's own database, bindings set and read back on the device."""
    c = Controller(pad.device_index)
    entries = database_mappings()
    assert len(entries) > 100
    # Those with a "crc:" field last: on 2.30 one of them may stay on the pad.
    entries.sort(key=lambda entry: ",crc:" in entry)
    mismatches = []
    for entry in entries:
        bindings = {}
        for field in entry.split(",")[2:]:
            key, _, value = field.partition(":")
            if value:
                bindings[key] = value
        before = c.get_mapping()
        c.set_mapping(bindings)
        bindings.setdefault("platform", "Linux")
        got = c.get_mapping()
        if "crc" in bindings and flavours.CRC_FIELD_UNSETTLED and got in (before, bindings):
            continue
        if "crc" in bindings and flavours.CRC_FIELD_FILTERS:
            bindings = before  # for devices of that name CRC only: the pad keeps its mapping
        if list(got.items()) != list(bindings.items()):
            mismatches.append((entry, got))
    assert mismatches == []


def test_get_mapping_round_trip(pad):
    c = Controller(pad.device_index)
    before = raw_mapping(pad.device_index)
    c.set_mapping(c.get_mapping())
    # The platform field SDL added is now part of the mapping, and comes back as written, after the
    # bindings' closing ",".
    assert raw_mapping(pad.device_index) == before.removesuffix(flavours.PLATFORM_ADDED) + ",platform:Linux,"


@pytest.mark.parametrize("mode", MODES)
def test_set_mapping_out_of_memory_leaves_sdl_untouched(pad, tally, mode):
    c = Controller(pad.device_index)
    before = raw_mapping(pad.device_index)
    mapping = {f"k{i}": "v" * 40 for i in range(100)}  # a 4 kB mapping string

    def untouched():
        assert raw_mapping(pad.device_index) == before

    result, failures = sweep(lambda: c.set_mapping(mapping), tally, mode, check=untouched)
    # At least the one block that the mapping string is written into (the interpreter's own
    # allocations before it vary with its free lists and its allocator).
    assert failures >= 1 and result >= 0
    assert c.get_mapping() == {**mapping, "platform": "Linux"}


@pytest.mark.parametrize("mode", MODES)
def test_get_mapping_out_of_memory(pad, tally, mode):
    c = Controller(pad.device_index)
    # names SDL does not know are made and interned per call; long values are never cached
    c.set_mapping({"a": "b0", "b": "b1", "leftx": "a0", "custom": "b2", "long": "x" * 300})
    expected = c.get_mapping()
    result, failures = sweep(c.get_mapping, tally, mode)
    assert result == expected and failures >= 4
