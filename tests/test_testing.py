"""gorlix.testing: the virtual-controller kit, checked against SDL directly (ctypes)."""

import ctypes
import ctypes.util
import gc
import pathlib

import pytest

import flavours
import sdl
from gorlix import controller
from gorlix.testing import VirtualController

SDL_BOTH = sdl.INIT_GAMECONTROLLER | sdl.INIT_JOYSTICK

_sdl = ctypes.CDLL(sdl.PATH)
_sdl.SDL_NumJoysticks.argtypes = []
_sdl.SDL_NumJoysticks.restype = ctypes.c_int
_sdl.SDL_IsGameController.argtypes = [ctypes.c_int]
_sdl.SDL_IsGameController.restype = ctypes.c_int
_sdl.SDL_JoystickNameForIndex.argtypes = [ctypes.c_int]
_sdl.SDL_JoystickNameForIndex.restype = ctypes.c_char_p
_sdl.SDL_JoystickGetDeviceVendor.argtypes = [ctypes.c_int]
_sdl.SDL_JoystickGetDeviceVendor.restype = ctypes.c_uint16
_sdl.SDL_JoystickGetDeviceProduct.argtypes = [ctypes.c_int]
_sdl.SDL_JoystickGetDeviceProduct.restype = ctypes.c_uint16
_sdl.SDL_JoystickOpen.argtypes = [ctypes.c_int]
_sdl.SDL_JoystickOpen.restype = ctypes.c_void_p
_sdl.SDL_JoystickClose.argtypes = [ctypes.c_void_p]
_sdl.SDL_JoystickClose.restype = None
_sdl.SDL_JoystickNumAxes.argtypes = [ctypes.c_void_p]
_sdl.SDL_JoystickNumAxes.restype = ctypes.c_int
_sdl.SDL_JoystickNumButtons.argtypes = [ctypes.c_void_p]
_sdl.SDL_JoystickNumButtons.restype = ctypes.c_int
_sdl.SDL_JoystickGetAxis.argtypes = [ctypes.c_void_p, ctypes.c_int]
_sdl.SDL_JoystickGetAxis.restype = ctypes.c_int16
_sdl.SDL_JoystickGetButton.argtypes = [ctypes.c_void_p, ctypes.c_int]
_sdl.SDL_JoystickGetButton.restype = ctypes.c_uint8
_sdl.SDL_JoystickNumHats.argtypes = [ctypes.c_void_p]
_sdl.SDL_JoystickNumHats.restype = ctypes.c_int
_sdl.SDL_JoystickGetHat.argtypes = [ctypes.c_void_p, ctypes.c_int]
_sdl.SDL_JoystickGetHat.restype = ctypes.c_uint8
_sdl.SDL_JoystickRumble.argtypes = [ctypes.c_void_p, ctypes.c_uint16, ctypes.c_uint16,
                                    ctypes.c_uint32]
_sdl.SDL_JoystickRumble.restype = ctypes.c_int
_sdl.SDL_JoystickSetLED.argtypes = [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint8,
                                    ctypes.c_uint8]
_sdl.SDL_JoystickSetLED.restype = ctypes.c_int


class _GUID(ctypes.Structure):
    _fields_ = [("data", ctypes.c_uint8 * 16)]


_sdl.SDL_JoystickGetDeviceGUID.argtypes = [ctypes.c_int]
_sdl.SDL_JoystickGetDeviceGUID.restype = _GUID


@pytest.fixture
def clean():
    """SDL's joystick and game-controller subsystems stopped before and after."""
    controller.quit()
    sdl.quit_fully(SDL_BOTH)
    yield
    controller.quit()
    sdl.quit_fully(SDL_BOTH)


@pytest.fixture
def opened(clean):
    """Opens devices through SDL directly; closes them all afterwards.

    It holds a joystick-subsystem reference of its own: were the kit's the last
    one, SDL would free these joysticks when the kit lets go.
    """
    sdl.init_subsystem(sdl.INIT_JOYSTICK)
    handles = []

    def open_device(index):
        handle = _sdl.SDL_JoystickOpen(index)
        assert handle, sdl.get_error()
        handles.append(handle)
        return handle

    yield open_device
    for handle in handles:
        _sdl.SDL_JoystickClose(handle)
    sdl.quit_subsystem(sdl.INIT_JOYSTICK)


# USB ids cover the whole 16 bits: 0 and 0xFFFF are ids real devices and SDL's database carry.
@pytest.mark.parametrize("vendor, product", [(0x1234, 0xABCD), (0, 0), (0xFFFF, 0xFFFF)])
def test_attach_and_detach(clean, vendor, product):
    pad = VirtualController("Kit Pad", vendor_id=vendor, product_id=product)
    assert not pad.attached and pad.instance_id == -1
    with pad as same:
        assert same is pad and pad.attached
        index = pad.device_index
        assert _sdl.SDL_NumJoysticks() == index + 1
        assert _sdl.SDL_IsGameController(index)
        assert _sdl.SDL_JoystickNameForIndex(index) == b"Kit Pad"
        assert (_sdl.SDL_JoystickGetDeviceVendor(index),
                _sdl.SDL_JoystickGetDeviceProduct(index)) == (vendor, product)
        first = pad.instance_id
        assert first >= 0
    assert not pad.attached and pad.instance_id == -1
    with pytest.raises(RuntimeError):
        pad.device_index
    pad.detach()  # again: nothing to do
    with pad:
        assert pad.instance_id != first  # plugged in anew


