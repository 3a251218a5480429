"""The process's SDL2 through ctypes: the references the modules are measured against, written the way a
pure-Python user would, and the few calls the benchmarks need to set SDL up.

The modules link libSDL2-2.0.so.0 dynamically, so this is the very library, and the very state, they use.
"""

import ctypes

lib = ctypes.CDLL("libSDL2-2.0.so.0")

INIT_VIDEO = 0x20
INIT_JOYSTICK = 0x200
INIT_GAMECONTROLLER = 0x2000
WINDOW_SHOWN = 0x4


class Version(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint8), ("minor", ctypes.c_uint8), ("patch", ctypes.c_uint8)]


class Finger(ctypes.Structure):
    _fields_ = [("id", ctypes.c_int64), ("x", ctypes.c_float), ("y", ctypes.c_float),
                ("pressure", ctypes.c_float)]


def _declare(name, restype, *argtypes):
    function = getattr(lib, name)
    function.argtypes = list(argtypes)
    function.restype = restype
    return function


GetVersion = _declare("SDL_GetVersion", None, ctypes.POINTER(Version))
WasInit = _declare("SDL_WasInit", ctypes.c_uint32, ctypes.c_uint32)
InitSubSystem = _declare("SDL_InitSubSystem", ctypes.c_int, ctypes.c_uint32)
QuitSubSystem = _declare("SDL_QuitSubSystem", None, ctypes.c_uint32)
GetError = _declare("SDL_GetError", ctypes.c_char_p)
SetHint = _declare("SDL_SetHint", ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p)
GetHint = _declare("SDL_GetHint", ctypes.c_char_p, ctypes.c_char_p)
PumpEvents = _declare("SDL_PumpEvents", None)
FlushEvents = _declare("SDL_FlushEvents", None, ctypes.c_uint32, ctypes.c_uint32)
free = _declare("SDL_free", None, ctypes.c_void_p)

GameControllerOpen = _declare("SDL_GameControllerOpen", ctypes.c_void_p, ctypes.c_int)
GameControllerClose = _declare("SDL_GameControllerClose", None, ctypes.c_void_p)
GameControllerGetAxis = _declare("SDL_GameControllerGetAxis", ctypes.c_int16, ctypes.c_void_p, ctypes.c_int)
GameControllerGetButton = _declare("SDL_GameControllerGetButton", ctypes.c_uint8, ctypes.c_void_p,
                                   ctypes.c_int)
GameControllerRumble = _declare("SDL_GameControllerRumble", ctypes.c_int, ctypes.c_void_p, ctypes.c_uint16,
                                ctypes.c_uint16, ctypes.c_uint32)
# c_void_p, not c_char_p: the string is SDL's to free, so the pointer must survive the call.
GameControllerMapping = _declare("SDL_GameControllerMapping", ctypes.c_void_p, ctypes.c_void_p)

GetNumTouchFingers = _declare("SDL_GetNumTouchFingers", ctypes.c_int, ctypes.c_int64)
GetTouchFinger = _declare("SDL_GetTouchFinger", ctypes.POINTER(Finger), ctypes.c_int64, ctypes.c_int)
CreateWindow = _declare("SDL_CreateWindow", ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                        ctypes.c_int, ctypes.c_int, ctypes.c_uint32)
DestroyWindow = _declare("SDL_DestroyWindow", None, ctypes.c_void_p)
GetMouseFocus = _declare("SDL_GetMouseFocus", ctypes.c_void_p)


def version():
    v = Version()
    GetVersion(ctypes.byref(v))
    return f"{v.major}.{v.minor}.{v.patch}"


def error():
    return (GetError() or b"").decode("utf-8", "replace")


def quit_fully(flags):
    """Stops subsystems however many times they were started."""
    for _ in range(64):
        if not WasInit(flags):
            return
        QuitSubSystem(flags)
    raise RuntimeError(f"SDL subsystems {flags:#x} would not stop")


def flush_events():
    FlushEvents(0, 0xFFFFFFFF)
