"""The package itself: gorlix.sdl_library(), the way to the SDL the modules use, one SDL beside PySDL2, and
the README's commands as printed."""

import ctypes
import importlib.metadata
import importlib.util
import inspect
import json
import os
import pathlib
import pydoc
import re
import shlex
import shutil
import subprocess
import sys
import tomllib
import zipfile

import gorlix
import pytest

import sdl
from gorlix import controller
from terminal import PROMPT, assert_clean_shell, axis_line, clear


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


# The package's public modules: the native ones (whose type names have no module part, so that pydoc, without
# __all__, takes their types for builtins and leaves them out) and the Python ones.
NATIVE_MODULES = ["gorlix.plexaview", "gorlix.controller", "gorlix.touch", "gorlix.base", "gorlix.color",
                  "gorlix.joystick"]
PYTHON_MODULES = ["gorlix", "gorlix.testing", "gorlix.pytest_plugin"]


@pytest.mark.parametrize("name", NATIVE_MODULES + PYTHON_MODULES)
def test_help_lists_every_public_name(name):
    """__all__ holds every public name of the module, and help() (pydoc) lists each one."""
    module = importlib.import_module(name)
    exported = module.__all__
    assert len(set(exported)) == len(exported) and all(hasattr(module, n) for n in exported)
    if name in NATIVE_MODULES:
        # Everything a native module holds without an underscore is its own.
        assert sorted(exported) == sorted(n for n in vars(module) if not n.startswith("_"))
    else:
        # A Python module also holds what it imports: its own classes and functions must be exported.
        own = {n for n, obj in vars(module).items() if not n.startswith("_")
               and (inspect.isclass(obj) or inspect.isfunction(obj)) and obj.__module__ == name}
        assert own <= set(exported)
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    for n in exported:
        if n == "__version__":
            assert re.search(rf"^VERSION\n +{re.escape(module.__version__)}$", text, re.M), text
        else:
            assert re.search(rf"^ +(class )?{re.escape(n)}\b", text, re.M), f"help({name}) lacks {n}:\n{text}"


def wheel_sdl_requirement():
    """The pysdl2-dll release an installed wheel loads SDL from; None for a build from source."""
    return next((r for r in importlib.metadata.requires("gorlix") or [] if r.startswith("pysdl2-dll")), None)


def wheel_sdl_range():
    """The pysdl2-dll releases a wheel requires, as pyproject.toml declares them (group sdl-range)."""
    root = pathlib.Path(__file__).resolve().parent.parent
    with open(root / "pyproject.toml", "rb") as f:
        (requirement,) = tomllib.load(f)["dependency-groups"]["sdl-range"]
    return requirement


def test_a_wheel_loads_the_sdl_of_pysdl2_dll_with_its_licence(tmp_path):
    """A wheel's modules load pysdl2-dll's libSDL2, the file PySDL2 loads when pysdl2-dll is installed, even
    with another SDL first on LD_LIBRARY_PATH (which would otherwise give the process a second copy); SDL's
    licence and notice come with that library."""
    requirement = wheel_sdl_requirement()
    if requirement is None:
        pytest.skip("built from source: the system's SDL, whose licence is the system's to ship")
    import sdl2dll

    assert requirement == wheel_sdl_range()
    expected = os.path.realpath(os.path.join(sdl2dll.get_dllpath(), "libSDL2-2.0.so"))
    assert os.path.realpath(gorlix.sdl_library()) == expected
    # A folder holding another copy of SDL under both names the loader could look for.
    shutil.copy(expected, tmp_path / "libSDL2-2.0.so")
    (tmp_path / "libSDL2-2.0.so.0").symlink_to("libSDL2-2.0.so")
    result = subprocess.run([sys.executable, "-c", "import gorlix; print(gorlix.sdl_library())"],
                            capture_output=True, text=True, timeout=60, check=True,
                            env={**os.environ, "LD_LIBRARY_PATH": str(tmp_path)})
    assert os.path.realpath(result.stdout.strip()) == expected
    # SDL's notice, under the name of the release's layout: libs/SDL2/README-SDL.txt from 2.32 on,
    # LICENSE.SDL2.txt before.
    info = f"pysdl2_dll-{sdl2dll.__version__}.dist-info"
    licences = {str(f): f for f in importlib.metadata.files("pysdl2-dll")}
    notices = [licences[name] for name in (f"{info}/licenses/libs/SDL2/README-SDL.txt", f"{info}/LICENSE.SDL2.txt")
               if name in licences]
    assert len(notices) == 1, sorted(licences)
    assert "zlib license" in notices[0].read_text()


