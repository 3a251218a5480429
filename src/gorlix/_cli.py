"""The device inspector behind ``python -m gorlix``.

Lists joysticks, game controllers and touch devices as SDL sees them through
the package's own modules, shows one device live in the terminal, and drives a
controller's rumble motors and LED. ``--virtual`` plugs in the test kit's
virtual controller first, so every part can be tried without hardware.
``map`` makes a mapping for a joystick SDL does not know, in the terminal (the
session's logic is in ``gorlix._mapper``); ``--mappings FILE`` loads such lines
before any device is looked at, in every mode.

Run as ``gorlix`` (the console script) or ``python -m gorlix``. ``--json``
prints one object of the same shape in every mode, its fields described in the
README; ``schema`` changes only when a field changes meaning or goes away.

Device names and SDL's messages are outside text: what goes to the terminal
shows their control characters escaped, so a name can neither drive the
terminal nor pass for the inspector's own lines.

Exit codes: 0 done (leaving the live view with q, Esc or Ctrl-C included),
1 SDL or a module of the package could not load, start or failed on the way,
or the output could not be written; 2 a usage error, an index with no
(suitable) device, or a terminal the live view cannot drive. Ctrl-C elsewhere
(a mapping session included) exits with 130; SIGTERM, SIGHUP and the other
signals that would end the process close everything, put the terminal back,
say so, then end the process by that signal.

``main()`` without arguments runs as the program. ``main([...])`` may also be
called by a program of its own: it then leaves alone what it did not open (the
caller's controllers, its SDL subsystems, its standard streams' descriptors).
"""

import argparse
import contextlib
import ctypes
import errno
import fcntl
import importlib
import itertools
import json
import math
import os
import random
import re
import select
import shutil
import signal
import stat
import sys
import termios
import textwrap
import threading
import time
import unicodedata

import gorlix
from gorlix import _mapper

PROG = "python -m gorlix"
# The version of the --json output's shape (2: "mappings" and "map").
JSON_SCHEMA = 2
EXIT_OK, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2

AXIS_NAMES = ("leftx", "lefty", "rightx", "righty", "lefttrigger", "righttrigger")
BUTTON_NAMES = (
    "a", "b", "x", "y", "back", "guide", "start", "leftstick", "rightstick",
    "leftshoulder", "rightshoulder", "dpup", "dpdown", "dpleft", "dpright",
    "misc1", "paddle1", "paddle2", "paddle3", "paddle4", "touchpad",
)
AXIS_MIN, AXIS_MAX = -32768, 32767
# SDL's hat positions (bits up 1, right 2, down 4, left 8).
HAT_POSITIONS = {0: "centered", 1: "up", 2: "right", 3: "up-right", 4: "down", 6: "down-right",
                 8: "left", 9: "up-left", 12: "down-left"}

VIRTUAL_NAME = "gorlix virtual controller"
# Keys of the live view that toggle a button of the virtual controller.
VIRTUAL_KEYS = {"a": 0, "b": 1, "x": 2, "y": 3}
# A bound on the finger walk, in case a device keeps answering.
MAX_FINGERS = 64
FRAME_SECONDS = 1 / 30
RUMBLE_DEFAULT = "1.0,1.0,500"
# SDL cuts longer rumble requests to this.
RUMBLE_MAX_MS = 0xFFFF
# What --json writes for floats that JSON has no number for.
NON_FINITE = {math.inf: "Infinity", -math.inf: "-Infinity"}


class Failure(Exception):
    """Ends the run: the message goes to stderr, the code is the exit status."""

    def __init__(self, message, code=EXIT_FAILURE):
        super().__init__(message)
        self.code = code


class OutputFailure(Exception):
    """stdout could not take the output: closed, full, a reader gone, a terminal gone."""

    def __init__(self, error=None):
        reason = "stdout is closed" if error is None else (
            getattr(error, "strerror", None) or str(error))
        super().__init__(f"cannot write the output: {reason}")


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived: unwind, clean up, then die of that signal."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


# --------------------------------------------------------------------------
# Text that reaches the terminal, and the output streams

# Control and format characters (ESC, BEL, CR, bidirectional overrides...) and
# line separators: a device name holding them could move the cursor, retitle
# the window or make its line pass for another.
_UNPRINTABLE = ("Cc", "Cf", "Cs", "Zl", "Zp")


def printable(text):
    """text with every control or format character escaped as Python writes it
    (\\x1b, \\u202e), and backslashes doubled, so the escapes stay unambiguous."""
    if text.isprintable() and "\\" not in text:
        return text
    return "".join(
        char.encode("unicode_escape").decode("ascii")
        if char == "\\" or unicodedata.category(char) in _UNPRINTABLE else char
        for char in text)


def _encodable(text, stream):
    # A name in another script than the stream's encoding can write (LANG=C
    # with PYTHONIOENCODING=ascii, a latin-1 terminal) is escaped, not fatal.
    encoding = getattr(stream, "encoding", None) or "utf-8"
    try:
        return text.encode(encoding, "backslashreplace").decode(encoding)
    except LookupError:
        return text


def write_out(text, end="\n"):
    """text and a newline on stdout, flushed: OutputFailure when it cannot be written."""
    stream = sys.stdout
    if stream is None:
        raise OutputFailure()
    try:
        stream.write(_encodable(text + end, stream))
        stream.flush()
    except (OSError, ValueError) as exc:  # ValueError: a stream closed by the program calling main()
        raise OutputFailure(exc) from None


def write_lines(lines):
    write_out("\n".join(printable(line) for line in lines))


def write_json(data):
    write_out(json.dumps(json_safe(data), indent=2, allow_nan=False))


