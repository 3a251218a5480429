"""gorlix.testing: the virtual-controller kit, checked against SDL directly (ctypes)."""

import ctypes
import ctypes.util
import gc
import itertools
import pathlib
import sys
import threading
import time

import pytest

import flavours
import sdl
from gorlix import controller
from gorlix.testing import VirtualController

@pytest.fixture
def opened(sdl_stopped):
    """Opens devices through SDL directly; closes them all afterwards.

    It holds a joystick-subsystem reference of its own: were the kit's the last
    one, SDL would free these joysticks when the kit lets go.
    """
    sdl.init_subsystem(sdl.INIT_JOYSTICK)
    handles = []

    def open_device(index):
        handle = sdl.lib.SDL_JoystickOpen(index)
        assert handle, sdl.get_error()
        handles.append(handle)
        return handle

    yield open_device
    for handle in handles:
        sdl.lib.SDL_JoystickClose(handle)
    sdl.quit_subsystem(sdl.INIT_JOYSTICK)


# USB ids cover the whole 16 bits: 0 and 0xFFFF are ids real devices and SDL's database carry.
@pytest.mark.parametrize("vendor, product", [(0x1234, 0xABCD), (0, 0), (0xFFFF, 0xFFFF)])
def test_attach_and_detach(sdl_stopped, vendor, product):
    pad = VirtualController("Kit Pad", vendor_id=vendor, product_id=product)
    assert not pad.attached and pad.instance_id == -1
    with pad as same:
        assert same is pad and pad.attached
        index = pad.device_index
        assert sdl.lib.SDL_NumJoysticks() == index + 1
        assert sdl.lib.SDL_IsGameController(index)
        assert sdl.lib.SDL_JoystickNameForIndex(index) == b"Kit Pad"
        assert (sdl.lib.SDL_JoystickGetDeviceVendor(index),
                sdl.lib.SDL_JoystickGetDeviceProduct(index)) == (vendor, product)
        first = pad.instance_id
        assert first >= 0
    assert not pad.attached and pad.instance_id == -1
    with pytest.raises(RuntimeError):
        pad.device_index
    pad.detach()  # again: nothing to do
    with pad:
        assert pad.instance_id != first  # plugged in anew


def test_holds_the_joystick_subsystem(sdl_stopped):
    with VirtualController() as pad:
        assert sdl.was_init(sdl.INIT_JOYSTICK)
        controller.init()
        controller.quit()  # stops the game-controller subsystem, not the device
        assert pad.attached and sdl.was_init(sdl.INIT_JOYSTICK)
    assert not sdl.was_init(sdl.BOTH)


@pytest.mark.parametrize("game_controller, counts, axes, buttons, hats", [
    (True, {}, 6, 21, 0),
    (False, {}, 2, 2, 0),
    # A pad SDL does not know: a plain joystick of a pad's inputs, with a d-pad as a hat.
    (False, {"axes": 6, "buttons": 16, "hats": 1}, 6, 16, 1),
    (True, {"hats": 2}, 6, 21, 2),
])
def test_inputs(opened, game_controller, counts, axes, buttons, hats):
    with VirtualController("inputs", game_controller=game_controller, **counts) as pad:
        assert bool(sdl.lib.SDL_IsGameController(pad.device_index)) is game_controller
        handle = opened(pad.device_index)
        assert (sdl.lib.SDL_JoystickNumAxes(handle), sdl.lib.SDL_JoystickNumButtons(handle),
                sdl.lib.SDL_JoystickNumHats(handle)) == (axes, buttons, hats)
        pad.set_axis(axes - 1, -32768)
        pad.set_button(buttons - 1, True)
        assert sdl.lib.SDL_JoystickGetAxis(handle, axes - 1) == -32768
        assert sdl.lib.SDL_JoystickGetButton(handle, buttons - 1) == 1
        for position in (1, 3, 12, 0):
            if hats:
                pad.set_hat(hats - 1, position)
                assert sdl.lib.SDL_JoystickGetHat(handle, hats - 1) == position
        with pytest.raises(RuntimeError):
            pad.set_axis(axes, 0)
        with pytest.raises(RuntimeError):
            pad.set_button(buttons, True)
        with pytest.raises(RuntimeError):
            pad.set_hat(hats, 1)
        with pytest.raises(OverflowError):
            pad.set_hat(0, 256)
        with pytest.raises(OverflowError):
            pad.set_axis(0, 32768)
    with pytest.raises(RuntimeError, match="not attached"):
        pad.set_axis(0, 0)


