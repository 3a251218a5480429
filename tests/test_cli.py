"""python -m gorlix, the device inspector, and the gorlix.joystick queries it is
built on: real SDL virtual devices, --json parsed from a real subprocess, the
live view driven in a real terminal (tmux), touch under Xvfb."""

import contextlib
import ctypes
import io
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import flavours
import sdl
from terminal import PROMPT, assert_clean_shell, axis_line, clear, script, wait_until
from xserver import plain_env
import gorlix
from gorlix import _cli, base, controller, joystick, touch
from gorlix.testing import VirtualController

VIRTUAL_NAME = "gorlix virtual controller"


TOP_LEVEL = ["schema", "gorlix", "sdl", "joysticks", "touch", "rumble", "led", "mappings", "map"]
JOYSTICK_FIELDS = ["index", "instance_id", "name", "name_hex", "guid", "vendor_id", "product_id",
                   "axes", "buttons", "hats", "game_controller", "controller_name",
                   "controller_name_hex", "mapping", "virtual", "error"]


def strict_json(text):
    """json.loads that refuses what is not JSON: NaN, Infinity and -Infinity."""
    def refuse(token):
        raise ValueError(f"{token} is not JSON")
    return json.loads(text, parse_constant=refuse)


def sdl_summary():
    """The "sdl" field as this process's SDL answers it."""
    version = (ctypes.c_uint8 * 3)()
    sdl.lib.SDL_GetVersion(version)
    return {"version": ".".join(map(str, version)), "compat": _cli.sdl3_mapped(),
            "library": sdl.PATH}


def sdl_guid(index):
    text = ctypes.create_string_buffer(33)
    sdl.lib.SDL_JoystickGetGUIDString(sdl.lib.SDL_JoystickGetDeviceGUID(index), text, len(text))
    return text.value.decode()


def inspect(capsys, *args):
    """Runs the inspector in this process: (exit code, stdout, stderr)."""
    code = _cli.main(list(args))
    out, err = capsys.readouterr()
    return code, out, err


def run_inspector(*args):
    """Runs `python -m gorlix` in a subprocess, as a user would, from the folder the suite runs in."""
    return subprocess.run([sys.executable, "-m", "gorlix", *args], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=120)


# --------------------------------------------------------------------------
# gorlix.joystick: names, GUIDs and update() from SDL


@pytest.fixture
def running(clean_sdl):
    controller.init()
    yield
    controller.quit()


class SubJoystick(joystick.Joystick):
    pass


def test_name_and_guid_of_each_device(running):
    pads = [VirtualController("first pad", vendor_id=0x1234, product_id=0x5678),
            VirtualController("second stick", vendor_id=0xABCD, product_id=0x0102,
                              game_controller=False)]
    with pads[0], pads[1]:
        for pad, vendor, product in zip(pads, ("3412", "cdab"), ("7856", "0201")):
            index = pad.device_index
            for device in (joystick.Joystick(index), SubJoystick(index)):
                assert device.get_name() == pad.name
                guid = device.get_guid()
                assert guid == sdl_guid(index)
                # Vendor and product sit little-endian at bytes 4 and 8 of SDL's GUID.
                assert (guid[8:12], guid[16:20]) == (vendor, product)
        assert controller.Controller(pads[0].device_index).as_joystick().get_name() == "first pad"


@pytest.mark.parametrize("query", ["get_name", "get_guid"])
@pytest.mark.parametrize("index", [1, -1, 2**31 - 1, None])
def test_no_answer_is_a_runtime_error_with_sdls_text(running, query, index):
    """Indices past the last device, and (None) any index while SDL's joystick
    subsystem is stopped."""
    with VirtualController():
        if index is None:
            device = joystick.Joystick(0)
            assert getattr(device, query)()
        else:
            device = joystick.Joystick(index)
            with pytest.raises(RuntimeError) as excinfo:
                getattr(device, query)()
    if index is None:
        controller.quit()
        assert not sdl.was_init(sdl.INIT_JOYSTICK)
        with pytest.raises(RuntimeError) as excinfo:
            getattr(device, query)()
    # The core error, as controller and touch raise SDL's refusals: a RuntimeError too.
    assert type(excinfo.value) is base.error
    assert str(excinfo.value) and str(excinfo.value) == sdl.get_error()


def test_update_brings_in_the_devices_state(running):
    with VirtualController() as pad:
        index = pad.device_index
        reader = controller.Controller(index)
        handle = sdl.lib.SDL_JoystickOpen(index)  # SDL's one joystick, counted once more
        assert handle
        try:
            assert sdl.lib.SDL_JoystickSetVirtualAxis(handle, 0, -12345) == 0
            # Set on the device, not yet seen: nothing has asked SDL to update.
            assert reader.get_axis(0) == 0
            assert joystick.update() is None
            assert reader.get_axis(0) == -12345
        finally:
            reader.quit()
            sdl.lib.SDL_JoystickClose(handle)


def test_update_without_a_joystick_subsystem(clean_sdl):
    assert joystick.update() is None
    assert not sdl.was_init(sdl.INIT_JOYSTICK)


# --------------------------------------------------------------------------
# The listing