def json_safe(value):
    """value with each non-finite float as the string Python's float() reads back
    ("NaN", "Infinity", "-Infinity"): JSON has no number for them."""
    if isinstance(value, float) and not math.isfinite(value):
        return NON_FINITE.get(value, "NaN")
    if isinstance(value, dict):
        return {key: json_safe(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(item) for item in value]
    return value


def tell(message):
    """One line on stderr, if one can be written there (it may be closed, full or a
    broken pipe: the exit status then says it all)."""
    _write_err(f"gorlix: {printable(message)}\n")


def _write_err(text):
    stream = sys.stderr
    if stream is None:
        return
    try:
        stream.write(_encodable(text, stream))
        stream.flush()
    except (OSError, ValueError):
        pass


def _reserve_closed_descriptors():
    """/dev/null on each standard descriptor that is closed (`2>&-`), so that no file
    SDL or the kernel hands us lands there (and gets SDL's own log lines). The
    streams Python made stay None: nothing is written to what was closed."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)


def _settle(stream):
    """Flushes a standard stream at the end of the run. Output it could not take
    would be tried again at exit, with a complaint and exit status 120: it goes
    to /dev/null instead."""
    if stream is None:
        return
    try:
        stream.flush()
    except (OSError, ValueError):
        try:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, stream.fileno())
            os.close(null)
        except (OSError, ValueError):
            pass


def _on_main_thread():
    # Signal handlers can be set from the main thread only (main() may be called from another).
    return threading.current_thread() is threading.main_thread()


# --------------------------------------------------------------------------
# Command line


def _led_color(text):
    parts = text.split(",")
    try:
        color = tuple(int(part) for part in parts)
    except ValueError:
        color = ()
    if len(color) != 3 or not all(0 <= value <= 255 for value in color):
        raise argparse.ArgumentTypeError(f"expected R,G,B with each 0..255, not {text!r}")
    return color


def _rumble_request(text):
    parts = text.split(",")
    try:
        low, high = float(parts[0]), float(parts[1])
        duration = int(parts[2]) if len(parts) == 3 else 500
    except (ValueError, IndexError):
        low = high = math.nan
        duration = 0
    if (len(parts) not in (2, 3) or not 0.0 <= low <= 1.0 or not 0.0 <= high <= 1.0
            or not 1 <= duration <= RUMBLE_MAX_MS):
        raise argparse.ArgumentTypeError(
            f"expected LOW,HIGH[,MS] with intensities 0..1 and 1..{RUMBLE_MAX_MS} ms, "
            f"not {text!r}")
    return low, high, duration


def _prog():
    # `python -m gorlix` runs the package's __main__.py; otherwise it is the
    # console script, or main() called by a program of its own.
    script = os.path.abspath(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return PROG if script == os.path.join(os.path.dirname(__file__), "__main__.py") else "gorlix"


class _Parser(argparse.ArgumentParser):
    """argparse drops what a stream could not take: here the help or the version
    that stdout cannot take is an output failure like any other."""

    def _print_message(self, message, file=None):
        if not message:
            return
        # None: the help or version for stdout, with stdout closed.
        if file is None or file is sys.stdout:
            write_out(message, end="")
        else:
            _write_err(message)

    def error(self, message):
        # argparse's own would send the usage to stdout when stderr is closed.
        _write_err(self.format_usage())
        _write_err(f"{self.prog}: error: {printable(message)}\n")
        raise SystemExit(EXIT_USAGE)


def build_parser():
    parser = _Parser(
        prog=_prog(),
        description="Inspect joysticks, game controllers and touch devices through gorlix. "
        "Without an action it lists them all.",
        epilog="No hardware at hand? Add --virtual: it plugs in a virtual game controller "
        "for the run, e.g. '%(prog)s --virtual --watch'.")
    parser.add_argument("--version", action="version", version=f"gorlix {gorlix.__version__}")
    parser.add_argument("--json", action="store_true",
                        help="print the listing (with the results of --rumble/--led) as JSON")
    parser.add_argument("--index", type=int, metavar="N",
                        help="the joystick device to use (default: the virtual controller "
                        "with --virtual, else the first game controller); a listing then "
                        "shows that device only")
    parser.add_argument("--watch", action="store_true",
                        help="live view of one device: a controller's axes and buttons, or a "
                        "joystick's axes, buttons and hats (q, Esc or Ctrl-C to leave)")
    parser.add_argument("--rumble", nargs="?", const=RUMBLE_DEFAULT, type=_rumble_request,
                        metavar="LOW,HIGH[,MS]",
                        help="rumble the controller: motor intensities 0..1 and a duration "
                        f"in ms (default {RUMBLE_DEFAULT})")
    parser.add_argument("--led", type=_led_color, metavar="R,G,B",
                        help="set the controller's LED color (each 0..255)")
    parser.add_argument("--virtual", action="store_true",
                        help="attach a virtual game controller for the run")
    parser.add_argument("--mappings", metavar="FILE",
                        help="load a file of game-controller mappings (one line per device, as "
                        "'map' writes them) before looking at the devices")
    parser.add_argument("--save", metavar="FILE",
                        help="with 'map': add the device's line to FILE, or replace its line "
                        "there, leaving the other lines as they are")
    parser.add_argument("command", nargs="?", choices=["map"],
                        help="'map': make a mapping for a joystick (any joystick, known to SDL "
                        "or not), naming each input of a game controller in turn; at the end "
                        "it prints the mapping line, applies it and shows the live view")
    return parser


def parse_args(argv):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.watch and (args.json or args.rumble or args.led):
        parser.error("--watch cannot be combined with --json, --rumble or --led")
    if args.command == "map" and (args.watch or args.rumble or args.led):
        parser.error("map cannot be combined with --watch, --rumble or --led")
    if args.save is not None and args.command != "map":
        parser.error("--save goes with map")
    return args


# --------------------------------------------------------------------------
# Modules and the SDL session


def _import(name):
    # A sibling module of another version fails the binding with AttributeError
    # or ValueError, not ImportError; whatever a module raises while it loads is
    # that module not loading.
    try:
        return importlib.import_module(f"gorlix.{name}"), None
    except Exception as exc:
        return None, f"{type(exc).__name__}: {exc}"


def _source_tree_hint():
    """What to do instead, when the gorlix found is a checkout's src/gorlix, unbuilt
    (python -m run from inside src/, or src/ on PYTHONPATH)."""
    here = os.path.dirname(os.path.abspath(gorlix.__file__))
    checkout = os.path.dirname(os.path.dirname(here))
    if os.path.exists(os.path.join(checkout, "CMakeLists.txt")) and not any(
            entry.endswith(".so") for entry in os.listdir(here)):
        return (f" ({here} is the source tree, which holds no built modules: run the installed "
                "package, with the gorlix command or python -m gorlix from outside src/)")
    return ""


def _require(name):
    module, error = _import(name)
    if module is None:
        raise Failure(f"cannot load gorlix.{name}: {error}{_source_tree_hint()}")
    return module


class SDLInfo:
    """What the package's modules do not report, asked of the SDL they use: versions,
    names as SDL's bytes, counts, and a plain joystick's inputs."""

    class _Version(ctypes.Structure):
        major: int
        minor: int
        patch: int
        _fields_ = [("major", ctypes.c_uint8), ("minor", ctypes.c_uint8),
                    ("patch", ctypes.c_uint8)]

    _FUNCTIONS = {
        "SDL_GetVersion": ([ctypes.c_void_p], None),
        "SDL_JoystickGetDeviceInstanceID": ([ctypes.c_int], ctypes.c_int32),
        "SDL_JoystickGetDeviceVendor": ([ctypes.c_int], ctypes.c_uint16),
        "SDL_JoystickGetDeviceProduct": ([ctypes.c_int], ctypes.c_uint16),
        "SDL_JoystickNameForIndex": ([ctypes.c_int], ctypes.c_char_p),
        "SDL_GameControllerNameForIndex": ([ctypes.c_int], ctypes.c_char_p),
        "SDL_JoystickOpen": ([ctypes.c_int], ctypes.c_void_p),
        "SDL_JoystickClose": ([ctypes.c_void_p], None),
        "SDL_JoystickInstanceID": ([ctypes.c_void_p], ctypes.c_int32),
        "SDL_JoystickGetAttached": ([ctypes.c_void_p], ctypes.c_int),
        "SDL_JoystickNumAxes": ([ctypes.c_void_p], ctypes.c_int),
        "SDL_JoystickNumButtons": ([ctypes.c_void_p], ctypes.c_int),
        "SDL_JoystickNumHats": ([ctypes.c_void_p], ctypes.c_int),
        "SDL_JoystickGetAxis": ([ctypes.c_void_p, ctypes.c_int], ctypes.c_int16),
        "SDL_JoystickGetButton": ([ctypes.c_void_p, ctypes.c_int], ctypes.c_uint8),
        "SDL_JoystickGetHat": ([ctypes.c_void_p, ctypes.c_int], ctypes.c_uint8),
        "SDL_GetError": ([], ctypes.c_char_p),
        "SDL_GameControllerAddMapping": ([ctypes.c_char_p], ctypes.c_int),
    }

    def __init__(self):
        try:
            self.path = gorlix.sdl_library()
            lib = self.lib = ctypes.CDLL(self.path)
            for name, (argtypes, restype) in self._FUNCTIONS.items():
                function = getattr(lib, name)
                function.argtypes = argtypes
                function.restype = restype
        except Exception as exc:
            raise Failure(f"cannot reach the SDL of gorlix's modules: {type(exc).__name__}: "
                          f"{exc}") from None

    def summary(self):
        version = self._Version()
        self.lib.SDL_GetVersion(ctypes.byref(version))
        return {"version": f"{version.major}.{version.minor}.{version.patch}",
                "compat": sdl3_mapped(), "library": self.path}

    def add_mapping(self, line):
        """Hands SDL one mapping line: (1 added, 0 replaced or -1 refused, SDL's reason)."""
        result = self.lib.SDL_GameControllerAddMapping(line)
        reason = (self.lib.SDL_GetError() or b"").decode("utf-8", "replace") if result < 0 else ""
        return result, reason

    def names(self, index):
        """The device's name and its game-controller name, as SDL's bytes (None: no name)."""
        return (self.lib.SDL_JoystickNameForIndex(index),
                self.lib.SDL_GameControllerNameForIndex(index))

    def device(self, index):
        """Instance id, vendor and product ids, axis, button and hat counts (None: unknown)."""
        lib = self.lib
        info = {"instance_id": lib.SDL_JoystickGetDeviceInstanceID(index),
                "vendor_id": lib.SDL_JoystickGetDeviceVendor(index),
                "product_id": lib.SDL_JoystickGetDeviceProduct(index),
                "axes": None, "buttons": None, "hats": None}
        if info["instance_id"] < 0:
            info["instance_id"] = None
        # Counts need the device open; SDL counts opens, so ours is undone at once.
        handle = lib.SDL_JoystickOpen(index)
        if handle:
            info["axes"] = lib.SDL_JoystickNumAxes(handle)
            info["buttons"] = lib.SDL_JoystickNumButtons(handle)
            info["hats"] = lib.SDL_JoystickNumHats(handle)
            lib.SDL_JoystickClose(handle)
        return info


def sdl3_mapped(maps="/proc/self/maps"):
    """True when SDL 3 is loaded in the process: the SDL 2 API then comes from
    sdl2-compat, whatever version number it reports."""
    # SDL 3's own file, under its soname or as auditwheel renames it in a wheel.
    sdl3 = re.compile(r"libSDL3(-[0-9a-f]{8})?\.so")
    try:
        with open(maps) as f:
            return any(sdl3.match(os.path.basename(line.split(maxsplit=5)[-1]))
                       for line in f if "/" in line)
    except OSError:
        return False


def _decoded(name):
    return None if name is None else name.decode("utf-8", "replace")


def _hex(name):
    return None if name is None else name.hex()


class Session:
    """SDL's game-controller subsystem for one run, the virtual controller if
    asked for, and the controllers opened on the way, all closed on exit.
    What was open before the run stays open."""

    def __init__(self, virtual, mappings=None):
        self.mappings_path = mappings
        self.mappings = None
        self.controller = _require("controller")
        self.joystick = _require("joystick")
        self.base = _require("base")
        self.testing = _require("testing") if virtual else None
        self.touch, self.touch_error = _import("touch")
        self.sdl = SDLInfo()
        self.virtual = None
        self.opened = []
        self.started = False

    def __enter__(self):
        # Someone else's subsystem (the inspector run in-process) stays running.
        if not self.controller.get_init():
            try:
                self.controller.init()
            except self.base.error as exc:
                raise Failure(f"SDL's game-controller subsystem could not start: {exc}") from None
            self.started = True
        try:
            # Before any device is looked at, and before the virtual one is plugged in.
            if self.mappings_path is not None:
                self.mappings = load_mappings(self.sdl, self.mappings_path)
            if self.testing is not None:
                self.virtual = self.testing.VirtualController(VIRTUAL_NAME).attach()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc_info):
        self.close()

    def close(self):
        # Controllers first, then the device under them, then the subsystem.
        for gamepad in self.opened:
            gamepad.quit()
        self.opened.clear()
        if self.virtual is not None:
            self.virtual.detach()
            self.virtual = None
        if self.started:
            self.controller.quit()
            self.started = False

    @property
    def virtual_index(self):
        return self.virtual.device_index if self.virtual is not None else None

    def virtual_behind(self, index):
        """The kit's device when the device at index is the virtual one, else None."""
        if self.virtual is not None and index == self.virtual.device_index:
            return self.virtual
        return None

    def count(self):
        return self.controller.get_count()

    def check_index(self, index):
        count = self.count()
        if not 0 <= index < count:
            found = f"{count} joystick{'' if count == 1 else 's'} found"
            raise Failure(f"no joystick at index {index} ({found})", EXIT_USAGE)

    def pick_controller(self, index):
        """The device index to act on: checked, and a game controller."""
        if index is None:
            if self.virtual is not None:
                return self.virtual.device_index
            for candidate in range(self.count()):
                if self.controller.is_controller(candidate):
                    return candidate
            raise Failure("no game controller found (plug one in, or try --virtual)")
        self.check_index(index)
        if not self.controller.is_controller(index):
            raise Failure(f"joystick {index} is not a game controller", EXIT_USAGE)
        return index

    def pick_device(self, index):
        """The device to watch: checked; by default a game controller, else any joystick."""
        if index is not None:
            self.check_index(index)
            return index
        if self.virtual is not None or any(map(self.controller.is_controller, range(self.count()))):
            return self.pick_controller(None)
        if self.count():
            return 0
        raise Failure("no joystick found (plug one in, or try --virtual)")

    def open(self, index):
        probe = object()
        try:
            gamepad = self.controller.Controller(index)
        except self.base.error as exc:
            raise Failure(f"cannot open game controller {index}: {exc}") from None
        # Controller(index) hands back the live object that already holds the device:
        # the caller's, when main() runs in-process, or one of ours. A new object is
        # referenced by nothing but this frame (the module's list holds no references).
        if sys.getrefcount(gamepad) <= sys.getrefcount(probe):
            self.opened.append(gamepad)
        return gamepad

    def index_of(self, instance):
        """The device index of the joystick with that instance id, None when it is gone."""
        for index in range(self.count()):
            if self.sdl.lib.SDL_JoystickGetDeviceInstanceID(index) == instance:
                return index
        return None

    def owns(self, gamepad):
        return any(gamepad is mine for mine in self.opened)


# --------------------------------------------------------------------------
# Listing


def joystick_info(session, index):
    info = {"index": index, "instance_id": None, "name": None, "name_hex": None, "guid": None,
            "vendor_id": None, "product_id": None, "axes": None, "buttons": None, "hats": None,
            "game_controller": False, "controller_name": None, "controller_name_hex": None,
            "mapping": None, "virtual": index == session.virtual_index, "error": None}
    errors = []
    info.update(session.sdl.device(index))
    name, controller_name = session.sdl.names(index)
    info["name"], info["name_hex"] = _decoded(name), _hex(name)
    try:
        info["guid"] = session.joystick.Joystick(index).get_guid()
    except RuntimeError as exc:
        errors.append(f"guid: {exc}")
    try:
        info["game_controller"] = session.controller.is_controller(index)
        if info["game_controller"]:
            info["controller_name"] = _decoded(controller_name)
            info["controller_name_hex"] = _hex(controller_name)
            info["mapping"] = session.open(index).get_mapping()
    except (RuntimeError, Failure) as exc:
        errors.append(str(exc))
    except UnicodeDecodeError as exc:
        # A mapping written by another program can hold any bytes.
        errors.append(f"mapping: not UTF-8 ({exc.reason} at byte {exc.start})")
    if errors:
        info["error"] = "; ".join(errors)
    return info


def touch_info(session):
    touch = session.touch
    if touch is None:
        return {"available": False, "error": session.touch_error, "devices": []}
    devices = []
    for index in range(touch.get_num_devices()):
        device = {"index": index, "id": None, "fingers": None, "error": None}
        devices.append(device)
        try:
            device["id"] = touch.get_device(index)
            fingers = []
            # get_num_fingers refuses a device with no finger down: walk instead.
            for finger_index in range(MAX_FINGERS):
                finger = touch.get_finger(device["id"], finger_index)
                if finger is None:
                    break
                fingers.append(finger)
            device["fingers"] = fingers
        except RuntimeError as exc:
            device["error"] = str(exc)
    return {"available": True, "error": None, "devices": devices}


def listing(session, index):
    """The --json object: the same fields in every mode (rumble and led are
    None unless asked for)."""
    if index is not None:
        session.check_index(index)
        indices = [index]
    else:
        indices = range(session.count())
    return {"schema": JSON_SCHEMA, "gorlix": gorlix.__version__, "sdl": session.sdl.summary(),
            "joysticks": [joystick_info(session, i) for i in indices],
            "touch": touch_info(session), "rumble": None, "led": None,
            "mappings": session.mappings, "map": None}


def _plural(count, word):
    return f"{count} {word}{'' if count == 1 else 's'}"


def format_sdl(sdl):
    compat = " (sdl2-compat: SDL 2's API over SDL 3)" if sdl["compat"] else ""
    return f"SDL {sdl['version']}{compat}, {sdl['library']}"


def format_listing(data, width=80):
    """The text listing's lines (device names as SDL gave them: write_lines escapes)."""
    lines = [format_sdl(data["sdl"])]
    joysticks = data["joysticks"]
    if joysticks:
        lines.append(f"joysticks: {len(joysticks)}")
    else:
        lines.append("joysticks: none (try --virtual for a virtual game controller)")
    for info in joysticks:
        name = info["name"] if info["name"] is not None else "(no name)"
        lines.append(f"  #{info['index']}  {name}{'  [virtual]' if info['virtual'] else ''}")
        lines.append(f"      GUID        {info['guid'] or '(unknown)'}")
        ids = [f"instance {info['instance_id']}" if info["instance_id"] is not None else None]
        if info["vendor_id"] is not None:
            ids.append(f"vendor 0x{info['vendor_id']:04x}, product 0x{info['product_id']:04x}")
        lines.append(f"      device      {', '.join(i for i in ids if i) or '(unknown)'}")
        if info["axes"] is not None:
            axes = f"{info['axes']} {'axis' if info['axes'] == 1 else 'axes'}"
            lines.append(f"      inputs      {axes}, {_plural(info['buttons'], 'button')}, "
                         f"{_plural(info['hats'], 'hat')}")
        if info["game_controller"]:
            controller_name = info["controller_name"]
            said = f" ({controller_name})" if controller_name not in (None, info["name"]) else ""
            lines.append(f"      controller  yes{said}")
        else:
            lines.append("      controller  no")
        if info["mapping"] is not None:
            bindings = " ".join(f"{key}:{value}" for key, value in info["mapping"].items())
            lines.extend(textwrap.wrap(bindings or "(no bindings)", width=max(40, width - 1),
                                       initial_indent="      mapping     ",
                                       subsequent_indent=" " * 18))
        if info["error"]:
            lines.append(f"      error       {info['error']}")
    touch = data["touch"]
    if not touch["available"]:
        lines.append(f"touch: unavailable ({touch['error']})")
    elif not touch["devices"]:
        lines.append("touch devices: none (SDL lists touch devices only while its video "
                     "subsystem runs)")
    else:
        lines.append(f"touch devices: {len(touch['devices'])}")
        for device in touch["devices"]:
            if device["fingers"] is None:
                lines.append(f"  #{device['index']}  id {device['id']}: {device['error']}")
                continue
            lines.append(f"  #{device['index']}  id {device['id']}: "
                         f"{_plural(len(device['fingers']), 'finger')} down")
            for finger in device["fingers"]:
                lines.append(f"      finger {finger['id']}: x {finger['x']:.3f} "
                             f"y {finger['y']:.3f} pressure {finger['pressure']:.3f}")
    return lines


# --------------------------------------------------------------------------
# Mapping files


# A line longer than this is no mapping line (those of SDL's own database are
# under 1 kB), and a file larger than this no mapping file: reading stops there.
MAPPING_LINE_MAX = 64 * 1024
MAPPING_FILE_MAX = 64 * 1024 * 1024
# How often the progress of a long load is redrawn on a terminal.
PROGRESS_SECONDS = 0.2


def _lines_bounded(f, path):
    """(number, line) for each line of f, its b"\n" cut off, as SDL's loader splits
    them; Failure at a line or a file past the bounds."""
    size = 0
    for number in itertools.count(1):
        raw = f.readline(MAPPING_LINE_MAX + 1)
        if not raw:
            return
        size += len(raw)
        if len(raw) > MAPPING_LINE_MAX and not raw.endswith(b"\n"):
            raise Failure(f"{path}: line {number} is longer than {MAPPING_LINE_MAX} bytes: "
                          "not a mapping file")
        if size > MAPPING_FILE_MAX:
            raise Failure(f"{path}: larger than {MAPPING_FILE_MAX // 2**20} MiB: not a mapping "
                          "file")
        yield number, raw[:-1] if raw.endswith(b"\n") else raw


class _Progress:
    """One line on stderr, redrawn in place, while a long load runs: only on a terminal."""

    def __init__(self):
        stream = sys.stderr
        self.on = stream is not None and _isatty(stream)
        self.next = time.monotonic() + PROGRESS_SECONDS
        self.width = 0

    def show(self, text):
        if not self.on or time.monotonic() < self.next:
            return
        self.next = time.monotonic() + PROGRESS_SECONDS
        text = f"gorlix: {text}"
        _write_err("\r" + text.ljust(self.width))
        self.width = len(text)

    def done(self):
        if self.on and self.width:
            _write_err("\r" + " " * self.width + "\r")
            self.width = 0


def _isatty(stream):
    try:
        return stream.isatty()
    except (OSError, ValueError):
        return False


def load_mappings(sdl, path):
    """Hands SDL each line of the file that SDL's own loader would hand it, cut as it
    cuts them, and says what a game that loads the file gets: the lines taken, those
    for other platforms, those the loader skips (with why) and those SDL refused."""
    result = {"file": path, "loaded": 0, "other_platforms": 0, "skipped": [], "refused": []}
    progress = _Progress()
    try:
        with open(path, "rb") as f:
            for number, line in _lines_bounded(f, path):
                progress.show(f"loading {path}: line {number}, {result['loaded']} taken")
                # The loader reads each line as a C string: a NUL ends it, and, since the
                # end of the line is looked for in that string, ends the file too.
                nul = line.find(b"\0")
                if nul >= 0:
                    line = line[:nul]
                platform, why = _mapper.loader_platform(line)
                if why is not None:
                    if line.strip() and not line.startswith(b"#"):
                        result["skipped"].append({"line": number, "reason": why})
                elif not _mapper.loader_takes(platform):
                    result["other_platforms"] += 1
                else:
                    added, reason = sdl.add_mapping(line)
                    if added < 0:
                        result["refused"].append({"line": number,
                                                  "reason": reason or "refused by SDL"})
                    else:
                        result["loaded"] += 1
                if nul >= 0:
                    result["skipped"].append(
                        {"line": number, "reason": "a NUL byte: SDL's loader reads nothing "
                         "after it, in this line or the file"})
                    break
    except OSError as exc:
        raise Failure(f"cannot read the mappings {path}: {exc.strerror or exc}") from None
    finally:
        progress.done()
    return result


def format_mappings(mappings):
    others = mappings["other_platforms"]
    skipped = mappings["skipped"]
    lines = [f"mappings from {mappings['file']}: {_plural(mappings['loaded'], 'line')} taken"
             + (f", {others} for other platforms" if others else "")
             + (f", {len(skipped)} skipped by SDL's loader" if skipped else "")
             + f", {len(mappings['refused'])} refused"]
    lines += [f"  line {item['line']}: skipped: {item['reason']}" for item in skipped]
    lines += [f"  line {item['line']}: {item['reason']}" for item in mappings["refused"]]
    return lines


def _is_device_line(line, guid, crc):
    """Whether a line of the file is the device's own as SDL's loader on Linux sees it:
    its GUID (the name's CRC aside), a Linux platform, and a name CRC that is the
    device's or none."""
    if _mapper.mapping_guid(line.split(b",", 1)[0].decode("ascii", "replace")) != guid:
        return False
    platform, _ = _mapper.loader_platform(line)
    return _mapper.loader_takes(platform) and _mapper.line_crc(line) in (0, crc)


def mapping_text(old, line, device_guid=None):
    """The file's new bytes with line in place of the device's own lines (the first of
    them; SDL would take the last), or after the others, and what was done: "replaced"
    or "added". Lines with the device's GUID that are for another name (a CRC of
    another name in the GUID or a crc: field) stay; so does every other line, byte for
    byte."""
    guid = line.split(",", 1)[0]
    crc = _mapper.guid_crc(device_guid or "")
    new = line.encode("utf-8") + b"\n"
    kept, replaced = [], False
    pieces = old.split(b"\n")
    for raw in [piece + b"\n" for piece in pieces[:-1]] + [pieces[-1]] * bool(pieces[-1]):
        if _is_device_line(raw.rstrip(b"\n"), guid, crc):
            if not replaced:
                kept.append(new)
            replaced = True
        else:
            kept.append(raw)
    if not replaced:
        if kept and not kept[-1].endswith(b"\n"):
            kept.append(b"\n")
        kept.append(new)
    return b"".join(kept), "replaced" if replaced else "added"
def save_mapping(path, line, device_guid=None):
    """Writes line into the mapping file at path in place of the device's own line, or
    after the others (see mapping_text). Returns "replaced" or "added".

    The new text goes to a file beside the old one, flushed to disk, then renamed over
    it: whatever ends the process, the file holds the old bytes or the new. A symlink's
    target is what gets written; the new file keeps the old one's mode (and, as root,
    its owner). Saves of one file wait for each other (a lock beside it), in one
    process or in several. On any
    failure the old file is left as it was, and the Failure says so."""
    target = os.path.realpath(path)
    folder, base = os.path.split(target)
    unchanged = f"{path} is unchanged" if os.path.lexists(path) else "nothing was written"

    def failure(reason):
        if isinstance(reason, OSError):
            reason = reason.strerror or str(reason)
        return Failure(f"cannot write {path}: {reason}; {unchanged}")

    try:
        lock = os.open(os.path.join(folder, f".{base}.lock"),
                       os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError as exc:
        raise failure(exc) from None
    try:
        try:
            # flock, not lockf: a lock of the open file, so that two threads of one
            # process (main() called by a program of its own) wait for each other too.
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                tell(f"waiting for another save of {path}")
                fcntl.flock(lock, fcntl.LOCK_EX)
        except OSError as exc:
            raise failure(exc) from None
        _remove_stale_copies(folder, base)
        return _save_locked(target, line, device_guid, failure)
    finally:
        # Closing it lets the lock go; the save is whole either way.
        with contextlib.suppress(OSError):
            os.close(lock)


# The new file's name beside the old: ".NAME." and 8 random characters, then ".new".
_COPY_LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789"


def _copy_name(base, tag):
    return f".{base}.{tag}.new"


def _remove_stale_copies(folder, base):
    """New files that a killed save left beside the old one (the lock is ours: no
    save is writing one now)."""
    prefix, suffix = f".{base}.", ".new"
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        tag = name[len(prefix):-len(suffix)]
        if (name.startswith(prefix) and name.endswith(suffix) and len(tag) == 8
                and all(char in _COPY_LETTERS for char in tag)):
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(folder, name))


def _read_old(fd, failure):
    with os.fdopen(fd, "rb") as f:
        try:
            info = os.fstat(f.fileno())
        except OSError as exc:
            raise failure(exc) from None
        if not stat.S_ISREG(info.st_mode):
            raise failure("not a regular file")
        if info.st_size > MAPPING_FILE_MAX:
            raise failure(f"larger than {MAPPING_FILE_MAX // 2**20} MiB")
        chunks, size = [], 0
        try:
            while size <= MAPPING_FILE_MAX:
                chunk = f.read(1 << 16)
                if not chunk:
                    break
                chunks.append(chunk)
                size += len(chunk)
        except OSError as exc:
            raise failure(exc) from None
        if size > MAPPING_FILE_MAX:
            raise failure(f"larger than {MAPPING_FILE_MAX // 2**20} MiB")
    return b"".join(chunks), info


def _save_locked(target, line, device_guid, failure):
    try:
        # Opened for writing, as a save in place would: a file the user may not write
        # is not replaced either.
        fd = os.open(target, os.O_RDWR | os.O_CLOEXEC)
    except FileNotFoundError:
        old, info = b"", None
    except OSError as exc:
        raise failure(exc) from None
    else:
        try:
            old, info = _read_old(fd, failure)
        except OSError as exc:  # closing it failed
            raise failure(exc) from None
    nul = old.find(b"\0")
    if nul >= 0:
        number = old.count(b"\n", 0, nul) + 1
        raise failure(f"line {number} holds a NUL byte, after which SDL's loader reads nothing")
    if info is not None and info.st_uid != os.geteuid() and os.geteuid() != 0:
        raise failure(f"a new file would not keep its owner (uid {info.st_uid})")
    text, action = mapping_text(old, line, device_guid)
    folder, base = os.path.split(target)
    copy = None
    try:
        for _ in range(100):
            copy = os.path.join(folder, _copy_name(
                base, "".join(random.choice(_COPY_LETTERS) for _ in range(8))))
            try:
                # A new file gets the mode the umask leaves of 0666, as open() gives.
                fd = os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC,
                             0o600 if info is not None else 0o666)
                break
            except FileExistsError:
                copy = None
        else:
            raise FileExistsError(errno.EEXIST, "no free name for the new file")
        with os.fdopen(fd, "wb") as f:
            if info is not None:
                if os.geteuid() == 0:
                    os.fchown(f.fileno(), info.st_uid, info.st_gid)
                elif info.st_gid != os.fstat(f.fileno()).st_gid:
                    os.fchown(f.fileno(), -1, info.st_gid)
                os.fchmod(f.fileno(), stat.S_IMODE(info.st_mode))
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.rename(copy, target)
        copy = None
    except OSError as exc:
        raise failure(exc) from None
    finally:
        if copy is not None:
            with contextlib.suppress(OSError):
                os.unlink(copy)
    # The rename itself reaches the disk with the folder.
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    except OSError:
        pass
    return action