def test_holds_the_joystick_subsystem(clean):
    with VirtualController() as pad:
        assert sdl.was_init(sdl.INIT_JOYSTICK)
        controller.init()
        controller.quit()  # stops the game-controller subsystem, not the device
        assert pad.attached and sdl.was_init(sdl.INIT_JOYSTICK)
    assert not sdl.was_init(SDL_BOTH)


@pytest.mark.parametrize("game_controller, counts, axes, buttons, hats", [
    (True, {}, 6, 21, 0),
    (False, {}, 2, 2, 0),
    # A pad SDL does not know: a plain joystick of a pad's inputs, with a d-pad as a hat.
    (False, {"axes": 6, "buttons": 16, "hats": 1}, 6, 16, 1),
    (True, {"hats": 2}, 6, 21, 2),
])
def test_inputs(opened, game_controller, counts, axes, buttons, hats):
    with VirtualController("inputs", game_controller=game_controller, **counts) as pad:
        assert bool(_sdl.SDL_IsGameController(pad.device_index)) is game_controller
        handle = opened(pad.device_index)
        assert (_sdl.SDL_JoystickNumAxes(handle), _sdl.SDL_JoystickNumButtons(handle),
                _sdl.SDL_JoystickNumHats(handle)) == (axes, buttons, hats)
        pad.set_axis(axes - 1, -32768)
        pad.set_button(buttons - 1, True)
        assert _sdl.SDL_JoystickGetAxis(handle, axes - 1) == -32768
        assert _sdl.SDL_JoystickGetButton(handle, buttons - 1) == 1
        for position in (1, 3, 12, 0):
            if hats:
                pad.set_hat(hats - 1, position)
                assert _sdl.SDL_JoystickGetHat(handle, hats - 1) == position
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


@pytest.mark.parametrize("counts", [{"axes": -2}, {"buttons": 256}, {"hats": -1}, {"hats": 256}])
def test_input_counts_out_of_range(counts):
    with pytest.raises(ValueError, match=next(iter(counts))):
        VirtualController("counts", game_controller=False, **counts)


def test_records_what_sdl_passes_on(opened):
    with VirtualController() as pad:
        handle = opened(pad.device_index)
        assert _sdl.SDL_JoystickRumble(handle, 1, 2, 0) == 0
        assert _sdl.SDL_JoystickRumble(handle, 1, 2, 0) == 0  # same pair: SDL skips the device
        assert _sdl.SDL_JoystickSetLED(handle, 3, 4, 5) == 0
        assert (pad.rumbles, pad.leds) == ([(1, 2)], [(3, 4, 5)])
        pad.clear_records()
        assert (pad.rumbles, pad.leds) == ([], [])
        for i in range(1, 1101):
            _sdl.SDL_JoystickRumble(handle, i, 0, 0)
        assert pad.rumbles == [(i, 0) for i in range(77, 1101)]  # the most recent 1024


def test_refusing_device(opened):
    with VirtualController(rumble=False, led=False) as pad:
        handle = opened(pad.device_index)
        assert _sdl.SDL_JoystickRumble(handle, 1, 2, 0) < 0
        assert _sdl.SDL_JoystickSetLED(handle, 3, 4, 5) < 0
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


def test_no_new_description_while_attached(clean):
    # SDL keeps pointing at the name it was given while the device is plugged in: a new description
    # then is refused, and leaves the device as SDL knows it; once unplugged, it takes effect.
    pad = VirtualController("Kit Pad", vendor_id=0x1234, product_id=0x5678)
    with pad:
        with pytest.raises(RuntimeError, match="attached"):
            pad._device.__init__("Other Pad", vendor_id=0x4321, product_id=0x8765)
        gc.collect()
        index = pad.device_index
        assert _sdl.SDL_JoystickNameForIndex(index) == b"Kit Pad"
        assert _sdl.SDL_JoystickGetDeviceVendor(index) == 0x1234
        pad.set_axis(0, 77)  # still the kit's own device
    pad._device.__init__("Other Pad", vendor_id=0x4321, product_id=0x8765)
    with pad:
        index = pad.device_index
        assert _sdl.SDL_JoystickNameForIndex(index) == b"Other Pad"
        assert _sdl.SDL_JoystickGetDeviceVendor(index) == 0x4321


def test_default_name_is_sdls(clean):
    with VirtualController(None) as pad:
        assert _sdl.SDL_JoystickNameForIndex(pad.device_index)


