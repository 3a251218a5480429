"""Which file the SDL of gorlix's modules was loaded from (see gorlix.sdl_library).

Kept out of the package's own import: ctypes is loaded only when asked for.
"""

import ctypes
import os


class _DlInfo(ctypes.Structure):
    dli_fname: bytes | None
    dli_fbase: int | None
    dli_sname: bytes | None
    dli_saddr: int | None
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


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


def find() -> str:
    from gorlix import joystick

    # A symbol looked up through the module's own handle comes from the
    # libraries the module was linked with, whatever their file names.
    address = ctypes.cast(ctypes.CDLL(joystick.__file__).SDL_WasInit, ctypes.c_void_p).value
    info = _DlInfo()
    if not _dladdr(ctypes.c_void_p(address), ctypes.byref(info)) or not info.dli_fname:
        raise OSError("cannot tell which file SDL was loaded from")
    return os.path.abspath(os.fsdecode(info.dli_fname))
