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

__version__ = "0.1.0"

__all__ = ["__version__", "sdl_library"]

_sdl_path: str | None = None


def sdl_library() -> str:
    """The path of the SDL 2 library that gorlix's modules use in this process.

    It is the system's ``libSDL2-2.0.so.0`` for a build from source, and the
    copy in ``gorlix.libs/`` for a wheel that carries its own SDL.
    ``ctypes.CDLL(gorlix.sdl_library())`` reaches that very copy, and with it the
    subsystems, devices and windows the modules see. Loads ``gorlix.joystick``.
    """
    global _sdl_path
    if _sdl_path is None:
        # ctypes is loaded only here: a program that embeds Python and imports
        # gorlix should not pay for it (nor meet 3.12.1's ctypes re-import crash).
        from gorlix import _sdlpath

        _sdl_path = _sdlpath.find()
    return _sdl_path