def test_json_listing_of_the_virtual_controller(clean_sdl):
    result = run_inspector("--virtual", "--json")
    assert (result.returncode, result.stderr) == (0, "")
    data = strict_json(result.stdout)
    assert list(data) == TOP_LEVEL
    assert (data["schema"], data["sdl"], data["rumble"], data["led"]) == (2, sdl_summary(), None, None)
    [pad] = [info for info in data["joysticks"] if info["virtual"]]
    # The same device made here has the same GUID: the name's CRC is part of it.
    controller.init()
    with VirtualController(VIRTUAL_NAME) as twin:
        expected_guid = sdl_guid(twin.device_index)
    controller.quit()
    name_hex = VIRTUAL_NAME.encode().hex()
    assert pad == {
        "index": pad["index"], "instance_id": pad["instance_id"], "name": VIRTUAL_NAME,
        "name_hex": name_hex, "guid": expected_guid, "vendor_id": 0, "product_id": 0, "axes": 6,
        "buttons": 21, "hats": 0, "game_controller": True, "controller_name": VIRTUAL_NAME,
        "controller_name_hex": name_hex, "mapping": pad["mapping"], "virtual": True, "error": None,
    }
    assert list(pad) == JOYSTICK_FIELDS
    assert pad["instance_id"] >= 0
    assert {"a": "b0", "back": "b4", "leftx": "a0", "righttrigger": "a5"}.items() <= \
        pad["mapping"].items()
    # SDL sees no touch device without video, and the inspector does not start it.
    assert data["touch"] == {"available": True, "error": None, "devices": []}


def test_json_listing_without_the_virtual_controller(clean_sdl):
    result = run_inspector("--json")
    assert (result.returncode, result.stderr) == (0, "")
    data = strict_json(result.stdout)
    assert not any(info["virtual"] for info in data["joysticks"])
    assert [info["index"] for info in data["joysticks"]] == list(range(len(data["joysticks"])))


def test_listing_of_the_devices_in_this_process(clean_sdl, capsys):
    plain = VirtualController("plain stick", vendor_id=0x1234, product_id=0xFEDC,
                              game_controller=False)
    pad = VirtualController("")
    with plain, pad:
        code, out, err = inspect(capsys, "--json")
        assert (code, err) == (0, "")
        listed = {info["index"]: info for info in strict_json(out)["joysticks"]}
        stick = listed[plain.device_index]
        assert (stick["name"], stick["game_controller"], stick["controller_name"],
                stick["mapping"], stick["virtual"]) == ("plain stick", False, None, None, False)
        assert stick["guid"] == sdl_guid(plain.device_index)
        # What SDL reports of each device, told apart by instance id.
        assert (stick["instance_id"], stick["vendor_id"], stick["product_id"], stick["axes"],
                stick["buttons"]) == (plain.instance_id, 0x1234, 0xFEDC, 2, 2)
        assert listed[pad.device_index]["instance_id"] == pad.instance_id != plain.instance_id
        gamepad = listed[pad.device_index]
        assert (gamepad["name"], gamepad["controller_name"], gamepad["game_controller"]) == \
            ("", "", True)
        assert gamepad["mapping"]["a"] == "b0"

        code, out, err = inspect(capsys, "--index", str(plain.device_index))
        assert (code, err) == (0, "")
        assert "plain stick" in out and "controller  no" in out
        assert (f"      device      instance {plain.instance_id}, vendor 0x1234, product 0xfedc\n"
                "      inputs      2 axes, 2 buttons, 0 hats\n") in out
        assert f"#{pad.device_index} " not in out
        # Both devices are still plugged in after the run.
        assert plain.attached and pad.attached


# Names as firmware (or any program making a virtual device) may give them, and how the
# text listing shows them: every control or format character escaped, and backslashes
# doubled, so that an escape in the output always means one in the name.
HOSTILE_NAMES = [
    pytest.param(b"pad \xff\xfe\xc3 end", "pad \ufffd\ufffd\ufffd end", id="not-utf8"),
    pytest.param(b"\x1b[2J\x1b]0;owned\x07\x1b[31mred", "\\x1b[2J\\x1b]0;owned\\x07\\x1b[31mred",
                 id="escapes"),
    pytest.param(b"two\nlines\r\tand \\x1b", "two\\nlines\\r\\tand \\\\x1b", id="lines"),
    # Right-to-left override, and C1 control characters (CSI, NEL) as UTF-8.
    pytest.param("left\u202etfel \u009b2J\u0085".encode(), "left\\u202etfel \\x9b2J\\x85",
                 id="format-and-c1"),
    pytest.param("caf\u00e9 \u30b3\u30f3\u30c8\u30ed\u30fc\u30e9".encode(),
                 "caf\u00e9 \u30b3\u30f3\u30c8\u30ed\u30fc\u30e9", id="printable"),
]


@pytest.mark.parametrize("game_controller", [False, True])
@pytest.mark.parametrize("raw, shown", HOSTILE_NAMES)
def test_any_device_name_is_listed(clean_sdl, capsys, raw, shown, game_controller):
    with sdl.RawDevice(raw, game_controller=game_controller) as device:
        code, out, err = inspect(capsys, "--json")
        assert (code, err) == (0, "")
        [info] = strict_json(out)["joysticks"]
        # Text: invalid bytes replaced; JSON, besides, carries the bytes as hex.
        text = raw.decode("utf-8", "replace")
        assert (info["name"], bytes.fromhex(info["name_hex"])) == (text, raw)
        assert info["game_controller"] is game_controller
        if game_controller:
            assert (info["controller_name"], info["controller_name_hex"]) == (text, raw.hex())
        else:
            assert (info["controller_name"], info["controller_name_hex"]) == (None, None)

        code, out, err = inspect(capsys)
        assert (code, err) == (0, "")
        assert f"\n  #{device.index}  {shown}\n      GUID  " in out
        # Nothing reaches the terminal but printable text and the line ends.
        assert all(line.isprintable() for line in out.split("\n"))


def test_a_name_the_output_encoding_cannot_write(clean_sdl, monkeypatch):
    """stdout in ASCII (PYTHONIOENCODING=ascii, a C locale without UTF-8): the name is
    written with Python's escapes for what ASCII lacks, not refused."""
    out = io.TextIOWrapper(io.BytesIO(), encoding="ascii")
    monkeypatch.setattr(sys, "stdout", out)
    with sdl.RawDevice(b"caf\xc3\xa9 \xe3\x83\x91 \xff"):
        assert _cli.main([]) == 0
    out.flush()
    assert "\n  #0  caf\\xe9 \\u30d1 \\ufffd\n" in out.buffer.getvalue().decode("ascii")


