"""gorlix: native modules for games and multimedia.

Submodules are imported on demand (``import gorlix.controller``); importing the
package itself loads none of them, so a module that cannot load leaves the
others usable.

One SDL per process: ``gorlix.controller``, ``gorlix.touch`` and
``gorlix.testing`` act on SDL's global state, so everything that starts SDL
subsystems, opens windows or pumps events for them must use the same copy of
the library. A wheel loads the SDL of PyPI's pysdl2-dll, which PySDL2 loads
too; other code reaches the copy the package uses with
``ctypes.CDLL(gorlix.sdl_library())``. A build from source links the system
SDL that the rest of the program finds by name.
"""

import importlib.machinery
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    import types
    from collections.abc import Sequence

__version__ = "0.1.0"

__all__ = ["__version__", "sdl_library"]

# The modules linked with SDL. When the loader cannot find SDL's runtime library for one of them (a build from
# source on a machine without it), the import says what to install instead of the loader's bare message.
_SDL_MODULES = frozenset({"gorlix.controller", "gorlix.touch", "gorlix.joystick", "gorlix._virtual"})
_NO_SDL_HINT = (
    "{name} needs SDL 2's runtime library, which the system's loader did not find ({error}). "
    "Install it (Debian, Ubuntu: sudo apt-get install libsdl2-2.0-0; Fedora: sudo dnf install SDL2; "
    "Arch: sudo pacman -S sdl2), or install a gorlix wheel, which brings its SDL with it."
)
# A wheel loads SDL from PyPI's pysdl2-dll, which it requires, by the library's path and from nowhere else: an
# install without it (pip --no-deps) or with a release outside the range (forced in) has no SDL for it.
_NO_SDL_WHEEL_HINT = (
    "{name} loads SDL 2 from PyPI's pysdl2-dll, whose library the loader did not find ({error}); {installed}. "
    "Install a release this gorlix wheel runs with: pip install '{requirement}'"
)


def _installed_sdl2dll() -> str:
    import importlib.metadata

    try:
        return f"pysdl2-dll {importlib.metadata.version('pysdl2-dll')} is installed"
    except importlib.metadata.PackageNotFoundError:
        return "pysdl2-dll is not installed"


def _wheel_sdl_requirement() -> str | None:
    import importlib.metadata

    try:
        requires = importlib.metadata.requires("gorlix") or []
    except importlib.metadata.PackageNotFoundError:
        return None
    return next((r.replace(" ", "") for r in requires if r.startswith("pysdl2-dll")), None)


class _SDLModuleLoader(importlib.machinery.ExtensionFileLoader):
    def create_module(self, spec: importlib.machinery.ModuleSpec) -> "types.ModuleType":
        try:
            return super().create_module(spec)
        except ImportError as exc:
            if "libSDL2" not in str(exc):
                raise
            requirement = _wheel_sdl_requirement()
            hint = (_NO_SDL_WHEEL_HINT.format(name=spec.name, error=exc, requirement=requirement,
                                              installed=_installed_sdl2dll()) if requirement
                    else _NO_SDL_HINT.format(name=spec.name, error=exc))
            raise ImportError(hint, name=spec.name, path=exc.path) from exc


class _SDLModuleFinder:
    """Finds the SDL-linked modules as the import system would, with the loader above."""

    @staticmethod
    def find_spec(name: str, path: "Sequence[str] | None" = None,
                  target: "types.ModuleType | None" = None) -> importlib.machinery.ModuleSpec | None:
        if name not in _SDL_MODULES:
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        if spec is not None and type(spec.loader) is importlib.machinery.ExtensionFileLoader:
            spec.loader = _SDLModuleLoader(name, spec.loader.path)
        return spec


if not any(isinstance(finder, type) and finder.__name__ == "_SDLModuleFinder" for finder in sys.meta_path):
    sys.meta_path.insert(0, _SDLModuleFinder)

_sdl_path: str | None = None


def sdl_library() -> str:
    """The path of the SDL 2 library that gorlix's modules use in this process.

    It is the system's ``libSDL2-2.0.so.0`` for a build from source, and
    pysdl2-dll's ``sdl2dll/dll/libSDL2-2.0.so`` for a wheel.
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
