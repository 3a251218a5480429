"""Direct access to the process's SDL2 for tests.

ctypes loads the very library the modules use (a wheel carries its own copy,
which the soname alone would not find): starting and stopping subsystems here
changes what they see. Every function the tests call is declared once, in
FUNCTIONS, on the one handle `lib`.
"""

import ctypes

import pytest

import gorlix

PATH = gorlix.sdl_library()
lib = ctypes.CDLL(PATH)

INIT_VIDEO = 0x20
INIT_JOYSTICK = 0x200
INIT_GAMECONTROLLER = 0x2000
BOTH = INIT_GAMECONTROLLER | INIT_JOYSTICK

# The controller module's own refusals.
NOT_RUNNING = "Controller system not initialized"
CLOSED = "Controller is not initialized"

# The kit marks SDL's hints with this one, and sets it again where it finds it gone.
KIT_HINT = b"GORLIX_TESTING_VIRTUAL_EPOCH"


class GUID(ctypes.Structure):
    """SDL_JoystickGUID, passed and returned by value."""

    _fields_ = [("data", ctypes.c_uint8 * 16)]


# A virtual joystick's callbacks; a field left unset is null, which SDL skips.
UPDATE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
RUMBLE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint16, ctypes.c_uint16)
SET_LED = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint8,
                           ctypes.c_uint8)

EVENT_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
HINT_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                                 ctypes.c_char_p)


class VirtualDesc(ctypes.Structure):
    """SDL_VirtualJoystickDesc (version 1)."""

    _fields_ = [("version", ctypes.c_uint16), ("type", ctypes.c_uint16), ("naxes", ctypes.c_uint16),
                ("nbuttons", ctypes.c_uint16), ("nhats", ctypes.c_uint16),
                ("vendor_id", ctypes.c_uint16), ("product_id", ctypes.c_uint16),
                ("padding", ctypes.c_uint16), ("button_mask", ctypes.c_uint32),
                ("axis_mask", ctypes.c_uint32), ("name", ctypes.c_char_p),
                ("userdata", ctypes.c_void_p), ("Update", UPDATE), ("SetPlayerIndex", ctypes.c_void_p),
                ("Rumble", RUMBLE), ("RumbleTriggers", ctypes.c_void_p), ("SetLED", SET_LED),
                ("SendEffect", ctypes.c_void_p)]


c_int, c_int16, c_int32, c_int64 = ctypes.c_int, ctypes.c_int16, ctypes.c_int32, ctypes.c_int64
c_uint8, c_uint16, c_uint32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32
c_char_p, c_void_p = ctypes.c_char_p, ctypes.c_void_p