# PySDL2 loads SDL on its own, by file name: pysdl2-dll's copy when that is installed, else the loader's
# libSDL2-2.0.so.0. Whichever side starts SDL first, the other must see the same library and state.
PYSDL2_BESIDE_GORLIX = """
import os, re, sys, warnings
warnings.simplefilter("ignore")  # PySDL2 says which SDL it took
import gorlix

def mapped_sdl2_files():
    with open("/proc/self/maps") as f:
        paths = {line.split(maxsplit=5)[-1].strip() for line in f if "/" in line}
    return {os.path.realpath(p) for p in paths if re.match(r"libSDL2-2[.-]", os.path.basename(p))}

if sys.argv[1] == "pysdl2":
    import sdl2
    assert sdl2.SDL_Init(sdl2.SDL_INIT_GAMECONTROLLER) == 0, sdl2.SDL_GetError()
    from gorlix import controller
    seen = controller.get_init()
    sdl2.SDL_QuitSubSystem(sdl2.SDL_INIT_GAMECONTROLLER)
    gone = not controller.get_init()
else:
    from gorlix import controller
    controller.init()
    import sdl2
    seen = bool(sdl2.SDL_WasInit(sdl2.SDL_INIT_GAMECONTROLLER))
    controller.quit()
    gone = not sdl2.SDL_WasInit(sdl2.SDL_INIT_GAMECONTROLLER)
if os.environ.get("PYSDL2_DLL_PATH", "system") != "system":
    # pysdl2-dll in charge (it sets the variable): its SDL_ttf and SDL_mixer link its SDL, one copy still.
    import sdl2.sdlmixer, sdl2.sdlttf
ours = os.path.realpath(gorlix.sdl_library())
print(seen, gone, mapped_sdl2_files() == {ours})
"""