def test_dropping_an_attached_kit_unplugs_it(clean):
    VirtualController().attach()
    gc.collect()
    assert not sdl.was_init(sdl.INIT_JOYSTICK)


@pytest.mark.parametrize("restart", [False, True])
def test_survives_sdl_stopping_underneath(clean, restart):
    pad = VirtualController().attach()
    sdl.quit_fully(sdl.INIT_JOYSTICK)  # SDL unplugs the device and frees the kit's joystick
    if restart:
        sdl.init_subsystem(sdl.INIT_JOYSTICK)
    assert not pad.attached and pad.instance_id == -1
    pad.detach()  # touches nothing SDL freed, and leaves others' references alone
    assert bool(sdl.was_init(sdl.INIT_JOYSTICK)) is restart
    with pad:  # and it can be plugged in again
        assert pad.attached


_sdl.SDL_Quit.argtypes = []
_sdl.SDL_Quit.restype = None


def test_a_device_plugged_in_after_sdl_quit_is_not_the_old_one(clean):
    # sdl2-compat numbers instance ids from 0 again after SDL_Quit: the new device may carry the id of
    # one SDL freed, which the kit must not take for it.
    _sdl.SDL_Quit()  # both devices are then the first of their SDL
    old = VirtualController("").attach()
    old_id = old.instance_id
    _sdl.SDL_Quit()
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
        assert _sdl.SDL_JoystickRumble(handle, 7, 8, 0) == 0
        assert _sdl.SDL_JoystickSetLED(handle, 9, 10, 11) == 0
        assert (pad.rumbles, pad.leds) == ([(7, 8)], [(9, 10, 11)])


def test_set_mapping_on_a_named_device(clean):
    # How SDL applies a mapping to a device whose GUID carries its name's CRC
    # differs by SDL: see flavours.NAMED_GUID_MAPPING.
    controller.init()
    with VirtualController("Kit Named Pad") as pad:
        c = controller.Controller(pad.device_index)
        automatic = c.get_mapping()
        guid = _sdl.SDL_JoystickGetDeviceGUID(pad.device_index)
        crc = f"{guid.data[2] | guid.data[3] << 8:04x}"
        assert crc != "0000"
        assert c.set_mapping({"a": "b9"}) >= 0
        expected = {
            "not applied": automatic,
            "crc field": {"a": "b9", "crc": crc, "platform": "Linux"},
        }[flavours.NAMED_GUID_MAPPING]
        assert c.get_mapping() == expected
        c.quit()


_sdl.SDL_SetHint.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_sdl.SDL_SetHint.restype = ctypes.c_int
_sdl.SDL_ResetHints.argtypes = []
_sdl.SDL_ResetHints.restype = None
_sdl.SDL_GameControllerFromInstanceID.argtypes = [ctypes.c_int32]
_sdl.SDL_GameControllerFromInstanceID.restype = ctypes.c_void_p
_sdl.SDL_GameControllerRumble.argtypes = [ctypes.c_void_p, ctypes.c_uint16, ctypes.c_uint16,
                                          ctypes.c_uint32]
_sdl.SDL_GameControllerRumble.restype = ctypes.c_int

OTHER_SDL_USERS = {
    "clears every hint": lambda: _sdl.SDL_ResetHints(),
    "sets the kit's hint to nothing": lambda: _sdl.SDL_SetHint(b"GORLIX_TESTING_VIRTUAL_EPOCH", None),
    "sets the kit's hint to another value": lambda: _sdl.SDL_SetHint(b"GORLIX_TESTING_VIRTUAL_EPOCH",
                                                                     b"0"),
}


@pytest.mark.parametrize("other", OTHER_SDL_USERS)
def test_kit_keeps_its_device_whatever_other_sdl_users_do_to_hints(clean, other):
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
    assert pad.instance_id == -1 and _sdl.SDL_NumJoysticks() == 0


_sdl.SDL_AddEventWatch.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_sdl.SDL_AddEventWatch.restype = None
_sdl.SDL_DelEventWatch.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_sdl.SDL_DelEventWatch.restype = None
EVENT_WATCH = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


def test_no_callback_reaches_a_kit_device_dropped_inside_an_sdl_call(clean):
    # Dropped from an event watcher inside another device's set_axis, the kit lets go at once and
    # unplugs when set_axis is back; SDL still has the device meanwhile, and runs its callbacks.
    controller.init()
    pad = VirtualController("").attach()
    other = [VirtualController("").attach()]
    c = controller.Controller(other[0].device_index)
    rumbled = []

    def watch(_, event):
        if other:
            other.clear()  # the last reference
            rumbled.append(c.rumble(0.5, 0.25, 0))
        return 1

    watcher = EVENT_WATCH(watch)
    _sdl.SDL_AddEventWatch(watcher, None)
    try:
        pad.set_axis(0, 100)
    finally:
        _sdl.SDL_DelEventWatch(watcher, None)
    assert rumbled == [True]
    assert not c.attached()  # unplugged once set_axis was back
    c.quit()
    pad.detach()