@pytest.mark.parametrize("game_controller", [True, False])
def test_a_device_of_no_inputs(opened, game_controller):
    # 0 is a count like any other, not the kind's default.
    with VirtualController("none", game_controller=game_controller, axes=0, buttons=0) as pad:
        handle = opened(pad.device_index)
        assert (sdl.lib.SDL_JoystickNumAxes(handle), sdl.lib.SDL_JoystickNumButtons(handle),
                sdl.lib.SDL_JoystickNumHats(handle)) == (0, 0, 0)
        with pytest.raises(RuntimeError):
            pad.set_axis(0, 0)
        with pytest.raises(RuntimeError):
            pad.set_button(0, True)


@pytest.mark.parametrize("counts", [{"axes": -2}, {"buttons": 256}, {"hats": -1}, {"hats": 256}])
def test_input_counts_out_of_range(counts):
    with pytest.raises(ValueError, match=next(iter(counts))):
        VirtualController("counts", game_controller=False, **counts)


def test_records_what_sdl_passes_on(opened):
    with VirtualController() as pad:
        handle = opened(pad.device_index)
        assert sdl.lib.SDL_JoystickRumble(handle, 1, 2, 0) == 0
        assert sdl.lib.SDL_JoystickRumble(handle, 1, 2, 0) == 0  # same pair: SDL skips the device
        assert sdl.lib.SDL_JoystickSetLED(handle, 3, 4, 5) == 0
        assert (pad.rumbles, pad.leds) == ([(1, 2)], [(3, 4, 5)])
        pad.clear_records()
        assert (pad.rumbles, pad.leds) == ([], [])
        for i in range(1, 1101):
            sdl.lib.SDL_JoystickRumble(handle, i, 0, 0)
        assert pad.rumbles == [(i, 0) for i in range(77, 1101)]  # the most recent 1024


def test_stop_rumble(opened):
    with VirtualController() as pad:
        handle = opened(pad.device_index)
        assert sdl.lib.SDL_JoystickRumble(handle, 7, 8, 60000) == 0
        pad.stop_rumble()
        assert pad.rumbles == [(7, 8), (0, 0)]
        # SDL's own record ended too: the same rumble again reaches the device.
        assert sdl.lib.SDL_JoystickRumble(handle, 7, 8, 60000) == 0
        assert pad.rumbles[-1] == (7, 8)
        pad.stop_rumble()


def test_stop_rumble_without_a_device(sdl_stopped):
    pad = VirtualController()
    pad.stop_rumble()  # never attached: nothing to stop, nothing raised
    pad.attach()
    sdl.quit_fully(sdl.INIT_JOYSTICK)  # SDL frees the kit's joystick behind its back
    pad.stop_rumble()
    pad.detach()
    pad.stop_rumble()
    assert pad.rumbles == []


def test_the_plugins_rumble_stop_with_an_unplug_at_each_line(running):
    # As if another thread ran between two lines of the fixtures' teardown step and unplugged the
    # device, at each line in turn: the check and the stop must be one step, or the stop reaches a
    # joystick SDL has freed.
    import gorlix.pytest_plugin as plugin

    for unplug_at in itertools.count(1):
        pad = VirtualController().attach()
        c = controller.Controller(pad.device_index)
        assert c.rumble(1.0, 1.0, 60000)
        c.quit()  # the motors run on: the kit's open alone holds the joystick now
        lines = 0

        def unplug_at_one_line(frame, event, arg):
            nonlocal lines
            if frame.f_code.co_filename != plugin.__file__:
                return None
            if event == "line":
                lines += 1
                if lines == unplug_at:
                    pad.detach()
            return unplug_at_one_line

        sys.settrace(unplug_at_one_line)
        try:
            plugin._stop_rumbles([pad])
        finally:
            sys.settrace(None)
        # Unplugged before the stop reached the device, or stopped and then unplugged.
        assert pad.rumbles in ([(65535, 65535)], [(65535, 65535), (0, 0)])
        pad.detach()
        if lines < unplug_at:
            break
    assert unplug_at > 2


def test_the_plugins_rumble_stop_beside_plugging_in_another_thread(running):
    # The fixtures' teardown step in one thread while another plugs and unplugs the device. (The
    # teardown in the second thread: SDL 2.26 leaks the error text it keeps for a thread that made
    # a device, and valgrind would report that.)
    from gorlix.pytest_plugin import _stop_rumbles

    pad = VirtualController()
    done = threading.Event()
    stops = 0

    def teardowns():
        nonlocal stops
        while not done.is_set():
            _stop_rumbles([pad])
            stops += 1
            time.sleep(0)  # lets the other thread at SDL's lock now and then

    thread = threading.Thread(target=teardowns)
    thread.start()
    try:
        deadline = time.monotonic() + (5.0 if sdl.under_valgrind() else 1.0)
        while time.monotonic() < deadline or stops == 0:
            with pad:
                pass
    finally:
        done.set()
        thread.join()
    assert not pad.attached