# --------------------------------------------------------------------------
# Outputs: rumble and LED


def rumble(session, gamepad, request):
    low, high, duration = request
    result = {"index": gamepad.id, "low": low, "high": high, "duration_ms": duration}
    virtual = session.virtual_behind(gamepad.id)
    if virtual is not None:
        virtual.clear_records()
    try:
        result["ok"] = gamepad.rumble(low, high, duration)
        if result["ok"]:
            # The motors run for the duration; closing the device would cut
            # them short. SDL stops them itself at the first update past it.
            deadline = time.monotonic() + duration / 1000
            while time.monotonic() < deadline:
                session.joystick.update()
                time.sleep(min(0.01, max(0.0, deadline - time.monotonic())))
            session.joystick.update()
    except BaseException:
        # Cut short: the motors must not run on.
        gamepad.stop_rumble()
        raise
    # A controller of the caller's keeps whatever SDL runs on it after ours.
    if session.owns(gamepad):
        gamepad.stop_rumble()
    if virtual is not None:
        result["received"] = [list(pair) for pair in virtual.rumbles]
    return result


def set_led(session, gamepad, color):
    result = {"index": gamepad.id, "color": list(color)}
    virtual = session.virtual_behind(gamepad.id)
    if virtual is not None:
        virtual.clear_records()
    result["ok"] = gamepad.set_led(color)
    if virtual is not None:
        result["received"] = [list(rgb) for rgb in virtual.leds]
    return result