def test_text_listing(clean_sdl):
    result = run_inspector("--virtual")
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    summary = sdl_summary()
    compat = " (sdl2-compat: SDL 2's API over SDL 3)" if summary["compat"] else ""
    assert lines[0] == f"SDL {summary['version']}{compat}, {summary['library']}"
    assert lines[1] == "joysticks: 1"
    assert lines[2] == f"  #0  {VIRTUAL_NAME}  [virtual]"
    assert re.fullmatch(r" {6}GUID {8}[0-9a-f]{32}", lines[3])
    assert re.fullmatch(r" {6}device {6}instance \d+, vendor 0x0000, product 0x0000", lines[4])
    assert lines[5] == "      inputs      6 axes, 21 buttons, 0 hats"
    assert lines[6].split() == ["controller", "yes"]
    assert lines[7].split()[:3] == ["mapping", "a:b0", "b:b1"]
    assert lines[-1].startswith("touch devices: none")


MAPS_LINE = "7f0000000000-7f0000001000 r-xp 00000000 08:01 1234    {}\n"


@pytest.mark.parametrize(
    "mapped, compat",
    [
        (["/usr/lib/x86_64-linux-gnu/libSDL2-2.0.so.0.2600.5"], False),
        # sdl2-compat numbers itself 2.32.50 and up, but it is SDL 3 underneath that tells.
        (["/opt/sdl/libSDL2-2.0.so.0", "/opt/sdl/libSDL3.so.0.2.10"], True),
        (["/home/u/venv/gorlix.libs/libSDL2-2-0d7d4648.0.so"], False),
        (["/v/gorlix.libs/libSDL2-2-0d7d4648.0.so", "/v/gorlix.libs/libSDL3-5e1f2a3b.so.0.2.10"],
         True),
        (["/usr/lib/libSDL3.so.0.2.10 (deleted)"], True),
        # Neither a folder named after SDL 3 nor another library of its family is SDL 3.
        (["/opt/libSDL3-build/libSDL2-2.0.so.0", "/usr/lib/libSDL3_image.so.0"], False),
        (["[heap]", "[vdso]"], False),
    ],
)
def test_sdl2_compat_is_told_by_sdl3_being_mapped(tmp_path, mapped, compat):
    maps = tmp_path / "maps"
    maps.write_text("".join(MAPS_LINE.format(path) for path in mapped))
    assert _cli.sdl3_mapped(str(maps)) is compat


def test_sdl3_check_without_a_maps_file(tmp_path):
    assert _cli.sdl3_mapped(str(tmp_path / "absent")) is False


def test_version_and_the_console_script(clean_sdl, tmp_path):
    """`gorlix` is installed next to the interpreter and runs from any folder,
    the checkout included, as `python -m gorlix` does."""
    assert run_inspector("--version").stdout == f"gorlix {gorlix.__version__}\n"
    script = shutil.which("gorlix", path=os.path.dirname(sys.executable))
    assert script is not None
    for cwd in (tmp_path, os.path.dirname(os.path.dirname(os.path.abspath(__file__)))):
        result = subprocess.run([script, "--virtual", "--json"], capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=120, cwd=cwd)
        assert (result.returncode, result.stderr) == (0, "")
        assert strict_json(result.stdout)["joysticks"][0]["virtual"] is True
    # Usage names the command as it was run.
    result = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=60)
    assert result.stdout.startswith("usage: gorlix ")
    assert run_inspector("--help").stdout.startswith("usage: python -m gorlix ")


def test_a_source_tree_without_built_modules_says_what_to_run(tmp_path):
    """`python -m gorlix` from a checkout's src/ finds the unbuilt src/gorlix/ first
    (from the checkout's root it finds the installed package: tests/test_package.py)."""
    if os.path.dirname(controller.__file__) != os.path.dirname(gorlix.__file__):
        pytest.skip("an editable install: its import hook finds the built modules from any copy of src/")
    tree = tmp_path / "checkout"
    (tree / "src" / "gorlix").mkdir(parents=True)
    (tree / "CMakeLists.txt").write_text("")
    installed = os.path.dirname(gorlix.__file__)
    for name in ("__init__.py", "__main__.py", "_cli.py", "_mapper.py"):
        shutil.copy(os.path.join(installed, name), tree / "src" / "gorlix")
    result = subprocess.run([sys.executable, "-m", "gorlix"], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, timeout=120, cwd=tree / "src")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        "gorlix: cannot load gorlix.controller: ModuleNotFoundError: No module named "
        f"'gorlix.controller' ({tree / 'src' / 'gorlix'} is the source tree, which holds no built "
        "modules: run the installed package, with the gorlix command or python -m gorlix from outside "
        "src/)\n")


# A sibling module of another version, put in place before the inspector loads its modules.
CAPSULE_OF_ANOTHER_NAME = (
    "import ctypes; new = ctypes.pythonapi.PyCapsule_New; new.restype = ctypes.py_object; "
    "new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]; table = ctypes.c_int(0); "
    "base._GORLIX_C_API = new(ctypes.addressof(table), b'gorlix.base._OTHER_API', None)")