# name: (argtypes, restype). Strings SDL allocates come back as c_void_p, so that they can be freed.
FUNCTIONS = {
    # Subsystems, errors, hints, events
    "SDL_WasInit": ([c_uint32], c_uint32),
    "SDL_InitSubSystem": ([c_uint32], c_int),
    "SDL_QuitSubSystem": ([c_uint32], None),
    "SDL_Quit": ([], None),
    "SDL_VideoQuit": ([], None),
    "SDL_GetError": ([], c_char_p),
    "SDL_ClearError": ([], None),
    "SDL_GetVersion": ([c_void_p], None),  # SDL_version: three bytes
    "SDL_GetPlatform": ([], c_char_p),
    "SDL_GetNumAllocations": ([], c_int),
    "SDL_free": ([c_void_p], None),
    "SDL_SetHint": ([c_char_p, c_char_p], c_int),
    "SDL_GetHint": ([c_char_p], c_char_p),
    "SDL_ResetHints": ([], None),
    "SDL_AddHintCallback": ([c_char_p, HINT_CALLBACK, c_void_p], None),
    "SDL_DelHintCallback": ([c_char_p, HINT_CALLBACK, c_void_p], None),
    "SDL_PumpEvents": ([], None),
    "SDL_FlushEvent": ([c_uint32], None),
    "SDL_FlushEvents": ([c_uint32, c_uint32], None),
    "SDL_AddEventWatch": ([EVENT_CALLBACK, c_void_p], None),
    "SDL_DelEventWatch": ([EVENT_CALLBACK, c_void_p], None),
    "SDL_SetEventFilter": ([EVENT_CALLBACK, c_void_p], None),
    # Joysticks
    "SDL_LockJoysticks": ([], None),
    "SDL_UnlockJoysticks": ([], None),
    "SDL_NumJoysticks": ([], c_int),
    "SDL_IsGameController": ([c_int], c_int),
    "SDL_JoystickNameForIndex": ([c_int], c_char_p),
    "SDL_JoystickGetDeviceVendor": ([c_int], c_uint16),
    "SDL_JoystickGetDeviceProduct": ([c_int], c_uint16),
    "SDL_JoystickGetDeviceGUID": ([c_int], GUID),
    "SDL_JoystickGetDeviceInstanceID": ([c_int], c_int32),
    "SDL_JoystickGetGUIDString": ([GUID, c_char_p, c_int], None),
    "SDL_JoystickGetGUIDFromString": ([c_char_p], GUID),
    "SDL_JoystickOpen": ([c_int], c_void_p),
    "SDL_JoystickClose": ([c_void_p], None),
    "SDL_JoystickFromInstanceID": ([c_int32], c_void_p),
    "SDL_JoystickInstanceID": ([c_void_p], c_int32),
    "SDL_JoystickNumAxes": ([c_void_p], c_int),
    "SDL_JoystickNumButtons": ([c_void_p], c_int),
    "SDL_JoystickNumHats": ([c_void_p], c_int),
    "SDL_JoystickGetAxis": ([c_void_p, c_int], c_int16),
    "SDL_JoystickGetButton": ([c_void_p, c_int], c_uint8),
    "SDL_JoystickGetHat": ([c_void_p, c_int], c_uint8),
    "SDL_JoystickRumble": ([c_void_p, c_uint16, c_uint16, c_uint32], c_int),
    "SDL_JoystickSetLED": ([c_void_p, c_uint8, c_uint8, c_uint8], c_int),
    "SDL_JoystickUpdate": ([], None),
    # Virtual joysticks
    "SDL_JoystickAttachVirtualEx": ([ctypes.POINTER(VirtualDesc)], c_int),
    "SDL_JoystickDetachVirtual": ([c_int], c_int),
    "SDL_JoystickSetVirtualAxis": ([c_void_p, c_int, c_int16], c_int),
    "SDL_JoystickSetVirtualButton": ([c_void_p, c_int, c_uint8], c_int),
    "SDL_JoystickSetVirtualHat": ([c_void_p, c_int, c_uint8], c_int),
    # Game controllers and the mapping database
    "SDL_GameControllerFromInstanceID": ([c_int32], c_void_p),
    "SDL_GameControllerEventState": ([c_int], c_int),
    "SDL_GameControllerUpdate": ([], None),
    "SDL_GameControllerRumble": ([c_void_p, c_uint16, c_uint16, c_uint32], c_int),
    "SDL_GameControllerAddMapping": ([c_char_p], c_int),
    "SDL_GameControllerMapping": ([c_void_p], c_void_p),
    "SDL_GameControllerMappingForGUID": ([GUID], c_void_p),
    "SDL_GameControllerMappingForIndex": ([c_int], c_void_p),
    "SDL_GameControllerNumMappings": ([], c_int),
    # Touch and video
    "SDL_GetNumTouchDevices": ([], c_int),
    "SDL_GetTouchDevice": ([c_int], c_int64),
    "SDL_GetNumTouchFingers": ([c_int64], c_int),
    "SDL_CreateWindow": ([c_char_p, c_int, c_int, c_int, c_int, c_uint32], c_void_p),
    "SDL_DestroyWindow": ([c_void_p], None),
    "SDL_GetMouseFocus": ([], c_void_p),
}

for _name, (_argtypes, _restype) in FUNCTIONS.items():
    _function = getattr(lib, _name)
    _function.argtypes = _argtypes
    _function.restype = _restype