def format_outputs(results):
    lines = []
    if "rumble" in results:
        r = results["rumble"]
        state = "done" if r["ok"] else "refused by the device"
        lines.append(f"rumble on #{r['index']}: low {r['low']:g}, high {r['high']:g} for "
                     f"{r['duration_ms']} ms: {state}")
        if "received" in r:
            received = ", ".join(f"({low}, {high})" for low, high in r["received"])
            lines.append(f"  the virtual controller received: {received or 'nothing'}")
    if "led" in results:
        r = results["led"]
        state = "done" if r["ok"] else "refused by the device"
        lines.append(f"LED on #{r['index']}: {','.join(map(str, r['color']))}: {state}")
        if "received" in r:
            received = ", ".join(f"({red}, {green}, {blue})" for red, green, blue in r["received"])
            lines.append(f"  the virtual controller received: {received or 'nothing'}")
    return lines


# --------------------------------------------------------------------------
# Live view


def axis_bar(value, width):
    """A bar centred on 0: '#' from the centre out to the value."""
    width = max(3, width | 1)
    half = width // 2
    span = -AXIS_MIN if value < 0 else AXIS_MAX
    reach = round(abs(value) * half / span)
    cells = ["-"] * width
    cells[half] = "|"
    if value < 0:
        for cell in range(half - reach, half):
            cells[cell] = "#"
    else:
        for cell in range(half + 1, half + 1 + reach):
            cells[cell] = "#"
    return "[" + "".join(cells) + "]"


