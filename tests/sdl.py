"""Direct access to the process's SDL2 for tests.

ctypes loads the very library the modules use (a wheel carries its own copy,
which the soname alone would not find): starting and stopping subsystems here
changes what they see. Test modules that declare functions of their own load
it again from PATH, so their declarations stay out of each other's way.
"""

import ctypes

import gorlix

PATH = gorlix.sdl_library()
lib = ctypes.CDLL(PATH)

INIT_VIDEO = 0x20
INIT_JOYSTICK = 0x200
INIT_GAMECONTROLLER = 0x2000

lib.SDL_WasInit.argtypes = [ctypes.c_uint32]
lib.SDL_WasInit.restype = ctypes.c_uint32
lib.SDL_InitSubSystem.argtypes = [ctypes.c_uint32]
lib.SDL_InitSubSystem.restype = ctypes.c_int
lib.SDL_QuitSubSystem.argtypes = [ctypes.c_uint32]
lib.SDL_QuitSubSystem.restype = None
lib.SDL_GetError.argtypes = []
lib.SDL_GetError.restype = ctypes.c_char_p
lib.SDL_SetHint.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
lib.SDL_SetHint.restype = ctypes.c_int
lib.SDL_PumpEvents.argtypes = []
lib.SDL_PumpEvents.restype = None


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