def test_refusing_device(opened):
    with VirtualController(rumble=False, led=False) as pad:
        handle = opened(pad.device_index)
        assert sdl.lib.SDL_JoystickRumble(handle, 1, 2, 0) < 0
        assert sdl.lib.SDL_JoystickSetLED(handle, 3, 4, 5) < 0
        assert (pad.rumbles, pad.leds) == ([], [])


@pytest.mark.parametrize("kwargs, raised", [
    ({"name": b"pad"}, TypeError),
    ({"name": "a\0b"}, ValueError),
    ({"vendor_id": 65536}, ValueError),
    ({"product_id": -1}, ValueError),
])
def test_bad_descriptions(kwargs, raised):
    with pytest.raises(raised):
        VirtualController(**kwargs)


def test_no_new_description_while_attached(sdl_stopped):
    # SDL keeps pointing at the name it was given while the device is plugged in: a new description
    # then is refused, and leaves the device as SDL knows it; once unplugged, it takes effect.
    pad = VirtualController("Kit Pad", vendor_id=0x1234, product_id=0x5678)
    with pad:
        with pytest.raises(RuntimeError, match="attached"):
            pad._device.__init__("Other Pad", vendor_id=0x4321, product_id=0x8765)
        gc.collect()
        index = pad.device_index
        assert sdl.lib.SDL_JoystickNameForIndex(index) == b"Kit Pad"
        assert sdl.lib.SDL_JoystickGetDeviceVendor(index) == 0x1234
        pad.set_axis(0, 77)  # still the kit's own device
    pad._device.__init__("Other Pad", vendor_id=0x4321, product_id=0x8765)
    with pad:
        index = pad.device_index
        assert sdl.lib.SDL_JoystickNameForIndex(index) == b"Other Pad"
        assert sdl.lib.SDL_JoystickGetDeviceVendor(index) == 0x4321


def test_default_name_is_sdls(sdl_stopped):
    with VirtualController(None) as pad:
        assert sdl.lib.SDL_JoystickNameForIndex(pad.device_index)


def test_dropping_an_attached_kit_unplugs_it(sdl_stopped):
    VirtualController().attach()
    gc.collect()
    assert not sdl.was_init(sdl.INIT_JOYSTICK)


@pytest.mark.parametrize("restart", [False, True])
def test_survives_sdl_stopping_underneath(sdl_stopped, restart):
    pad = VirtualController().attach()
    sdl.quit_fully(sdl.INIT_JOYSTICK)  # SDL unplugs the device and frees the kit's joystick
    if restart:
        sdl.init_subsystem(sdl.INIT_JOYSTICK)
    assert not pad.attached and pad.instance_id == -1
    pad.detach()  # touches nothing SDL freed, and leaves others' references alone
    assert bool(sdl.was_init(sdl.INIT_JOYSTICK)) is restart
    with pad:  # and it can be plugged in again
        assert pad.attached


def test_a_device_plugged_in_after_sdl_quit_is_not_the_old_one(sdl_stopped):
    # sdl2-compat numbers instance ids from 0 again after SDL_Quit: the new device may carry the id of
    # one SDL freed, which the kit must not take for it.
    sdl.lib.SDL_Quit()  # both devices are then the first of their SDL
    old = VirtualController("").attach()
    old_id = old.instance_id
    sdl.lib.SDL_Quit()
    with VirtualController("") as new:
        if flavours.COMPAT:
            assert new.instance_id == old_id  # what makes the case
        assert not old.attached and old.instance_id == -1
        with pytest.raises(RuntimeError, match="not attached"):
            old.device_index
        assert new.attached and new.device_index == 0
    old.detach()


def _an_sdl3():
    """A libSDL3 to load beside the process's SDL 2: the one tools/sdl.sh built, else the system's."""
    built = pathlib.Path(__file__).resolve().parent.parent / "build/sdl/compat/lib/libSDL3.so.0"
    return str(built) if built.exists() else ctypes.util.find_library("SDL3")


@pytest.mark.skipif(flavours.COMPAT, reason="sdl2-compat has SDL 3 loaded already")
def test_success_on_classic_sdl_beside_an_sdl3(opened):
    # A classic SDL 2 sharing the process with an SDL 3 loaded for something else is
    # still classic: the device must keep answering 0 for success.
    path = _an_sdl3()
    if path is None:
        pytest.skip("no libSDL3 on this machine (tools/sdl.sh compat builds one)")
    ctypes.CDLL(path)
    assert flavours.sdl3_mapped()
    with VirtualController() as pad:
        handle = opened(pad.device_index)
        assert sdl.lib.SDL_JoystickRumble(handle, 7, 8, 0) == 0
        assert sdl.lib.SDL_JoystickSetLED(handle, 9, 10, 11) == 0
        assert (pad.rumbles, pad.leds) == ([(7, 8)], [(9, 10, 11)])