def render(title, hint, axes, buttons, columns, rows=None, *, hats=(), axis_names=AXIS_NAMES,
           button_names=BUTTON_NAMES, hat_names=()):
    """The lines of one frame of the live view, at most rows of them (None: all).

    hint is the quit hint, or its forms from the longest down: the longest that
    fits is shown, second, and is never cut. With too few rows for everything the
    buttons show as the list of those pressed, then lines go from the end; the
    last row then says what went and how many rows would show it."""
    width = max(1, columns - 1)
    hints = (hint,) if isinstance(hint, str) else tuple(hint)
    hint = next((form for form in hints if len(form) <= width), hints[-1])
    # A row is 26 columns besides the bar, and the last column stays free.
    bar_width = max(3, min(41, columns - 27))
    bar_width -= 1 - bar_width % 2
    axis_rows = [f"  {number} {name:<12} {axis_bar(value, bar_width)} {value:+6d}"
                 for number, (name, value) in enumerate(zip(axis_names, axes))]
    name_width = max(map(len, button_names[:len(buttons)]), default=0)
    marks = [f"[{'X' if pressed else ' '}] {name:<{name_width}}"
             for name, pressed in zip(button_names, buttons)]
    per_row = max(1, (columns - 2) // (5 + name_width))
    button_rows = ["  " + " ".join(marks[start:start + per_row]).rstrip()
                   for start in range(0, len(marks), per_row)]
    hat_rows = [f"  {number} {name:<12} {HAT_POSITIONS.get(value, f'0x{value:02x}')}"
                for number, (name, value) in enumerate(zip(hat_names, hats))]
    sections = [(name, lines) for name, lines in
                (("axes", axis_rows), ("buttons", button_rows), ("hats", hat_rows)) if lines]
    full = [title, hint]
    for name, lines in sections:
        full += ["", name, *lines]
    if rows is None or len(full) <= rows:
        return full
    if rows < 3:
        return [title, hint][-rows:]
    # Short of rows: no blank lines, and the button grid gives way to the names
    # of the pressed buttons.
    body = []
    for name, lines in sections:
        if name == "buttons":
            pressed = " ".join(n for n, on in zip(button_names, buttons) if on) or "none"
            body += [(name, line) for line in textwrap.wrap(
                f"buttons pressed: {pressed}", width, subsequent_indent="  ")]
        else:
            body += [(name, line) for line in (name, *lines)]
    note = f"(only pressed buttons: {len(full)} rows for all)" if button_rows else None
    if len(body) + 2 + (note is not None) <= rows:
        return [title, hint, *(line for _, line in body), *([note] if note else [])]
    keep = rows - 3
    cut = list(dict.fromkeys(name for name, _ in body[keep:]))
    return [title, hint, *(line for _, line in body[:keep]),
            f"({', '.join(cut)} cut: {len(full)} rows show all)"]


class Escapes:
    """What the live view writes to the terminal, as its terminfo entry has it.
    move(row, column) is 0-based; an empty string is an ability the terminal lacks."""

    def __init__(self, move, *, clear_line="", clear_rest="", clear="", enter="", leave="",
                 hide="", show=""):
        self.move = move
        self.clear_line, self.clear_rest, self.clear = clear_line, clear_rest, clear
        self.enter, self.leave, self.hide, self.show = enter, leave, hide, show


# For a Python built without curses: what xterm and its kin understand.
ANSI_ESCAPES = Escapes(lambda row, column: f"\x1b[{row + 1};{column + 1}H", clear_line="\x1b[K",
                       clear_rest="\x1b[J", clear="\x1b[H\x1b[J", enter="\x1b[?1049h",
                       leave="\x1b[?1049l", hide="\x1b[?25l", show="\x1b[?25h")
# terminfo's padding, $<5> or $<2*/>: delays for old hardware terminals, not text.
_PADDING = re.compile(rb"\$<[0-9.]*[*/]*>")


def terminal_escapes(fd, command="--watch"):
    """The escapes for the terminal on fd, named by TERM; Failure (naming the command)
    for a terminal that cannot place the cursor (TERM=dumb) or that is not known."""
    term = os.environ.get("TERM", "")
    if not term:
        raise Failure(f"{command} needs to know the terminal, and TERM is not set", EXIT_USAGE)
    cannot = f"{command} cannot drive this terminal: TERM={term} cannot place the cursor"
    try:
        import curses
    except ImportError:
        if term in ("dumb", "unknown"):
            raise Failure(cannot, EXIT_USAGE) from None
        return ANSI_ESCAPES
    try:
        # Called again in one process, setupterm keeps the first terminal it set up.
        curses.setupterm(term, fd)
    except curses.error:
        raise Failure(f"{command} does not know the terminal TERM={term} (no terminfo entry)",
                      EXIT_USAGE) from None

    def text(value):
        try:
            return _PADDING.sub(b"", value or b"").decode("ascii")
        except UnicodeDecodeError:
            return ""

    def capability(name):
        return text(curses.tigetstr(name))

    cup = curses.tigetstr("cup")
    if not cup or not text(curses.tparm(cup, 0, 0)):
        raise Failure(cannot, EXIT_USAGE)
    return Escapes(lambda row, column: text(curses.tparm(cup, row, column)),
                   clear_line=capability("el"), clear_rest=capability("ed"),
                   clear=capability("clear"), enter=capability("smcup"),
                   leave=capability("rmcup"), hide=capability("civis"), show=capability("cnorm"))


@contextlib.contextmanager
def _signals_held():
    """Signals wait (blocked) until the block ends, then arrive as usual."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


@contextlib.contextmanager
def _sigint_dropped():
    """A Ctrl-C meanwhile is dropped."""
    if not _on_main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


@contextlib.contextmanager
def _restoring():
    """While the terminal is put back, any signal (SIGTERM's handler, a default action)
    would stop that half-way: it waits until the block is done. A second Ctrl-C is
    dropped (it arrives, on unblocking, while SIGINT is still ignored)."""
    with _sigint_dropped(), _signals_held():
        yield


class Terminal:
    """The terminal for the live view: keys one at a time without echo, the
    alternate screen, no cursor (each as far as the terminal has it); all undone
    on leave, also on a signal."""

    def __init__(self, stdin, stdout, escapes):
        self.out = stdout
        self.escapes = escapes
        self.fd = stdin.fileno() if stdin is not None and stdin.isatty() else None
        self.saved = None
        self.active = False

    def _write(self, text):
        try:
            self.out.write(_encodable(text, self.out))
            self.out.flush()
        except (OSError, ValueError):
            raise Failure("the terminal went away") from None

    def enter(self):
        escapes = self.escapes
        # Whatever the terminal has been given by the time a signal arrives, leave()
        # undoes: signals wait while the two go together.
        with _signals_held():
            self.active = True
            if self.fd is not None:
                try:
                    self.saved = termios.tcgetattr(self.fd)
                    mode = termios.tcgetattr(self.fd)
                    # Signals stay on: Ctrl-C still raises KeyboardInterrupt.
                    mode[3] &= ~(termios.ECHO | termios.ICANON)
                    mode[6][termios.VMIN] = 1
                    mode[6][termios.VTIME] = 0
                    termios.tcsetattr(self.fd, termios.TCSAFLUSH, mode)
                except termios.error:
                    raise Failure("the terminal went away") from None
            self._write(escapes.enter + (escapes.clear or escapes.move(0, 0) + escapes.clear_rest)
                        + escapes.hide)

    def leave(self):
        if not self.active:
            return
        escapes = self.escapes
        with _restoring():
            self.active = False
            try:
                # Without an alternate screen, the view is cleared away.
                self._write(escapes.show + (escapes.leave or escapes.clear))
            except Failure:
                pass  # the terminal is gone; its settings still go back
            if self.saved is not None:
                try:
                    # Keys typed into the view are dropped, not left to the shell.
                    termios.tcsetattr(self.fd, termios.TCSAFLUSH, self.saved)
                except termios.error:
                    pass

    def suspend(self, signum, frame):
        """Ctrl-Z: hand the shell a clean terminal, take the view back on fg."""
        was_active = self.active
        self.leave()
        signal.signal(signal.SIGTSTP, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTSTP)
        # Resumed.
        signal.signal(signal.SIGTSTP, self.suspend)
        if was_active:
            self.enter()

    def keys(self, timeout):
        """Keys pressed within the timeout (the whole sequence of one key press)."""
        if self.fd is None:
            time.sleep(timeout)
            return b""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return b""
        try:
            keys = os.read(self.fd, 64)
        except OSError:
            keys = b""
        if not keys:
            # A terminal that hung up reads as an end of file (or fails).
            raise Failure("the terminal went away")
        return keys

    def draw(self, lines, columns, rows):
        escapes = self.escapes
        # One column short: a full line would leave the cursor waiting to wrap,
        # and erasing from there takes the last character with it.
        width = max(1, columns - 1)
        text = []
        for row, line in enumerate(lines[:rows]):
            shown = printable(line)[:width]
            text.append(escapes.move(row, 0) + shown
                        + (escapes.clear_line or " " * (width - len(shown))))
        if len(lines) < rows:
            if escapes.clear_rest:
                text.append(escapes.move(len(lines), 0) + escapes.clear_rest)
            else:
                text += [escapes.move(row, 0) + (escapes.clear_line or " " * width)
                         for row in range(len(lines), rows)]
        self._write("".join(text))


class ControllerInputs:
    """A game controller's axes and buttons, by SDL's game-controller names."""

    axis_names, button_names, hat_names = AXIS_NAMES, BUTTON_NAMES, ()

    def __init__(self, gamepad):
        self.gamepad = gamepad

    def attached(self):
        return self.gamepad.attached()

    def read(self):
        gamepad = self.gamepad
        return ([gamepad.get_axis(axis) for axis in range(len(AXIS_NAMES))],
                [gamepad.get_button(button) for button in range(len(BUTTON_NAMES))], [])

    def close(self):
        pass  # the session closes what it opened


class JoystickInputs:
    """A joystick that is no game controller: its axes, buttons and hats as SDL's
    joystick calls report them, named as mappings name them (a0, b0, h0)."""

    def __init__(self, sdl, index):
        self.lib = lib = sdl.lib
        self.handle = lib.SDL_JoystickOpen(index)
        if not self.handle:
            error = (lib.SDL_GetError() or b"").decode("utf-8", "replace")
            raise Failure(f"cannot open joystick {index}: {error}")
        handle = self.handle
        self.axis_names = tuple(f"a{i}" for i in range(max(0, lib.SDL_JoystickNumAxes(handle))))
        self.button_names = tuple(
            f"b{i}" for i in range(max(0, lib.SDL_JoystickNumButtons(handle))))
        self.hat_names = tuple(f"h{i}" for i in range(max(0, lib.SDL_JoystickNumHats(handle))))

    def attached(self):
        return bool(self.lib.SDL_JoystickGetAttached(self.handle))

    def read(self):
        lib, handle = self.lib, self.handle
        return ([lib.SDL_JoystickGetAxis(handle, i) for i in range(len(self.axis_names))],
                [bool(lib.SDL_JoystickGetButton(handle, i)) for i in range(len(self.button_names))],
                [lib.SDL_JoystickGetHat(handle, i) for i in range(len(self.hat_names))])

    def close(self):
        if self.handle:
            self.lib.SDL_JoystickClose(self.handle)
            self.handle = None


class Screen:
    """Where a full-screen mode draws and reads its keys: stdout and stdin where they
    are terminals, else the process's terminal (/dev/tty) in their place, so that the
    output of a mapping session can go to a pipe; keys None when there is none."""

    def __init__(self, command, stdout_only=False):
        self.tty = None
        self.out = sys.stdout if sys.stdout is not None and _isatty(sys.stdout) else None
        self.keys = sys.stdin if sys.stdin is not None and _isatty(sys.stdin) else None
        if self.out is None and stdout_only:
            raise Failure(f"{command} needs a terminal", EXIT_USAGE)
        if self.out is None or self.keys is None:
            try:
                # Keys are read from its descriptor; the stream writes. No terminal
                # becomes the process's own.
                fd = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
                self.tty = open(fd, "w", encoding=getattr(sys.stdout, "encoding", None),
                                errors="backslashreplace")
            except (OSError, LookupError):
                self.tty = None
            if self.tty is not None:
                self.out = self.out or self.tty
                self.keys = self.keys or self.tty
        if self.out is None:
            raise Failure(f"{command} needs a terminal", EXIT_USAGE)
        try:
            self.escapes = terminal_escapes(self.out.fileno(), command)
        except BaseException:
            self.close()
            raise

    def size(self):
        try:
            return tuple(os.get_terminal_size(self.out.fileno()))
        except (OSError, ValueError):
            return tuple(shutil.get_terminal_size())

    def close(self):
        if self.tty is not None:
            with contextlib.suppress(OSError, ValueError):
                self.tty.close()
            self.tty = None


def watch(session, index, screen=None):
    own = screen is None
    if own:
        # --watch itself: its view is its output, on stdout.
        screen = Screen("--watch", stdout_only=True)
    try:
        return _watch_device(session, index, screen)
    finally:
        if own:
            screen.close()


def _watch_device(session, index, screen):
    virtual = session.virtual_behind(index)
    name, controller_name = session.sdl.names(index)
    if session.controller.is_controller(index):
        inputs = ControllerInputs(session.open(index))
        kind, name = "game controller", controller_name
    else:
        inputs = JoystickInputs(session.sdl, index)
        kind = "joystick"
    try:
        return _watch(session, index, inputs, screen, virtual,
                      f"#{index}  {_decoded(name) or '(no name)'}{'  [virtual]' if virtual else ''}",
                      kind)
    finally:
        inputs.close()


@contextlib.contextmanager
def _full_screen(screen):
    """The terminal in the live view's mode, Ctrl-Z suspending it, and put back on the
    way out whatever ends the block (once it is, a Ctrl-Z stops the process as it
    would have before)."""
    terminal = Terminal(screen.keys, screen.out, screen.escapes)
    on_main = _on_main_thread()
    previous_tstp = signal.getsignal(signal.SIGTSTP) if on_main else None
    try:
        terminal.enter()
        if on_main:
            signal.signal(signal.SIGTSTP, terminal.suspend)
        yield terminal
    finally:
        with _restoring():
            if on_main:
                signal.signal(signal.SIGTSTP, previous_tstp)
            terminal.leave()


def _watch(session, index, inputs, screen, virtual, title, kind):
    hints = (("keys: a b x y toggle buttons of the virtual controller, q quits",
              "q quits; a b x y toggle buttons", "q quits") if virtual
             else ("q, Esc or Ctrl-C quits", "q quits"))
    if screen.keys is None:
        # No terminal to read keys from (stdin redirected, no /dev/tty): Ctrl-C alone.
        hints = ("Ctrl-C quits",)
    toggled = [False] * len(VIRTUAL_KEYS)
    start = time.monotonic()
    try:
        with _full_screen(screen) as terminal:
            while True:
                if virtual is not None:
                    phase = 2 * math.pi * (time.monotonic() - start) / 4.0
                    virtual.set_axis(0, round(AXIS_MAX * math.sin(phase)))
                    virtual.set_axis(1, round(AXIS_MAX * math.cos(phase)))
                session.joystick.update()
                if not inputs.attached():
                    raise Failure(f"{kind} {index} was unplugged")
                axes, buttons, hats = inputs.read()
                columns, rows = screen.size()
                terminal.draw(render(title, hints, axes, buttons, columns, rows, hats=hats,
                                     axis_names=inputs.axis_names, button_names=inputs.button_names,
                                     hat_names=inputs.hat_names), columns, rows)
                keys = terminal.keys(FRAME_SECONDS)
                # A lone ESC is the Esc key; longer sequences are other keys.
                if keys == b"\x1b" or b"q" in keys or b"Q" in keys:
                    return EXIT_OK
                if virtual is not None:
                    for key in keys.decode("ascii", "ignore"):
                        if key in VIRTUAL_KEYS:
                            button = VIRTUAL_KEYS[key]
                            toggled[button] = not toggled[button]
                            virtual.set_button(button, toggled[button])
    except KeyboardInterrupt:
        return EXIT_OK


# --------------------------------------------------------------------------
# Mapping session

MAP_HINTS = ("keys: Space skips, Backspace goes back, r starts over, q quits",
             "Spc skip, Bksp back, r restart, q quit", "q quits")


def render_map(title, mapper, columns, rows=None):
    """The lines of one frame of the mapping session, at most rows of them."""
    width = max(1, columns - 1)
    hint = next((form for form in MAP_HINTS if len(form) <= width), MAP_HINTS[-1])
    lines = [title, hint, ""]
    if mapper.done:
        lines.append("done")
    else:
        name, _, ask = mapper.target
        optional = mapper.step >= _mapper.FIRST_OPTIONAL
        lines.append(f"{mapper.step + 1}/{len(mapper.targets)} {name}"
                     + (" (optional: Enter ends here)" if optional else ""))
        lines += textwrap.wrap(ask, width, initial_indent="  ", subsequent_indent="  ")
        lines.append("  wait: let go of everything" if mapper.phase == "release" else "  now")
    lines.append(mapper.message)
    restless = sorted(mapper.restless)
    if restless:
        lines.append("not listened to (never at rest): " + " ".join(f"a{n}" for n in restless))
    bound = [f"{key}:{value}" for key, value in mapper.bindings.items()]
    shown = textwrap.wrap(f"bound: {' '.join(bound) or 'nothing yet'}", width,
                          subsequent_indent="  ")
    if rows is None or len(lines) + len(shown) <= rows:
        return lines + shown
    # Short of rows: no blank lines, and the latest bindings, saying how many earlier
    # ones are not shown.
    lines = [line for line in lines if line]
    if len(lines) + len(shown) <= rows:
        return lines + shown
    for earlier in range(1, len(bound) + 1):
        shown = textwrap.wrap(f"bound ({earlier} earlier not shown): "
                              + " ".join(bound[earlier:]), width, subsequent_indent="  ")
        if len(lines) + len(shown) <= rows:
            return lines + shown
    keep = max(0, rows - 1)
    return (lines[:keep] + [f"(cut: {len(lines) + 1} rows show the session)"])[:max(1, rows)]


def _map_session(session, index, inputs, mapper, screen, title):
    """Runs the mapping session in the terminal: True when it ran to the end, False
    when the user left (q or Esc). Ctrl-C goes on as KeyboardInterrupt."""
    with _full_screen(screen) as terminal:
        while not mapper.done:
            session.joystick.update()
            if not inputs.attached():
                raise Failure(f"joystick {index} was unplugged: nothing was mapped")
            mapper.feed(inputs.read(), time.monotonic())
            columns, rows = screen.size()
            terminal.draw(render_map(title, mapper, columns, rows), columns, rows)
            keys = terminal.keys(FRAME_SECONDS)
            # A lone ESC is the Esc key; longer sequences (arrows, function keys) are ignored.
            if keys == b"\x1b":
                return False
            if keys.startswith(b"\x1b"):
                continue
            # Keys typed faster than a frame arrive together: each counts.
            for key in keys:
                if key in b"qQ":
                    return False
                if key in b" s":
                    mapper.skip()
                elif key in b"\x7f\x08":
                    mapper.back()
                elif key == ord("r"):
                    mapper.restart()
                elif key in b"\r\n" and not mapper.finish():
                    mapper.message = "Enter ends the session from misc1 on; Space skips"
        return True


def apply_mapping(session, index, line, bindings):
    """Makes SDL use the line for the device: through the controller when it is one
    already, else through SDL's own call. Returns how it was applied, or "not applied"
    when SDL stored the line but the device does not follow it."""
    def applied():
        if not session.controller.is_controller(index):
            return False
        mapping = session.open(index).get_mapping()
        return all(mapping.get(key) == value for key, value in bindings.items())

    if session.controller.is_controller(index):
        session.open(index).set_mapping(dict(bindings))
        if applied():
            return "set_mapping"
    # A device SDL does not take for a game controller, or (SDL 2.26) a named device whose
    # mapping under its own GUID is stored but not applied: the line's GUID has no name CRC.
    added, reason = session.sdl.add_mapping(line.encode("utf-8"))
    if added < 0:
        raise Failure(f"SDL refused the mapping: {reason}")
    return "SDL_GameControllerAddMapping" if applied() else "not applied"


def map_device(session, index, args):
    screen = Screen("map")
    try:
        return _map_device(session, index, args, screen)
    finally:
        screen.close()


def _map_device(session, index, args, screen):
    if screen.keys is None:
        raise Failure("map needs a terminal to read its keys from", EXIT_USAGE)
    name = _decoded(session.sdl.names(index)[0]) or ""
    guid = session.joystick.Joystick(index).get_guid()
    inputs = JoystickInputs(session.sdl, index)
    # Followed by its instance id: another joystick unplugged meanwhile shifts the indices.
    instance = session.sdl.lib.SDL_JoystickInstanceID(inputs.handle)
    mapper = _mapper.Mapper()
    title = f"map #{index}  {name or '(no name)'}"
    try:
        finished = _map_session(session, index, inputs, mapper, screen, title)
    except KeyboardInterrupt:
        tell("interrupted: nothing was mapped")
        raise
    finally:
        inputs.close()
    if not finished:
        tell("left before the end: nothing was mapped")
        return EXIT_OK
    if not mapper.bindings:
        raise Failure("every input was skipped: nothing was mapped")
    line = _mapper.mapping_line(guid, name, mapper.bindings)
    result = {"index": index, "guid": line.split(",", 1)[0], "name": line.split(",")[1],
              "line": line, "bindings": dict(mapper.bindings), "applied": "not applied",
              "saved": None, "save_error": None}
    # The line is printed and saved before anything else can go wrong (an unplug, a
    # closed window, a signal): signals wait until both are done.
    with _signals_held():
        index = session.index_of(instance)
        if index is None:
            tell("the joystick was unplugged: the mapping is not applied")
        else:
            result["index"] = index
            try:
                result["applied"] = apply_mapping(session, index, line, mapper.bindings)
            except (Failure, session.base.error) as failure:
                # Said, but the line is still printed and saved.
                tell(f"the mapping is not applied: {failure}")
        if args.save is not None:
            try:
                result["saved"] = {"file": args.save,
                                   "action": save_mapping(args.save, line, guid)}
            except Failure as failure:
                result["save_error"] = str(failure)
        if args.json:
            write_json(listing(session, index) | {"map": result})
        else:
            # The line holds no character the terminal would act on (see clean_name): it
            # is printed as it is saved.
            write_out(line)
            if result["saved"]:
                write_lines([f"{result['saved']['action']} in {args.save}"])
    if result["save_error"]:
        tell(result["save_error"])
    if result["applied"] == "not applied" and index is not None:
        tell("SDL does not apply the mapping to this device now (SDL 2.26 keeps a named game "
             "controller's own mapping)")
    elif index is not None:
        try:
            watch(session, index, screen)
        except Failure as failure:
            # The mapping is made, printed and saved: the live view is a look at it.
            tell(f"the live view ended: {failure}")
    return EXIT_FAILURE if result["save_error"] else EXIT_OK


def pick_mappable(session, index):
    """The joystick to map: the one asked for, else the virtual one, else the first that
    SDL does not take for a game controller, else the first."""
    if index is not None or session.virtual is not None:
        return session.pick_device(index)
    for candidate in range(session.count()):
        if not session.controller.is_controller(candidate):
            return candidate
    return session.pick_device(None)


# --------------------------------------------------------------------------
# Entry


def run(args):
    with Session(args.virtual, args.mappings) as session:
        if session.mappings is not None and not args.json:
            for line in format_mappings(session.mappings):
                tell(line)
        try:
            return dispatch(session, args)
        except session.base.error as exc:
            raise Failure(f"SDL failed: {exc}") from None


def dispatch(session, args):
    if args.command == "map":
        return map_device(session, pick_mappable(session, args.index), args)
    if args.watch:
        return watch(session, session.pick_device(args.index))
    if args.rumble or args.led:
        gamepad = session.open(session.pick_controller(args.index))
        results = {}
        if args.rumble:
            results["rumble"] = rumble(session, gamepad, args.rumble)
        if args.led:
            results["led"] = set_led(session, gamepad, args.led)
        if args.json:
            write_json(listing(session, gamepad.id) | results)
        else:
            write_lines(format_outputs(results))
        refused = [name for name, result in results.items() if not result["ok"]]
        if refused:
            raise Failure(f"the device refused: {', '.join(refused)}")
        return EXIT_OK
    data = listing(session, args.index)
    if args.json:
        write_json(data)
    else:
        write_lines(format_listing(data, shutil.get_terminal_size().columns))
    return EXIT_OK


def _terminate(signum, frame):
    raise Terminated(signum)


# Besides SIGTERM and SIGHUP, the signals whose default action ends the process and
# that arrive from outside (a fault's SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT do not
# wait for Python code to run). SIGPIPE and SIGXFSZ Python ignores already.
_ENDING_SIGNALS = tuple(
    getattr(signal, name) for name in ("SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM",
                                       "SIGVTALRM", "SIGPROF", "SIGXCPU", "SIGPWR", "SIGIO",
                                       "SIGSTKFLT") if hasattr(signal, name)
) + tuple(range(signal.SIGRTMIN, signal.SIGRTMAX + 1))


def _signal_name(signum):
    try:
        return signal.Signals(signum).name
    except ValueError:
        return f"SIGRTMIN+{signum - signal.SIGRTMIN}"


def main(argv=None):
    """Runs the inspector and returns its exit status. Without argv it is the
    program (the console script, python -m gorlix): it also sees to the process's
    standard descriptors. Given a list of arguments, it runs for a program of its own."""
    program = argv is None
    if program:
        _reserve_closed_descriptors()
    try:
        return _main(argv)
    except OutputFailure as failure:
        tell(str(failure))
        return EXIT_FAILURE
    finally:
        if program:
            _settle(sys.stdout)
            _settle(sys.stderr)


def _main(argv):
    try:
        args = parse_args(argv)
    except SystemExit as done:
        # --help, --version and usage errors, written.
        return done.code if isinstance(done.code, int) else EXIT_USAGE
    previous = {}
    if _on_main_thread():
        for signum in (signal.SIGTERM, signal.SIGHUP):
            # A signal the process was told to ignore (nohup) stays ignored.
            if signal.getsignal(signum) != signal.SIG_IGN:
                previous[signum] = signal.signal(signum, _terminate)
        for signum in _ENDING_SIGNALS:
            # The others only where they would end the process as it stands.
            if signal.getsignal(signum) == signal.SIG_DFL:
                previous[signum] = signal.signal(signum, _terminate)
    try:
        return run(args)
    except Failure as failure:
        tell(str(failure))
        return failure.code
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except Terminated as terminated:
        # Everything is closed by now: the signal, and any that came since, go on
        # to what handled them before, by default ending the process, as the
        # sender expects.
        tell(f"ended by {_signal_name(terminated.signum)}")
        with _signals_held():
            _restore_handlers(previous)
            os.kill(os.getpid(), terminated.signum)
        return 128 + terminated.signum
    finally:
        _restore_handlers(previous)


def _restore_handlers(previous):
    for signum, handler in previous.items():
        signal.signal(signum, signal.SIG_DFL if handler is None else handler)
    previous.clear()