@pytest.mark.parametrize(
    "sibling, error",
    [
        ("", "AttributeError: module 'gorlix.base' has no attribute '_GORLIX_C_API'"),
        (CAPSULE_OF_ANOTHER_NAME, "ValueError: PyCapsule_GetPointer called with incorrect name"),
    ],
)
def test_a_sibling_of_another_version(clean_sdl, tmp_path, sibling, error):
    """The binding fails with the lookup's or the capsule's own error, not ImportError
    (a module that is not there: see the source tree above)."""
    script = tmp_path / "inspect.py"
    script.write_text(
        "import sys, types\n"
        "base = sys.modules['gorlix.base'] = types.ModuleType('gorlix.base')\n"
        f"{sibling}\n"
        "from gorlix._cli import main\n"
        "sys.exit(main())\n")
    result = subprocess.run([sys.executable, "-P", str(script), "--virtual"], capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, timeout=120)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith(f"gorlix: cannot load gorlix.controller: {error}")
    assert result.stderr.count("\n") == 1 and result.stderr.endswith("\n")


# --------------------------------------------------------------------------
# Rumble and LED


RUMBLE = {"index": 0, "low": 1.0, "high": 0.5, "duration_ms": 50, "ok": True}
LED = {"index": 0, "color": [1, 2, 3], "ok": True, "received": [[1, 2, 3]]}


@pytest.mark.parametrize(
    "args, expected",
    [
        (["--rumble", "1.0,0.5,50"], {"rumble": RUMBLE, "led": None}),
        (["--led", "1,2,3"], {"rumble": None, "led": LED}),
        (["--rumble", "1.0,0.5,50", "--led", "1,2,3"], {"rumble": RUMBLE, "led": LED}),
    ],
)
def test_outputs_reach_the_virtual_controller(clean_sdl, args, expected):
    result = run_inspector("--virtual", "--json", *args)
    assert (result.returncode, result.stderr) == (0, "")
    data = strict_json(result.stdout)
    # One shape for every mode: the listing of the device acted on, and the results.
    assert list(data) == TOP_LEVEL
    assert (data["schema"], data["sdl"]) == (2, sdl_summary())
    assert [(info["index"], info["virtual"], info["game_controller"])
            for info in data["joysticks"]] == [(0, True, True)]
    assert data["touch"] == {"available": True, "error": None, "devices": []}
    if data["rumble"] is not None:
        # SDL may resend a running rumble; it always ends in a stop.
        received = data["rumble"].pop("received")
        assert received[0] == [65535, 32767] and received[-1] == [0, 0]
        assert set(map(tuple, received)) <= {(65535, 32767), (0, 0)}
    assert {key: data[key] for key in ("rumble", "led")} == expected


def test_rumble_and_led_in_text(clean_sdl):
    result = run_inspector("--virtual", "--rumble", "0.5,0,20", "--led", "255,0,128")
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[0] == "rumble on #0: low 0.5, high 0 for 20 ms: done"
    assert lines[1].startswith("  the virtual controller received: (32767, 0)")
    assert lines[1].endswith("(0, 0)")
    assert lines[2:] == ["LED on #0: 255,0,128: done",
                         "  the virtual controller received: (255, 0, 128)"]


def test_device_that_refuses_the_outputs(clean_sdl, capsys):
    with VirtualController("mute", rumble=False, led=False) as pad:
        code, out, err = inspect(capsys, "--rumble", "1,1,20", "--led", "9,9,9", "--json",
                                 "--index", str(pad.device_index))
        assert code == 1
        assert err == "gorlix: the device refused: rumble, led\n"
        data = strict_json(out)
        assert (data["rumble"]["ok"], data["led"]["ok"]) == (False, False)
        # A device of the test's own is not the inspector's: no records are claimed.
        assert "received" not in data["rumble"] and "received" not in data["led"]


def test_the_callers_own_controller_is_left_alone(clean_sdl, capsys):
    """main() run by a program that has a controller of its own open and rumbling:
    Controller(index) hands the inspector that very object."""
    controller.init()
    try:
        with VirtualController("mine") as pad, VirtualController("other") as other:
            mine = controller.Controller(pad.device_index)
            assert mine.rumble(0.5, 0.25, 60000)
            for args in (["--json"], [], ["--led", "1,2,3", "--index", str(pad.device_index)],
                         ["--rumble", "1,1,20", "--index", str(other.device_index)]):
                pad.clear_records()
                code, out, err = inspect(capsys, *args)
                assert (code, err) == (0, "")
                assert mine.get_init() and mine.attached()
                # Still rumbling: no stop reached the device.
                assert (0, 0) not in pad.rumbles
            assert controller.Controller(pad.device_index) is mine
            # The inspector left no open of its own behind: the owner's close closes it.
            mine.quit()
            assert not sdl.lib.SDL_GameControllerFromInstanceID(pad.instance_id)
            assert controller.get_init()
    finally:
        controller.quit()


def test_run_from_another_thread(clean_sdl, capsys, sanitized):
    """No signal handlers then: Python lets only the main thread set them."""
    if sanitized:
        pytest.skip("SDL keeps the error storage it makes for a thread it did not start until the "
                    "process ends, which LeakSanitizer reports")
    results = []
    worker = threading.Thread(target=lambda: results.append(_cli.main(["--virtual", "--json"])))
    worker.start()
    worker.join(120)
    assert results == [0]
    assert strict_json(capsys.readouterr().out)["joysticks"][0]["virtual"] is True


