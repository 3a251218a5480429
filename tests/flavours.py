"""Which SDL 2 this process runs, and what tests expect where SDLs differ.

The suite runs on three flavours: Debian 12's classic SDL 2.26, the newest
classic SDL 2 (2.32) and sdl2-compat (SDL 2's API over SDL 3, what Debian 13
and other current distributions install as libSDL2). Every expectation that
depends on the flavour is here, with what differs; tests use these names and
never compare versions themselves.
"""

import ctypes

import sdl


def sdl_version():
    """SDL_GetVersion of the library loaded: (major, minor, patch)."""
    v = (ctypes.c_uint8 * 3)()  # SDL_version: three bytes
    sdl.lib.SDL_GetVersion(v)
    return tuple(v)


def mapped_libraries():
    """Paths of the shared objects mapped into this process."""
    with open("/proc/self/maps") as f:
        return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}


def sdl3_mapped():
    return any("/libSDL3.so" in path for path in mapped_libraries())


VERSION = sdl_version()
# sdl2-compat numbers its releases 2.32.50 and up and runs on a libSDL3 it
# loads; both are asked, since an SDL 3 in the process could be one loaded
# beside a classic SDL 2 for something else.
COMPAT = VERSION >= (2, 32, 50) and sdl3_mapped()
FLAVOUR = "compat" if COMPAT else "classic"
DESCRIPTION = f"SDL {'.'.join(map(str, VERSION))} ({'sdl2-compat over SDL 3' if COMPAT else 'classic SDL 2'})"

# SDL_GameControllerMapping appends a platform field to a stored mapping that
# has none: ",platform:Linux" on classic SDL 2, with a trailing "," on
# sdl2-compat (after a mapping that ends in "," itself, without the leading
# one). A mapping that names its platform comes back as written.
PLATFORM_ADDED = ",platform:Linux," if COMPAT else ",platform:Linux"

# The automatic mapping of a 21-button virtual pad: SDL 3 binds its last
# button as the touchpad, classic SDL 2 leaves it out.
AUTOMATIC_EXTRA = {"touchpad": "b20"} if COMPAT else {}

# From 2.28 on (and on SDL 3) a mapping's "crc:" field restricts it to devices
# whose name has that CRC: such a mapping is stored but does not reach a device
# of another name, which keeps the mapping it had. 2.26 ignores the field.
CRC_FIELD_FILTERS = COMPAT or VERSION >= (2, 28, 0)
# The 2.30 series filters so only at times: a mapping with the field may reach a
# device whose name has CRC 0, which then keeps it against later mappings.
CRC_FIELD_UNSETTLED = not COMPAT and (2, 30, 0) <= VERSION < (2, 32, 0)

# A mapping added under the GUID text of a named device, which holds a CRC of
# the name in bytes 2-3: 2.26 stores it but does not apply it to the device
# ("not applied"). Later SDLs apply it and add a "crc:" field for the name
# ("crc field"); classic SDL 2 adds that field without a "," of its own, which
# is why set_mapping ends its bindings with one.
NAMED_GUID_MAPPING = "crc field" if COMPAT or VERSION >= (2, 28, 0) else "not applied"

# A trigger set on a device before a game controller is opened on it: classic
# SDL 2 reads it as 0 until the next joystick update, SDL 3 until the trigger
# itself moves again.
TRIGGER_WAITS_FOR_ITS_OWN_MOVE = COMPAT

# Mouse-emulated touch (hint SDL_MOUSE_TOUCH_EVENTS): classic SDL 2 takes the
# hint set before video starts; SDL 3 then makes no touch device, and needs
# the hint changed while video runs to add its "mouse_input" device.
MOUSE_TOUCH_HINT_AFTER_VIDEO = COMPAT

# The finger of mouse-emulated touch: id 0 on classic SDL 2, 1 (the left
# button's number) on SDL 3.
MOUSE_FINGER_ID = 1 if COMPAT else 0

# What a virtual device's Rumble/SetLED callback returns for success: classic
# SDL 2 wants 0; sdl2-compat hands the result to SDL 3 as a bool, so 0 reads as
# a failure there and success must be nonzero.
CALLBACK_SUCCESS = 1 if COMPAT else 0

# A game controller closed by a stop of the subsystem and opened again gets its old address back
# from the allocator on classic SDL 2 (in most of any 20 restarts); on sdl2-compat only in the first
# few dozen restarts of a process, then no more (measured: 29 of the first 100, then none in 500).
HANDLE_ADDRESS_REUSED = not COMPAT
# SDL_VideoQuit() alone (not SDL_QuitSubSystem) leaves classic SDL 2's video
# flag set with no video device behind it; sdl2-compat clears the flag.
VIDEO_QUIT_KEEPS_FLAG = not COMPAT