@pytest.mark.in_child_processes
@pytest.mark.parametrize("first", ["pysdl2", "gorlix"])
def test_pysdl2_and_gorlix_share_one_sdl(first):
    result = subprocess.run([sys.executable, "-c", PYSDL2_BESIDE_GORLIX, first], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    seen, gone, one_file = result.stdout.split()
    assert (seen, gone, one_file) == ("True", "True", "True"), result.stdout
    if wheel_sdl_requirement() is not None:
        # The wheel's SDL is the one pysdl2-dll makes PySDL2 load: no step is needed.
        import sdl2dll

        assert os.path.dirname(gorlix.sdl_library()) == os.path.realpath(sdl2dll.get_dllpath())


@pytest.fixture
def pysdl2_dll_beside_the_build(tmp_path):
    """A folder for PYTHONPATH holding pysdl2-dll, unpacked from the wheel that tools/sdl.sh keeps."""
    if wheel_sdl_requirement() is not None:
        pytest.skip("a wheel: pysdl2-dll is installed with it")
    root = pathlib.Path(__file__).resolve().parent.parent
    wheels = sorted((root / "build" / "sdl" / "classic" / "wheel").glob("pysdl2_dll-*.whl"))
    if not wheels:
        pytest.skip("needs the pysdl2-dll wheel of `bash tools/sdl.sh classic`")
    with zipfile.ZipFile(wheels[-1]) as z:
        z.extractall(tmp_path, [name for name in z.namelist() if name.startswith("sdl2dll/")])
    return tmp_path


@pytest.mark.in_child_processes
@pytest.mark.parametrize("dll_path, first, files", [
    ("system", "pysdl2", 1),
    ("system", "gorlix", 1),
    # Without PySDL2's switch, its SDL is pysdl2-dll's: a second copy beside the one gorlix linked.
    (None, "gorlix", 2),
])
def test_pysdl2_dll_beside_a_build_from_source(pysdl2_dll_beside_the_build, dll_path, first, files):
    env = {k: v for k, v in os.environ.items() if k != "PYSDL2_DLL_PATH"}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(pysdl2_dll_beside_the_build), env.get("PYTHONPATH")]))
    if dll_path is not None:
        env["PYSDL2_DLL_PATH"] = dll_path
    result = subprocess.run([sys.executable, "-c", PYSDL2_BESIDE_GORLIX, first], capture_output=True,
                            text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == (["True", "True", "True"] if files == 1 else ["False", "True", "False"])


def test_a_missing_sdl_says_what_to_install(tmp_path):
    """A copy of the package whose controller module needs an SDL the loader cannot find, as on a machine
    without SDL's runtime (or a wheel installed without pysdl2-dll): the import names what to install, and
    the modules without SDL still load."""
    patchelf = shutil.which("patchelf", path=os.path.dirname(sys.executable)) or shutil.which("patchelf")
    if patchelf is None:
        pytest.skip("needs patchelf (the test dependency group)")
    package = os.path.dirname(os.path.abspath(gorlix.__file__))
    copy = tmp_path / "gorlix"
    shutil.copytree(package, copy)
    (module,) = copy.glob("controller.*.so")
    needed = subprocess.run([patchelf, "--print-needed", module], capture_output=True, text=True,
                            check=True, env=tools_env()).stdout.split()
    (sdl_name,) = [name for name in needed if os.path.basename(name).startswith("libSDL2")]
    subprocess.run([patchelf, "--replace-needed", sdl_name, "libSDL2-absent.so.0", module], check=True,
                   env=tools_env())
    code = ("import gorlix.plexaview\n"
            "try:\n    import gorlix.controller\nexcept ImportError as e:\n    print(e.name); print(e)\n")
    result = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=60,
                            cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    name, message = result.stdout.splitlines()
    assert name == "gorlix.controller" and "libSDL2-absent.so.0" in message
    requirement = wheel_sdl_requirement()
    if requirement is None:
        assert message.startswith("gorlix.controller needs SDL 2's runtime library")
        assert "apt-get install libsdl2-2.0-0" in message and "wheel" in message
    else:
        assert message.startswith("gorlix.controller loads SDL 2 from PyPI's pysdl2-dll")
        assert message.endswith(f"pip install '{requirement}'")


def test_a_wheel_beside_a_pysdl2_dll_it_cannot_load_fails_at_import(tmp_path):
    """pysdl2-dll releases before the wheel's range name their library with its whole version only
    (libSDL2-2.0.so.0.2800.5): forced in (pip --no-deps), the wheel's modules fail at import, saying what to
    install, and load no other SDL, though a copy waits on LD_LIBRARY_PATH and the system has one."""
    requirement = wheel_sdl_requirement()
    if requirement is None:
        pytest.skip("built from source: the system's SDL")
    import sdl2dll

    site = tmp_path / "site"
    site.mkdir()
    shutil.copytree(os.path.dirname(os.path.abspath(gorlix.__file__)), site / "gorlix")
    shutil.copytree(os.path.dirname(os.path.abspath(sdl2dll.__file__)), site / "sdl2dll")
    library = site / "sdl2dll" / "dll" / "libSDL2-2.0.so"
    library.rename(library.with_name("libSDL2-2.0.so.0.2800.5"))
    other = tmp_path / "other"
    other.mkdir()
    shutil.copy(os.path.join(sdl2dll.get_dllpath(), "libSDL2-2.0.so"), other / "libSDL2-2.0.so")
    (other / "libSDL2-2.0.so.0").symlink_to("libSDL2-2.0.so")
    code = ("import os, re, gorlix.plexaview\n"
            "try:\n    import gorlix.controller\nexcept ImportError as e:\n    print(e.name); print(e)\n"
            "maps = open('/proc/self/maps').read()\n"
            "print(sorted({l.split()[-1] for l in maps.splitlines() if 'libSDL2' in l}))\n")
    result = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=60,
                            cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(site),
                                               "LD_LIBRARY_PATH": str(other)})
    assert result.returncode == 0, result.stderr
    name, message, mapped = result.stdout.splitlines()
    assert name == "gorlix.controller" and mapped == "[]"
    assert message.startswith("gorlix.controller loads SDL 2 from PyPI's pysdl2-dll, whose library the loader "
                              f"did not find ({site}/gorlix/../sdl2dll/dll/libSDL2-2.0.so: cannot open")
    assert message.endswith(f"pip install '{requirement}'")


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