def was_init(flags: int) -> int:
    return lib.SDL_WasInit(flags)


def init_subsystem(flags: int) -> None:
    if lib.SDL_InitSubSystem(flags) != 0:
        raise RuntimeError(f"SDL_InitSubSystem({flags:#x}): {get_error()}")


def quit_subsystem(flags: int) -> None:
    lib.SDL_QuitSubSystem(flags)


def quit_fully(flags: int) -> None:
    """Stop subsystems however many times they were started."""
    for _ in range(64):
        if not lib.SDL_WasInit(flags):
            return
        lib.SDL_QuitSubSystem(flags)
    raise RuntimeError(f"SDL subsystems {flags:#x} would not stop")


def get_error() -> str:
    return (lib.SDL_GetError() or b"").decode("utf-8", "replace")


def set_hint(name: str, value: str) -> None:
    lib.SDL_SetHint(name.encode(), value.encode())


def pump_events() -> None:
    lib.SDL_PumpEvents()


def take_string(pointer):
    """An SDL-allocated string as str (None for null), freed."""
    if not pointer:
        return None
    try:
        return ctypes.string_at(pointer).decode()
    finally:
        lib.SDL_free(pointer)


def sdl_open(instance_id):
    """Whether SDL still has the game controller open (any open not yet closed)."""
    return bool(lib.SDL_GameControllerFromInstanceID(instance_id))


def under_valgrind():
    with open("/proc/self/maps") as maps:
        return "vgpreload" in maps.read()


# A joystick stop under open controllers leaves them in SDL's own list with their joysticks freed; SDL reads
# those when its game-controller subsystem stops. Ours to survive, SDL's to report under valgrind.
SDL_READS_FREED_JOYSTICKS = pytest.mark.skipif(
    under_valgrind(), reason="SDL itself reads the joysticks a joystick stop freed")


def stop_everything():
    """The controller module's handles closed, then SDL's joystick and game-controller subsystems stopped."""
    from gorlix import controller

    # Close every handle before SDL frees the devices underneath them.
    controller.quit()
    quit_fully(BOTH)


class RawDevice:
    """An SDL virtual joystick made here rather than by the kit, for what the kit
    does not make: a name of any bytes, hats. Holds a joystick-subsystem reference
    and an open of its own while plugged in."""

    def __init__(self, name, *, game_controller=False, axes=2, buttons=2, hats=0):
        if game_controller:
            axes, buttons = 6, 21
        self.name = name
        self.desc = VirtualDesc(version=1, type=1 if game_controller else 0, naxes=axes,
                             nbuttons=buttons, nhats=hats, name=name)
        self.handle = None

    def __enter__(self):
        init_subsystem(INIT_JOYSTICK)
        index = lib.SDL_JoystickAttachVirtualEx(ctypes.byref(self.desc))
        assert index >= 0, get_error()
        self.handle = lib.SDL_JoystickOpen(index)
        assert self.handle, get_error()
        self.instance_id = lib.SDL_JoystickInstanceID(self.handle)
        return self

    def __exit__(self, *exc_info):
        index = self.index
        lib.SDL_JoystickClose(self.handle)
        lib.SDL_JoystickDetachVirtual(index)
        quit_subsystem(INIT_JOYSTICK)

    @property
    def index(self):
        return next(i for i in range(lib.SDL_NumJoysticks())
                    if lib.SDL_JoystickGetDeviceInstanceID(i) == self.instance_id)

    def set(self, axes=(), buttons=(), hats=()):
        """Inputs as (number, value) pairs, then a joystick update."""
        for number, value in axes:
            assert lib.SDL_JoystickSetVirtualAxis(self.handle, number, value) == 0
        for number, value in buttons:
            assert lib.SDL_JoystickSetVirtualButton(self.handle, number, value) == 0
        for number, value in hats:
            assert lib.SDL_JoystickSetVirtualHat(self.handle, number, value) == 0
        lib.SDL_JoystickUpdate()
