"""The package itself: gorlix.sdl_library(), the way to the SDL the modules use."""

import ctypes
import importlib.metadata
import os
import pathlib
import re
import shutil
import subprocess
import sys

import gorlix
import pytest

import sdl
from gorlix import controller


def tools_env(**extra):
    """The environment for the system's tools (the compiler, patchelf): without the sanitizer runtime that
    a sanitized test run preloads, whose reports of the tools' own leaks are not ours."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.endswith("SAN_OPTIONS")}
    return {**env, **extra}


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


def test_a_missing_sdl_says_what_to_install(tmp_path):
    """A copy of the package whose controller module needs an SDL the loader cannot find, as on a machine
    without SDL's runtime: the import names what to install, and the modules without SDL still load."""
    patchelf = shutil.which("patchelf", path=os.path.dirname(sys.executable)) or shutil.which("patchelf")
    if patchelf is None:
        pytest.skip("needs patchelf (the test dependency group)")
    package = os.path.dirname(os.path.abspath(gorlix.__file__))
    copy = tmp_path / "gorlix"
    shutil.copytree(package, copy)
    libs = os.path.join(os.path.dirname(package), "gorlix.libs")
    if os.path.isdir(libs):
        shutil.copytree(libs, tmp_path / "gorlix.libs")
    (module,) = copy.glob("controller.*.so")
    needed = subprocess.run([patchelf, "--print-needed", module], capture_output=True, text=True,
                            check=True, env=tools_env()).stdout.split()
    (sdl_name,) = [name for name in needed if name.startswith("libSDL2")]
    subprocess.run([patchelf, "--replace-needed", sdl_name, "libSDL2-absent.so.0", module], check=True,
                   env=tools_env())
    code = ("import gorlix.plexaview\n"
            "try:\n    import gorlix.controller\nexcept ImportError as e:\n    print(e.name); print(e)\n")
    result = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=60,
                            cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    name, message = result.stdout.splitlines()
    assert name == "gorlix.controller"
    assert message.startswith("gorlix.controller needs SDL 2's runtime library")
    assert "libSDL2-absent.so.0" in message and "apt-get install libsdl2-2.0-0" in message
    assert "wheel" in message


def test_a_build_without_sdl_says_what_to_install(tmp_path):
    """Configuring the build where neither CMake nor pkg-config knows SDL 2 ends with what to install."""
    cmake = shutil.which("cmake", path=os.path.dirname(sys.executable))
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if cmake is None or not os.path.exists(os.path.join(root, "CMakeLists.txt")):
        pytest.skip("needs CMake (the build dependency group) and the sources")
    result = subprocess.run(
        [cmake, "-S", root, "-B", str(tmp_path), "-G", "Ninja", f"-DPython_EXECUTABLE={sys.executable}",
         "-DCMAKE_DISABLE_FIND_PACKAGE_SDL2=ON"],
        capture_output=True, text=True, timeout=120,
        env=tools_env(PKG_CONFIG_LIBDIR=str(tmp_path), PKG_CONFIG_PATH=str(tmp_path),
                      PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"]))
    assert result.returncode != 0
    message = " ".join(result.stderr.split())
    assert "SDL 2, whose development files were not found" in message
    assert "sudo apt-get install libsdl2-dev pkg-config" in message and "gorlix wheel" in message


def test_the_suite_without_the_package_says_what_to_run():
    """pytest run by an interpreter that has pytest but not gorlix: one line, no internal error."""
    root = pathlib.Path(__file__).resolve().parent.parent
    code = ("import sys, pytest\n"
            "sys.modules['gorlix'] = None  # as if it were not installed\n"
            "sys.exit(pytest.main(['-p', 'no:cacheprovider', '--co', '-q', 'tests/test_package.py']))\n")
    result = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120,
                            cwd=root, env={**os.environ, "PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"})
    assert result.returncode == 4, result.stdout + result.stderr
    assert "INTERNALERROR" not in result.stdout + result.stderr
    assert result.stderr.startswith(f"ERROR: gorlix is not installed with its built modules for {sys.executable}")
    assert f"`{sys.executable} -m pip install .`" in result.stderr