def load_readme_tool():
    """tools/readme_commands.py, which lists the README's commands and where each runs; None outside a
    checkout (the wheel leg runs a copy of the tests alone)."""
    root = pathlib.Path(__file__).resolve().parent.parent
    path = root / "tools" / "readme_commands.py"
    if not (path.exists() and (root / "README.md").exists()):
        return None
    found = importlib.util.spec_from_file_location("readme_commands", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


README_TOOL = load_readme_tool()
README_COMMANDS = README_TOOL.commands() if README_TOOL else []


def version_line(result):
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"gorlix {gorlix.__version__}\n"


def virtual_listing(result):
    assert (result.returncode, result.stderr) == (0, "")
    assert "  #0  gorlix virtual controller  [virtual]" in result.stdout.splitlines()


def json_listing(result):
    assert (result.returncode, result.stderr) == (0, "")
    listing = json.loads(result.stdout, parse_constant=lambda token: pytest.fail(f"not JSON: {token}"))
    assert listing["schema"] == 2 and listing["gorlix"] == gorlix.__version__


def outputs_of_device_0(result):
    # A process of its own has no virtual device: without hardware there is none at index 0.
    if result.returncode == 2:
        assert (result.stdout, result.stderr.splitlines()[0]) == ("", "gorlix: no joystick at index 0 "
                                                                  "(0 joysticks found)")
    else:
        assert (result.returncode, result.stderr) == (0, ""), result.stderr


def no_pad_to_map(result):
    # A process of its own has no virtual device: without hardware there is nothing to map.
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "gorlix: no joystick found (plug one in, or try --virtual)\n"


def mappings_loaded(result):
    # Run where the README runs it, beside the file that `gorlix map --save` wrote.
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines()[0] == "gorlix: mappings from pads.txt: 1 line taken, 0 refused"
    assert result.stdout.startswith("SDL ")


# What each of the README's inspector commands does when run as printed; a README command that is missing
# here fails the test below, so the table and the README cannot drift apart.
README_INSPECTOR = {
    "gorlix --virtual": virtual_listing,
    "gorlix --json": json_listing,
    "gorlix --index 0 --rumble 0.5,1.0,300 --led 255,128,0": outputs_of_device_0,
    "gorlix --version": version_line,
    "gorlix map --save pads.txt": no_pad_to_map,
    "gorlix --mappings pads.txt": mappings_loaded,
    "gorlix --virtual --watch": None,  # the live view, in a terminal: test_the_readmes_live_view_as_printed
}


def inspector_env():
    """The environment of a shell in which `gorlix` is the console script installed beside this interpreter."""
    bin_dir = os.path.dirname(sys.executable)
    return {**os.environ, "PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")}