# --------------------------------------------------------------------------
# Exit codes and messages


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["--index", "5"], 2, "gorlix: no joystick at index 5 ("),
        (["--virtual", "--index", "1", "--json"], 2,
         "gorlix: no joystick at index 1 (1 joystick found)"),
        (["--virtual", "--rumble", "--index", "-1"], 2, "gorlix: no joystick at index -1"),
        (["--virtual", "--watch", "--index", "7"], 2, "gorlix: no joystick at index 7"),
        (["--virtual", "--watch"], 2, "gorlix: --watch needs a terminal"),
        (["--watch", "--json"], 2, "--watch cannot be combined with --json, --rumble or --led"),
        (["--watch", "--led", "1,2,3"], 2, "--watch cannot be combined"),
        (["--led", "256,0,0"], 2, "argument --led: expected R,G,B with each 0..255"),
        (["--led", "1,2"], 2, "argument --led: expected R,G,B"),
        (["--rumble", "1.5,0"], 2, "argument --rumble: expected LOW,HIGH[,MS]"),
        (["--rumble", "1,1,0"], 2, "argument --rumble: expected LOW,HIGH[,MS]"),
        (["--index", "x"], 2, "argument --index: invalid int value"),
        (["--bogus"], 2, "unrecognized arguments: --bogus"),
    ],
)
def test_errors(clean_sdl, args, code, message):
    result = run_inspector(*args)
    assert result.returncode == code
    assert result.stdout == ""
    assert message in result.stderr
    assert "Traceback" not in result.stderr


def run_with_streams(args, stdout, stderr):
    """Runs `python -m gorlix` with stdout and stderr each "pipe" (read back), "full"
    (/dev/full), "broken" (a pipe whose reader has gone) or "closed"; (code, out, err)."""
    kept = []

    def stream(kind):
        if kind == "full":
            kept.append(open("/dev/full", "wb"))
            return kept[-1]
        if kind == "broken":
            reader, writer = os.pipe()
            os.close(reader)
            kept.append(os.fdopen(writer, "wb"))
            return kept[-1]
        return subprocess.PIPE

    closed = [fd for fd, kind in ((1, stdout), (2, stderr)) if kind == "closed"]
    try:
        result = subprocess.run([sys.executable, "-m", "gorlix", *args], stdin=subprocess.DEVNULL,
                                stdout=stream(stdout), stderr=stream(stderr), timeout=120,
                                preexec_fn=lambda: [os.close(fd) for fd in closed])
    finally:
        for f in kept:
            f.close()
    return result.returncode, (result.stdout or b"").decode(), (result.stderr or b"").decode()


NO_SPACE = "gorlix: cannot write the output: No space left on device\n"
BROKEN_PIPE = "gorlix: cannot write the output: Broken pipe\n"


@pytest.mark.parametrize(
    "args, stdout, stderr, code, message",
    [
        (["--virtual"], "full", "pipe", 1, NO_SPACE),
        (["--virtual", "--json"], "broken", "pipe", 1, BROKEN_PIPE),
        (["--virtual", "--rumble", "1,1,20", "--led", "1,2,3"], "broken", "pipe", 1, BROKEN_PIPE),
        (["--help"], "full", "pipe", 1, NO_SPACE),
        (["--virtual"], "closed", "pipe", 1, "gorlix: cannot write the output: stdout is closed\n"),
        # Nowhere to say it: the exit status alone tells, and nothing is said elsewhere.
        (["--index", "9"], "pipe", "closed", 2, None),
        (["--virtual", "--watch"], "pipe", "full", 2, None),
    ],
)
def test_output_that_cannot_be_written(clean_sdl, args, stdout, stderr, code, message):
    """(The live view's terminal going away: see the live view.)"""
    result = run_with_streams(args, stdout, stderr)
    assert result == (code, "", message if stderr == "pipe" else "")


def test_plain_joystick_is_not_a_controller_to_act_on(clean_sdl, capsys):
    """(--watch shows a plain joystick: see the live view.)"""
    with VirtualController("plain stick", game_controller=False) as plain:
        for action in (["--rumble"], ["--led", "1,1,1"]):
            code, out, err = inspect(capsys, *action, "--index", str(plain.device_index))
            assert (code, out) == (2, "")
            assert err == f"gorlix: joystick {plain.device_index} is not a game controller\n"


def test_nothing_to_act_on(clean_sdl, capsys):
    with VirtualController("plain stick", game_controller=False):
        code, out, err = inspect(capsys, "--rumble")
    assert (code, out) == (1, "")
    assert err == "gorlix: no game controller found (plug one in, or try --virtual)\n"


def test_subsystem_that_will_not_start(clean_sdl, capsys, monkeypatch):
    # SDL's game-controller subsystem starts on any Linux machine (its virtual
    # joystick driver always does), so the refusal is injected here.
    def refuse():
        raise base.error("No joystick driver would start")

    monkeypatch.setattr(controller, "init", refuse)
    for args in ([], ["--virtual", "--json"]):
        code, out, err = inspect(capsys, *args)
        assert (code, out) == (1, "")
        assert err == ("gorlix: SDL's game-controller subsystem could not start: "
                       "No joystick driver would start\n")
        assert not sdl.was_init(sdl.INIT_JOYSTICK)


# --------------------------------------------------------------------------
# Touch: SDL's mouse-emulated touch under Xvfb


@pytest.fixture
def touch_screen(clean_sdl, screen):
    """Video on X with mouse-emulated touch, a window at (0, 0); yields a
    function that presses the mouse at (x, y)."""
    yield screen.press


@pytest.mark.parametrize("finger", [None, (80, 180)])
def test_touch_devices_and_fingers(touch_screen, capsys, finger):
    if finger is not None:
        touch_screen(*finger)
    code, out, err = inspect(capsys, "--json")
    assert (code, err) == (0, "")
    fingers = [] if finger is None else [{"id": flavours.MOUSE_FINGER_ID, "x": 0.25, "y": 0.75, "pressure": 1.0}]
    assert strict_json(out)["touch"] == {
        "available": True, "error": None,
        "devices": [{"index": 0, "id": -1, "fingers": fingers, "error": None}]}
    # The inspector leaves SDL's video as it found it.
    assert sdl.was_init(sdl.INIT_VIDEO)
    code, out, err = inspect(capsys)
    shown = "1 finger down" if finger else "0 fingers down"
    assert f"touch devices: 1\n  #0  id -1: {shown}\n" in out
    if finger:
        assert out.endswith(f"      finger {flavours.MOUSE_FINGER_ID}: x 0.250 y 0.750 pressure 1.000\n")


