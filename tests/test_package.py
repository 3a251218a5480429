"""The package itself: gorlix.sdl_library(), the way to the SDL the modules use."""

import ctypes
import importlib.metadata
import os
import re
import subprocess
import sys

import gorlix
import pytest

import sdl
from gorlix import controller


def mapped_sdl2_files():
    """The real paths of every SDL 2 library mapped into this process."""
    with open("/proc/self/maps") as f:
        paths = {line.split(maxsplit=5)[-1].strip() for line in f if "/" in line}
    return {os.path.realpath(path) for path in paths
            if re.match(r"libSDL2-2[.-]", os.path.basename(path))}


def test_sdl_library_is_the_one_sdl_in_the_process():
    path = gorlix.sdl_library()
    assert os.path.isabs(path) and os.path.exists(path)
    assert mapped_sdl2_files() == {os.path.realpath(path)}
    # The same state: what the module starts, a ctypes handle on that path sees.
    lib = ctypes.CDLL(path)
    lib.SDL_WasInit.argtypes = [ctypes.c_uint32]
    sdl.quit_fully(sdl.INIT_GAMECONTROLLER | sdl.INIT_JOYSTICK)
    try:
        controller.init()
        assert lib.SDL_WasInit(sdl.INIT_GAMECONTROLLER)
        controller.quit()
        assert not lib.SDL_WasInit(sdl.INIT_GAMECONTROLLER)
    finally:
        sdl.quit_fully(sdl.INIT_GAMECONTROLLER | sdl.INIT_JOYSTICK)
    assert gorlix.sdl_library() is path


def test_sdl_library_loads_what_it_needs():
    """First thing in a fresh interpreter, before any module of the package."""
    code = ("import sys, gorlix; path = gorlix.sdl_library(); "
            "print(path, 'gorlix.joystick' in sys.modules)")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60, check=True)
    assert result.stdout == f"{gorlix.sdl_library()} True\n"


def test_the_checkout_root_does_not_shadow_the_installed_package():
    """From the checkout's root, `python -c` (the current folder first on sys.path) finds the installed
    package with its built modules: the package's source files live under src/, out of the way."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    code = "import gorlix, gorlix.plexaview; print(gorlix.__file__)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60, cwd=root)
    assert (result.returncode, result.stderr, result.stdout) == (0, "", f"{gorlix.__file__}\n")


def test_a_wheel_that_carries_sdl_carries_its_licence():
    """SDL asks for its licence and notice to travel with the library: a repaired wheel grafts SDL into
    gorlix.libs/, and its metadata names SDL's files beside gorlix's own."""
    site = os.path.dirname(os.path.dirname(os.path.abspath(gorlix.__file__)))
    if not os.path.isdir(os.path.join(site, "gorlix.libs")):
        pytest.skip("built from source: the system's SDL, whose licence is the system's to ship")
    metadata = importlib.metadata.metadata("gorlix")
    assert set(metadata.get_all("License-File")) == {"LICENSE", "SDL2/LICENSE.txt", "SDL2/README-SDL.txt"}
    assert metadata["License-Expression"] == "MIT AND Zlib"
    files = {str(f): f for f in importlib.metadata.files("gorlix")}
    notice = files[f"gorlix-{gorlix.__version__}.dist-info/licenses/SDL2/README-SDL.txt"]
    assert "Please distribute this file with the SDL runtime" in notice.read_text()