def test_every_readme_command_runs_somewhere():
    """Each command of the README's sh blocks runs, as printed, in the suite or in CI: the place named for
    it runs that exact text."""
    if README_TOOL is None:
        pytest.skip("needs the checkout's README.md and tools/")
    root = pathlib.Path(README_TOOL.ROOT)
    ci = (root / ".ci" / "run").read_text()
    test_sh = (root / "tools" / "test.sh").read_text()
    places = {command: README_TOOL.place(command) for command in README_COMMANDS}
    assert None not in places.values(), f"README commands with no place in tools/readme_commands.py: {places}"
    assert set(places.values()) == {"suite", "ci", "wheel leg", "step"}
    for command, where in places.items():
        if where == "suite":
            assert command in README_INSPECTOR, f"{command!r} has no expected outcome here"
        elif where == "ci":
            # CI's entry point, run from the checkout's root.
            assert re.search(rf'^cd "\$\(dirname "\$0"\)/\.\."\n(exec )?{re.escape(command)}$', ci, re.M), ci
        elif where == "wheel leg":
            # The leg takes the one README line that ends so and runs it with bash -c.
            assert "install=$(grep -m1 -- '--find-links dist gorlix$' \"$ROOT/README.md\")" in test_sh
            assert 'bash -c "$install"' in test_sh
            assert [c for c in README_COMMANDS if c.endswith("--find-links dist gorlix")] == [command]
        else:
            # The readme leg runs each step, and the whole run has the leg.
            assert '"$ROOT/tools/readme_commands.py" --run' in test_sh
            assert re.search(r'^    echo "readme \d+ ', test_sh, re.M)
    assert set(README_INSPECTOR) == {c for c, where in places.items() if where == "suite"}


@pytest.mark.in_child_processes
def test_each_readme_install_has_a_venv_of_its_own():
    """A reader who follows the install blocks in order must not install the wheel into the venv that holds the
    build from source, where pip would find gorlix installed and leave it."""
    if README_TOOL is None:
        pytest.skip("needs the checkout's README.md and tools/")
    venvs = [venv for command in README_COMMANDS for venv in re.findall(r"-m venv (\S+)", command)]
    assert len(venvs) == 2 and len(set(venvs)) == 2, venvs


@pytest.mark.parametrize("command", [c for c in README_INSPECTOR if README_INSPECTOR[c]])
def test_the_readmes_inspector_commands_as_printed(command, tmp_path):
    if README_TOOL is None:
        pytest.skip("needs the checkout's README.md and tools/")
    assert command in README_COMMANDS, f"{command!r} is no longer in the README"
    # The file the README's `gorlix map --save pads.txt` leaves: one pad's line.
    (tmp_path / "pads.txt").write_text("03000000de2800000112000001000000,Test Pad,a:b0,b:b1,platform:Linux,\n")
    result = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=120,
                            cwd=tmp_path, env=inspector_env(), stdin=subprocess.DEVNULL)
    README_INSPECTOR[command](result)
    if command.startswith("gorlix --index 0 "):
        # The same request with a device at index 0: the virtual controller.
        with_device = subprocess.run(["bash", "-c", command.replace("gorlix ", "gorlix --virtual ", 1)],
                                     capture_output=True, text=True, timeout=120, cwd=tmp_path,
                                     env=inspector_env(), stdin=subprocess.DEVNULL)
        assert (with_device.returncode, with_device.stderr) == (0, "")
        assert "LED on #0: 255,128,0: done" in with_device.stdout.splitlines()


def test_the_readmes_live_view_as_printed(pane):
    command = "gorlix --virtual --watch"
    if README_TOOL is None:
        pytest.skip("needs the checkout's README.md and tools/")
    assert command in README_COMMANDS
    keep = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PYTHONMALLOC", "GORLIX_SANITIZED")
    exports = [f"{k}={shlex.quote(os.environ[k])}" for k in keep if k in os.environ]
    exports.append(f"PATH={shlex.quote(os.path.dirname(sys.executable))}:$PATH")
    pane.send(f"export {' '.join(exports)}", "Enter")
    clear(pane)
    line = f'stty -g > before; {command}; echo "exit=$?"; stty -g > after'
    pane.send(line, "Enter")
    pane.wait_for(lambda lines: axis_line(lines, "leftx"), "the axes")
    assert pane.lines()[0] == "#0  gorlix virtual controller  [virtual]"
    pane.send("q")
    assert_clean_shell(pane, f"{PROMPT} {line}", "exit=0")