def test_non_finite_values_in_strict_json(clean_sdl, capsys, monkeypatch):
    """A finger with what SDL does not bound: SDL's own touch (mouse-emulated, above)
    gives only finite values, so this device stands in for a driver that does not."""
    fingers = [{"id": 3, "x": math.inf, "y": -math.inf, "pressure": math.nan},
               {"id": 4, "x": 0.5, "y": 1e308 * 10, "pressure": 0.25}]
    monkeypatch.setattr(touch, "get_num_devices", lambda: 1)
    monkeypatch.setattr(touch, "get_device", lambda index: 77)
    monkeypatch.setattr(touch, "get_finger", lambda touchid, index:
                        dict(fingers[index]) if index < len(fingers) else None)
    for args in ([], ["--virtual", "--led", "1,2,3"]):
        code, out, err = inspect(capsys, "--json", *args)
        assert (code, err) == (0, "")
        [device] = strict_json(out)["touch"]["devices"]
        # Each as the string Python's float() reads back.
        assert device["fingers"] == [
            {"id": 3, "x": "Infinity", "y": "-Infinity", "pressure": "NaN"},
            {"id": 4, "x": 0.5, "y": "Infinity", "pressure": 0.25}]
    code, out, err = inspect(capsys)
    assert "      finger 3: x inf y -inf pressure nan\n" in out


# --------------------------------------------------------------------------
# The live view in a real terminal


@pytest.mark.parametrize(
    "value, width, left, right",
    [(0, 21, 0, 0), (-32768, 21, 10, 0), (32767, 21, 0, 10), (-1, 21, 0, 0),
     (16384, 21, 0, 5), (-32768, 20, 10, 0), (32767, 3, 0, 1)],
)
def test_axis_bar(value, width, left, right):
    bar = _cli.axis_bar(value, width)
    inner = bar[1:-1]
    centre = inner.index("|")
    assert (bar[0], bar[-1], len(inner) % 2) == ("[", "]", 1)
    assert centre == len(inner) // 2 and len(inner) >= width
    assert (inner[:centre].count("#"), inner[centre + 1:].count("#")) == (left, right)


@pytest.mark.parametrize("columns, bar_width",
                         [(30, 3), (31, 3), (47, 19), (66, 39), (67, 39), (68, 41), (200, 41)])
def test_live_view_fits_the_terminal(columns, bar_width):
    """Every row, bar and value whole, within the columns the view draws (all
    but the last); the bar grows with the terminal up to 41 cells."""
    axes = [-32768, 32767, 0, -1, 16384, -12345]
    lines = _cli.render("title", "hint", axes, [True] * 21, columns)
    rows = [line for line in lines if line.split()[1:2] and line.split()[1] in _cli.AXIS_NAMES]
    assert [int(row.split()[3]) for row in rows] == axes
    assert {len(row.split()[2]) for row in rows} == {bar_width + 2}
    assert all(len(line) <= columns - 1 for line in lines[2:])


WATCH = "bash gorlix.sh --watch --virtual"


@pytest.mark.parametrize("leave, status", [("q", 0), ("Escape", 0), ("C-c", 0), ("TERM", 143)])
def test_live_view_of_the_virtual_controller(pane, leave, status):
    command = f'stty -g > before; {WATCH}; echo "exit=$?"; stty -g > after'
    clear(pane)
    pane.send(command, "Enter")
    first = pane.wait_for(lambda lines: axis_line(lines, "leftx"), "the axes")
    lines = pane.lines()
    assert lines[0] == f"#0  {VIRTUAL_NAME}  [virtual]"
    assert axis_line(lines, "rightx").split()[2:] == ["[" + "-" * 20 + "|" + "-" * 20 + "]", "+0"]
    assert pane.flags() == (False, True)
    # The virtual stick moves by itself: the bar of axis 0 changes.
    pane.wait_for(lambda lines: axis_line(lines, "leftx") not in (None, first), "a moving axis")
    # Keys a and y press those buttons of the virtual controller; a again lets go.
    pane.send("a", "y")
    pane.wait_for(lambda lines: "[X] a" in "\n".join(lines) and "[X] y" in "\n".join(lines),
                  "pressed buttons")
    pane.send("a")
    pane.wait_for(lambda lines: "[ ] a" in "\n".join(lines) and "[X] y" in "\n".join(lines),
                  "a released button")
    if leave == "TERM":
        pid = pane.inspector_pid()
        assert pid is not None
        os.kill(pid, signal.SIGTERM)
    else:
        pane.send(leave)
    said = ["gorlix: ended by SIGTERM"] if leave == "TERM" else []
    assert_clean_shell(pane, f"{PROMPT} {command}", *said, f"exit={status}")


def test_live_view_survives_suspend_and_resume(pane):
    pane.send("stty -g > before", "Enter")
    clear(pane)
    pane.send(WATCH, "Enter")
    pane.wait_for(lambda lines: axis_line(lines, "leftx"), "the axes")
    pane.send("C-z")
    pane.wait_for(lambda lines: any("Stopped" in line for line in lines), "the stopped job")
    pane.wait_for_prompt()
    assert pane.flags() == (True, False)
    assert [line for line in pane.shown() if "leftx" in line] == []
    pane.send("stty -g > after", "Enter")
    clear(pane)
    assert (pane.workdir / "after").read_text() == (pane.workdir / "before").read_text()
    pane.send("fg", "Enter")
    pane.wait_for(lambda lines: axis_line(lines, "leftx"), "the axes again")
    assert pane.flags() == (False, True)
    pane.send("q")
    pane.wait_for_prompt()
    pane.send("stty -g > after", "Enter")
    assert_clean_shell(pane, f"{PROMPT} fg", WATCH, f"{PROMPT} stty -g > after")