def test_set_mapping_on_a_named_device(sdl_stopped):
    # How SDL applies a mapping to a device whose GUID carries its name's CRC
    # differs by SDL: see flavours.NAMED_GUID_MAPPING.
    controller.init()
    with VirtualController("Kit Named Pad") as pad:
        c = controller.Controller(pad.device_index)
        automatic = c.get_mapping()
        guid = sdl.lib.SDL_JoystickGetDeviceGUID(pad.device_index)
        crc = f"{guid.data[2] | guid.data[3] << 8:04x}"
        assert crc != "0000"
        assert c.set_mapping({"a": "b9"}) >= 0
        expected = {
            "not applied": automatic,
            "crc field": {"a": "b9", "crc": crc, "platform": "Linux"},
        }[flavours.NAMED_GUID_MAPPING]
        assert c.get_mapping() == expected
        c.quit()


OTHER_SDL_USERS = {
    "clears every hint": lambda: sdl.lib.SDL_ResetHints(),
    "sets the kit's hint to nothing": lambda: sdl.lib.SDL_SetHint(sdl.KIT_HINT, None),
    "sets the kit's hint to another value": lambda: sdl.lib.SDL_SetHint(sdl.KIT_HINT, b"0"),
}


@pytest.mark.parametrize("other", OTHER_SDL_USERS)
def test_kit_keeps_its_device_whatever_other_sdl_users_do_to_hints(sdl_stopped, other):
    if flavours.COMPAT and other != "sets the kit's hint to another value":
        pytest.skip("sdl2-compat reuses instance ids after SDL_Quit: a gone hint is all that tells")
    controller.init()
    pad = VirtualController("").attach()
    c = controller.Controller(pad.device_index)
    instance = pad.instance_id
    OTHER_SDL_USERS[other]()
    assert pad.attached and pad.instance_id == instance
    pad.set_axis(0, 1234)
    assert c.get_axis(0) == 1234
    pad.detach()
    assert not c.attached()
    c.quit()
    assert pad.instance_id == -1 and sdl.lib.SDL_NumJoysticks() == 0


@pytest.mark.parametrize("let_go", ["drop", "detach"])
def test_no_callback_reaches_a_kit_device_let_go_of_inside_an_sdl_call(sdl_stopped, let_go):
    # Dropped or detached from an event watcher inside another device's set_axis, the kit lets go at
    # once and unplugs when set_axis is back; SDL still has the device meanwhile, and runs its callbacks,
    # which reach none of the kit's records.
    controller.init()
    pad = VirtualController("").attach()
    other = [VirtualController("").attach()]
    kept = other[0]
    c = controller.Controller(other[0].device_index)
    rumbled = []
    if let_go == "drop":
        del kept

    def watch(_, event):
        if other:
            if let_go == "drop":
                other.clear()  # the last reference
            else:
                other.pop().detach()
            rumbled.append(c.rumble(0.5, 0.25, 0))
        return 1

    watcher = sdl.EVENT_CALLBACK(watch)
    sdl.lib.SDL_AddEventWatch(watcher, None)
    try:
        pad.set_axis(0, 100)
    finally:
        sdl.lib.SDL_DelEventWatch(watcher, None)
    assert rumbled == [True]
    assert not c.attached()  # unplugged once set_axis was back
    if let_go == "detach":
        assert (kept.rumbles, kept.attached) == ([], False)
    c.quit()
    pad.detach()


def test_an_attach_asked_for_inside_attach_is_refused(sdl_stopped):
    # SDL tells event watchers of the new device inside attach(): an attach from there would plug a
    # second device in for the same object, one the kit would never unplug.
    pad = VirtualController("")
    refused = []

    def watch(_, event):
        if not refused:
            refused.append("attached")  # once: an attach that went through would run this again
            try:
                pad.attach()
            except RuntimeError as exc:
                refused[0] = str(exc)
        return 1

    watcher = sdl.EVENT_CALLBACK(watch)
    sdl.lib.SDL_AddEventWatch(watcher, None)
    try:
        pad.attach()
    finally:
        sdl.lib.SDL_DelEventWatch(watcher, None)
    assert refused == ["virtual device is already attached"]
    assert pad.attached and sdl.lib.SDL_NumJoysticks() == 1
    pad.detach()
    assert not sdl.was_init(sdl.INIT_JOYSTICK)
