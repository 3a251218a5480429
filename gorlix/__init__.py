"""gorlix: native modules for games and multimedia.

Submodules are imported on demand (``import gorlix.controller``); importing the
package itself loads none of them, so a module that cannot load leaves the
others usable.

One SDL per process: ``gorlix.controller``, ``gorlix.touch`` and
``gorlix.testing`` act on SDL's global state, so everything that starts SDL
subsystems, opens windows or pumps events for them must use the same copy of
the library. A wheel from PyPI carries its own SDL, which other code in the
process does not find by name: load the copy the package uses with
``ctypes.CDLL(gorlix.sdl_library())``, or build gorlix from source against the
system SDL that the rest of the program uses.
"""

import ctypes
import os

__version__ = "0.1.0"

__all__ = ["__version__", "sdl_library"]


class _DlInfo(ctypes.Structure):
    dli_fname: bytes | None
    dli_fbase: int | None
    dli_sname: bytes | None
    dli_saddr: int | None
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


_sdl_path: str | None = None


def sdl_library() -> str:
    """The path of the SDL 2 library that gorlix's modules use in this process.

    It is the system's ``libSDL2-2.0.so.0`` for a build from source, and the
    copy in ``gorlix.libs/`` for a wheel that carries its own SDL.
    ``ctypes.CDLL(gorlix.sdl_library())`` reaches that very copy, and with it the
    subsystems, devices and windows the modules see. Loads ``gorlix.joystick``.
    """
    global _sdl_path
    if _sdl_path is not None:
        return _sdl_path
    from gorlix import joystick

    # A symbol looked up through the module's own handle comes from the
    # libraries the module was linked with, whatever their file names.
    address = ctypes.cast(ctypes.CDLL(joystick.__file__).SDL_WasInit, ctypes.c_void_p).value
    info = _DlInfo()
    if not _dladdr(ctypes.c_void_p(address), ctypes.byref(info)) or not info.dli_fname:
        raise OSError("cannot tell which file SDL was loaded from")
    _sdl_path = os.path.normpath(os.fsdecode(info.dli_fname))
    return _sdl_path


def _find_dladdr() -> "ctypes._NamedFuncPointer":
    # dladdr moved from libdl into libc with glibc 2.34.
    for name in (None, "libdl.so.2"):
        try:
            function = ctypes.CDLL(name).dladdr
        except (OSError, AttributeError):
            continue
        function.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
        function.restype = ctypes.c_int
        return function
    raise OSError("dladdr is not available")


_dladdr = _find_dladdr()