@pytest.mark.parametrize(
    "columns, rows, last",
    [
        (100, 32, "  [ ] touchpad"),
        (100, 17, "  [ ] touchpad"),
        # Too few rows for the button grid: the pressed ones by name.
        (100, 16, "(only pressed buttons: 17 rows for all)"),
        (40, 12, "(only pressed buttons: 23 rows for all)"),
        (40, 8, "(axes, buttons cut: 23 rows show all)"),
        (40, 3, "(axes, buttons cut: 23 rows show all)"),
        (40, 2, "q quits; a b x y toggle buttons"),
        (12, 1, "q quits"),
    ],
)
def test_live_view_in_a_small_terminal(columns, rows, last):
    """The quit hint is always there, in the longest form that fits; what does not fit
    is said."""
    hints = ("keys: a b x y toggle buttons of the virtual controller, q quits",
             "q quits; a b x y toggle buttons", "q quits")
    buttons = [name in ("a", "y", "paddle4") for name in _cli.BUTTON_NAMES]
    lines = _cli.render("#0  pad", hints, [0, -32768, 0, 0, 0, 32767], buttons, columns, rows)
    assert len(lines) <= rows and lines[-1] == last
    assert next(hint for hint in hints if len(hint) < columns) in lines
    assert all(len(line) < columns for line in lines)
    if rows >= 12:
        assert "  1 lefty        [" in "\n".join(lines)
        assert "buttons pressed: a y paddle4" in lines or "  [X] a " in lines[-5]


@pytest.mark.parametrize("pane", [(40, 12)], indirect=True)
def test_live_view_at_40_by_12(pane):
    command = script(pane, "small.sh", WATCH)
    clear(pane)
    pane.send(command, "Enter")
    pane.wait_for(lambda lines: "buttons pressed: none" in lines, "the pressed buttons")
    pane.send("a", "y")
    lines = pane.wait_for(lambda lines: "buttons pressed: a y" in lines and lines, "a and y")
    assert lines[1:3] == ["q quits; a b x y toggle buttons", "axes"]
    assert lines[9:12] == ["buttons pressed: a y", "(only pressed buttons: 23 rows for all)", ""]
    assert all(len(line) < 40 for line in lines)
    pane.send("q")
    assert_clean_shell(pane, f"{PROMPT} {command}", "exit=0")


@pytest.mark.parametrize("term", ["dumb", "vt100"])
def test_live_view_follows_the_terminal(pane, term):
    """TERM=dumb has no cursor to place: refused. vt100 has no alternate screen (nor a
    way to hide the cursor): the view goes without and clears itself away."""
    command = script(pane, "term.sh", f"TERM={term} {WATCH}")
    clear(pane)
    pane.send(command, "Enter")
    if term == "dumb":
        assert_clean_shell(pane, f"{PROMPT} {command}", "gorlix: --watch cannot drive this "
                           "terminal: TERM=dumb cannot place the cursor", "exit=2")
        return
    pane.wait_for(lambda lines: axis_line(lines, "leftx"), "the axes")
    assert pane.flags() == (True, False)
    pane.send("q")
    assert_clean_shell(pane, "exit=0")


# Each terminal in its own child: curses sets up one terminal per process.
ESCAPES_FOR_EACH = textwrap.dedent("""\
    import json, os, sys
    from gorlix import _cli

    fd = os.open(os.devnull, os.O_WRONLY)
    accepted = {}
    for term in sys.argv[1:]:
        child = os.fork()
        if child == 0:
            os.environ["TERM"] = term
            try:
                _cli.terminal_escapes(fd)
            except _cli.Failure:
                os._exit(1)
            os._exit(0)
        accepted[term] = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) == 0
    print(json.dumps(accepted))
    """)


def test_terminals_refused_are_those_ncurses_cannot_place_the_cursor_on():
    """Against ncurses' own tput, over every terminfo entry on the machine and one
    that is not there."""
    if shutil.which("tput") is None:
        pytest.skip("tput (ncurses-bin) is needed")
    terms = sorted({entry for folder in ("/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo")
                    if os.path.isdir(folder) for sub in os.listdir(folder)
                    if os.path.isdir(os.path.join(folder, sub))
                    for entry in os.listdir(os.path.join(folder, sub))} | {"no-such-terminal"})
    assert {"dumb", "vt100"} <= set(terms)
    result = subprocess.run([sys.executable, "-P", "-c", ESCAPES_FOR_EACH, *terms],
                            capture_output=True, text=True, timeout=120, check=True)
    ours = strict_json(result.stdout)
    theirs = {term: subprocess.run(["tput", "-T", term, "cup", "0", "0"], capture_output=True,
                                   env=plain_env(), timeout=30).returncode == 0 for term in terms}
    assert ours == theirs
    assert (ours["dumb"], ours["vt100"], ours["no-such-terminal"]) == (False, True, False)


def test_live_view_of_a_plain_joystick(pane):
    """A joystick that is no game controller, with hats, and a name out to drive the
    terminal (retitle the window, clear the screen): listed, then watched."""
    name = b"stick \x1b]2;owned\x07\x1b[2J \xff"
    shown = "stick \\x1b]2;owned\\x07\\x1b[2J \ufffd"
    (pane.workdir / "plain.py").write_text(textwrap.dedent(f"""\
        import sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        from sdl import RawDevice
        from gorlix import _cli
        with RawDevice({name!r}, axes=3, buttons=4, hats=2) as stick:
            stick.set(axes=[(1, -32768)], buttons=[(2, 1)], hats=[(0, 3), (1, 8)])
            _cli.main(["--index", str(stick.index)])
            sys.exit(_cli.main(["--watch", "--index", str(stick.index)]))
        """))
    title = pane.tmux("display-message", "-p", "-t", "insp", "#{pane_title}")
    command = script(pane, "plain.sh", "bash python.sh plain.py")
    clear(pane)
    pane.send(command, "Enter")
    lines = pane.wait_for(lambda lines: "hats" in lines and lines, "the hats")
    assert lines[:2] == [f"#0  {shown}", "q, Esc or Ctrl-C quits"]
    assert [line.split() for line in lines[3:7]] == [
        ["axes"], ["0", "a0", "[" + "-" * 20 + "|" + "-" * 20 + "]", "+0"],
        ["1", "a1", "[" + "#" * 20 + "|" + "-" * 20 + "]", "-32768"],
        ["2", "a2", "[" + "-" * 20 + "|" + "-" * 20 + "]", "+0"]]
    assert lines[8:10] == ["buttons", "  [ ] b0 [ ] b1 [X] b2 [ ] b3"]
    assert lines[11:14] == ["hats", "  0 h0           up-right", "  1 h1           left"]
    pane.send("q")
    listing = [f"{PROMPT} {command}", "SDL ", "joysticks: 1", f"  #0  {shown}", "      GUID ",
               "      device ", "      inputs      3 axes, 4 buttons, 2 hats", "      controller  no",
               "touch devices: "]
    pane.wait_for_prompt()
    lines = pane.shown()
    assert len(lines) == len(listing) + 2
    assert all(line.startswith(start) for line, start in zip(lines, listing))
    assert_clean_shell(pane, *lines[:-2], "exit=0")
    assert pane.tmux("display-message", "-p", "-t", "insp", "#{pane_title}") == title


def test_live_view_whose_terminal_goes_away(pane):
    """With SIGHUP ignored (nohup), the view learns of it by its writes and reads failing."""
    pane.send(f"trap '' HUP; {WATCH} 2> err; echo $? > status", "Enter")
    pane.wait_for(lambda lines: axis_line(lines, "leftx"), "the axes")
    pid = pane.inspector_pid()
    assert pid is not None
    pane.tmux("kill-server")
    status = pane.workdir / "status"
    ended = wait_until(lambda: status.exists() and status.read_text())
    if not ended:
        # Deaf to SIGHUP, a view that failed to notice would run on after the suite.
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    assert ended
    assert (status.read_text(), (pane.workdir / "err").read_text()) == \
        ("1\n", "gorlix: the terminal went away\n")


# Signals that arrive while the view is leaving, sent from the very write that
# restores the screen: each waits until the terminal is back.
LEAVING = textwrap.dedent("""\
    import os, signal, sys
    from gorlix._cli import main

    SIGNALS = [getattr(signal, "SIG" + name) for name in sys.argv[1].split(",")]

    class Stream:
        def __init__(self, stream):
            self.stream = stream

        def __getattr__(self, name):
            return getattr(self.stream, name)

        def write(self, text):
            if "\\x1b[?1049l" in text:
                for signum in SIGNALS:
                    os.kill(os.getpid(), signum)
            return self.stream.write(text)

    sys.stdout = Stream(sys.stdout)
    sys.argv[1:] = ["--watch", "--virtual"]
    sys.exit(main())
    """)


@pytest.mark.parametrize("signals, status", [("TERM", 143), ("INT,TERM", 143)])
def test_signals_while_the_view_leaves(pane, signals, status):
    (pane.workdir / "leaving.py").write_text(LEAVING)
    command = script(pane, "leaving.sh", f"bash python.sh leaving.py {signals}")
    clear(pane)
    pane.send(command, "Enter")
    pane.wait_for(lambda lines: axis_line(lines, "leftx"), "the axes")
    pane.send("q")
    assert_clean_shell(pane, f"{PROMPT} {command}", "gorlix: ended by SIGTERM", f"exit={status}")


@pytest.mark.parametrize("signum, status", [("QUIT", 131), ("USR1", 138), ("ALRM", 142),
                                            ("HUP", 129)])
def test_live_view_ended_by_any_signal_gives_the_terminal_back(pane, signum, status):
    """Any signal that ends the process (Ctrl-\\ sends SIGQUIT) restores the screen, the
    cursor and the tty first, and the inspector says what ended it."""
    command = script(pane, "watch.sh", "ulimit -c 0", WATCH)
    clear(pane)
    pane.send(command, "Enter")
    pane.wait_for(lambda lines: axis_line(lines, "leftx"), "the axes")
    if signum == "QUIT":
        pane.send("C-\\")
    else:
        pid = pane.inspector_pid()
        assert pid is not None
        os.kill(pid, getattr(signal, f"SIG{signum}"))
    pane.wait_for_prompt()
    # bash's own line on a job that died of a signal.
    notes = ("Quit", "User defined signal", "Alarm clock", "Hangup")
    assert [line for line in pane.shown() if not any(note in line for note in notes)] == [
        f"{PROMPT} {command}", f"gorlix: ended by SIG{signum}", f"exit={status}", PROMPT]
    assert pane.flags() == (True, False)
    assert (pane.workdir / "after").read_text() == (pane.workdir / "before").read_text()


def test_live_view_with_stdin_redirected_reads_keys_from_the_terminal(pane):
    """With stdin not a terminal, the keys come from the process's terminal: q still quits."""
    command = script(pane, "watch.sh", f"{WATCH} < /dev/null")
    clear(pane)
    pane.send(command, "Enter")
    pane.wait_for(lambda lines: axis_line(lines, "leftx"), "the axes")
    assert pane.lines()[1].endswith("q quits")
    pane.send("q")
    assert_clean_shell(pane, f"{PROMPT} {command}", "exit=0")
