"""The device inspector behind ``python -m gorlix``.

Lists joysticks, game controllers and touch devices as SDL sees them through
the package's own modules, shows one controller live in the terminal, and
drives its rumble motors and LED. ``--virtual`` plugs in the test kit's
virtual controller first, so every part can be tried without hardware.

Run as ``gorlix`` (the console script) or ``python -m gorlix``. ``--json``
prints one object of the same shape in every mode, its fields described in the
README; ``schema`` changes only when a field changes meaning or goes away.

Exit codes: 0 done (leaving the live view with q, Esc or Ctrl-C included),
1 SDL could not start or failed on the way, 2 a usage error or an index with
no (suitable) device. Ctrl-C elsewhere exits with 130; SIGTERM and SIGHUP close
everything, then end the process by that signal.
"""

import argparse
import ctypes
import importlib
import json
import math
import os
import re
import select
import shutil
import signal
import sys
import termios
import textwrap
import time

import gorlix

PROG = "python -m gorlix"
# The version of the --json output's shape.
JSON_SCHEMA = 1
EXIT_OK, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2

AXIS_NAMES = ("leftx", "lefty", "rightx", "righty", "lefttrigger", "righttrigger")
BUTTON_NAMES = (
    "a", "b", "x", "y", "back", "guide", "start", "leftstick", "rightstick",
    "leftshoulder", "rightshoulder", "dpup", "dpdown", "dpleft", "dpright",
    "misc1", "paddle1", "paddle2", "paddle3", "paddle4", "touchpad",
)
AXIS_MIN, AXIS_MAX = -32768, 32767

VIRTUAL_NAME = "gorlix virtual controller"
# Keys of the live view that toggle a button of the virtual controller.
VIRTUAL_KEYS = {"a": 0, "b": 1, "x": 2, "y": 3}
# A bound on the finger walk, in case a device keeps answering.
MAX_FINGERS = 64
FRAME_SECONDS = 1 / 30
RUMBLE_DEFAULT = "1.0,1.0,500"
# SDL cuts longer rumble requests to this.
RUMBLE_MAX_MS = 0xFFFF

# Terminal control: alternate screen on/off, cursor hidden/shown.
SCREEN_ENTER = "\x1b[?1049h\x1b[H\x1b[2J\x1b[?25l"
SCREEN_LEAVE = "\x1b[?25h\x1b[?1049l"


class Failure(Exception):
    """Ends the run: the message goes to stderr, the code is the exit status."""

    def __init__(self, message, code=EXIT_FAILURE):
        super().__init__(message)
        self.code = code


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived: unwind, clean up, then die of that signal."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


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


def build_parser():
    parser = argparse.ArgumentParser(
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
                        help="live view of one controller: axes, buttons (q, Esc or Ctrl-C "
                        "to leave)")
    parser.add_argument("--rumble", nargs="?", const=RUMBLE_DEFAULT, type=_rumble_request,
                        metavar="LOW,HIGH[,MS]",
                        help="rumble the controller: motor intensities 0..1 and a duration "
                        f"in ms (default {RUMBLE_DEFAULT})")
    parser.add_argument("--led", type=_led_color, metavar="R,G,B",
                        help="set the controller's LED color (each 0..255)")
    parser.add_argument("--virtual", action="store_true",
                        help="attach a virtual game controller for the run")
    return parser


def parse_args(argv):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.watch and (args.json or args.rumble or args.led):
        parser.error("--watch cannot be combined with --json, --rumble or --led")
    return args


# --------------------------------------------------------------------------
# Modules and the SDL session


def _import(name):
    try:
        return importlib.import_module(f"gorlix.{name}"), None
    except ImportError as exc:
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
    """What the package's modules do not report, asked of the SDL they use."""

    class _Version(ctypes.Structure):
        major: int
        minor: int
        patch: int
        _fields_ = [("major", ctypes.c_uint8), ("minor", ctypes.c_uint8),
                    ("patch", ctypes.c_uint8)]

    def __init__(self):
        self.path = gorlix.sdl_library()
        lib = self.lib = ctypes.CDLL(self.path)
        lib.SDL_GetVersion.argtypes = [ctypes.POINTER(self._Version)]
        lib.SDL_GetVersion.restype = None
        for name, restype in (("SDL_JoystickGetDeviceInstanceID", ctypes.c_int32),
                              ("SDL_JoystickGetDeviceVendor", ctypes.c_uint16),
                              ("SDL_JoystickGetDeviceProduct", ctypes.c_uint16),
                              ("SDL_JoystickOpen", ctypes.c_void_p)):
            getattr(lib, name).argtypes = [ctypes.c_int]
            getattr(lib, name).restype = restype
        for name in ("SDL_JoystickNumAxes", "SDL_JoystickNumButtons"):
            getattr(lib, name).argtypes = [ctypes.c_void_p]
            getattr(lib, name).restype = ctypes.c_int
        lib.SDL_JoystickClose.argtypes = [ctypes.c_void_p]
        lib.SDL_JoystickClose.restype = None

    def summary(self):
        version = self._Version()
        self.lib.SDL_GetVersion(ctypes.byref(version))
        return {"version": f"{version.major}.{version.minor}.{version.patch}",
                "compat": sdl3_mapped(), "library": self.path}

    def device(self, index):
        """Instance id, vendor and product ids, axis and button counts (None: unknown)."""
        lib = self.lib
        info = {"instance_id": lib.SDL_JoystickGetDeviceInstanceID(index),
                "vendor_id": lib.SDL_JoystickGetDeviceVendor(index),
                "product_id": lib.SDL_JoystickGetDeviceProduct(index),
                "axes": None, "buttons": None}
        if info["instance_id"] < 0:
            info["instance_id"] = None
        # Counts need the device open; SDL counts opens, so ours is undone at once.
        handle = lib.SDL_JoystickOpen(index)
        if handle:
            info["axes"] = lib.SDL_JoystickNumAxes(handle)
            info["buttons"] = lib.SDL_JoystickNumButtons(handle)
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


class Session:
    """SDL's game-controller subsystem for one run, the virtual controller if
    asked for, and the controllers opened on the way, all closed on exit."""

    def __init__(self, virtual):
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

    def virtual_behind(self, gamepad):
        """The kit's device when the controller is the virtual one, else None."""
        if self.virtual is not None and gamepad.id == self.virtual.device_index:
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

    def open(self, index):
        try:
            gamepad = self.controller.Controller(index)
        except self.base.error as exc:
            raise Failure(f"cannot open game controller {index}: {exc}") from None
        self.opened.append(gamepad)
        return gamepad


# --------------------------------------------------------------------------
# Listing


def joystick_info(session, index):
    info = {"index": index, "instance_id": None, "name": None, "guid": None,
            "vendor_id": None, "product_id": None, "axes": None, "buttons": None,
            "game_controller": False, "controller_name": None, "mapping": None,
            "virtual": index == session.virtual_index, "error": None}
    errors = []
    info.update(session.sdl.device(index))
    device = session.joystick.Joystick(index)
    for key, query in (("name", device.get_name), ("guid", device.get_guid)):
        try:
            info[key] = query()
        except RuntimeError as exc:
            errors.append(f"{key}: {exc}")
    try:
        info["game_controller"] = session.controller.is_controller(index)
        if info["game_controller"]:
            gamepad = session.open(index)
            info["controller_name"] = gamepad.name
            info["mapping"] = gamepad.get_mapping()
    except (RuntimeError, Failure) as exc:
        errors.append(str(exc))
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
            "touch": touch_info(session), "rumble": None, "led": None}


def _plural(count, word):
    return f"{count} {word}{'' if count == 1 else 's'}"


def format_sdl(sdl):
    compat = " (sdl2-compat: SDL 2's API over SDL 3)" if sdl["compat"] else ""
    return f"SDL {sdl['version']}{compat}, {sdl['library']}"


def format_listing(data, width=80):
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
            lines.append(f"      inputs      {axes}, {_plural(info['buttons'], 'button')}")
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
    return "\n".join(lines)


# --------------------------------------------------------------------------
# Outputs: rumble and LED


def rumble(session, gamepad, request):
    low, high, duration = request
    result = {"index": gamepad.id, "low": low, "high": high, "duration_ms": duration}
    virtual = session.virtual_behind(gamepad)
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
    finally:
        gamepad.stop_rumble()
    if virtual is not None:
        result["received"] = [list(pair) for pair in virtual.rumbles]
    return result


def set_led(session, gamepad, color):
    result = {"index": gamepad.id, "color": list(color)}
    virtual = session.virtual_behind(gamepad)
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
    return "\n".join(lines)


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


def render(title, hint, axes, buttons, columns):
    """The lines of one frame of the live view."""
    lines = [title, hint, "", "axes"]
    # A row is 26 columns besides the bar, and the last column stays free.
    bar_width = max(3, min(41, columns - 27))
    bar_width -= 1 - bar_width % 2
    for number, (name, value) in enumerate(zip(AXIS_NAMES, axes)):
        lines.append(f"  {number} {name:<12} {axis_bar(value, bar_width)} {value:+6d}")
    lines += ["", "buttons"]
    marks = [f"[{'X' if pressed else ' '}] {name:<13}"
             for name, pressed in zip(BUTTON_NAMES, buttons)]
    per_row = max(1, (columns - 2) // 18)
    for start in range(0, len(marks), per_row):
        lines.append("  " + " ".join(marks[start:start + per_row]).rstrip())
    return lines


class Terminal:
    """The terminal for the live view: keys one at a time without echo, the
    alternate screen, no cursor; all undone on leave, also on a signal."""

    def __init__(self, stdin, stdout):
        self.out = stdout
        self.fd = stdin.fileno() if stdin is not None and stdin.isatty() else None
        self.saved = None
        self.active = False

    def enter(self):
        if self.fd is not None:
            self.saved = termios.tcgetattr(self.fd)
            mode = termios.tcgetattr(self.fd)
            # Signals stay on: Ctrl-C still raises KeyboardInterrupt.
            mode[3] &= ~(termios.ECHO | termios.ICANON)
            mode[6][termios.VMIN] = 1
            mode[6][termios.VTIME] = 0
            termios.tcsetattr(self.fd, termios.TCSAFLUSH, mode)
        self.out.write(SCREEN_ENTER)
        self.out.flush()
        self.active = True

    def leave(self):
        if not self.active:
            return
        # A second Ctrl-C must not stop the restore half-way.
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            self.active = False
            self.out.write(SCREEN_LEAVE)
            self.out.flush()
            if self.saved is not None:
                # Keys typed into the view are dropped, not left to the shell.
                termios.tcsetattr(self.fd, termios.TCSAFLUSH, self.saved)
        finally:
            signal.signal(signal.SIGINT, previous)

    def suspend(self, signum, frame):
        """Ctrl-Z: hand the shell a clean terminal, take the view back on fg."""
        self.leave()
        signal.signal(signal.SIGTSTP, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTSTP)
        # Resumed.
        signal.signal(signal.SIGTSTP, self.suspend)
        self.enter()

    def keys(self, timeout):
        """Keys pressed within the timeout (the whole sequence of one key press)."""
        if self.fd is None:
            time.sleep(timeout)
            return b""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        return os.read(self.fd, 64) if ready else b""

    def draw(self, lines):
        columns, rows = shutil.get_terminal_size()
        # One column short: a full line would leave the cursor waiting to wrap,
        # and erasing from there takes the last character with it.
        text = "".join(f"\x1b[{row};1H{line[:columns - 1]}\x1b[K"
                       for row, line in enumerate(lines[:rows], start=1))
        self.out.write(text + "\x1b[J")
        self.out.flush()


def watch(session, gamepad):
    if not sys.stdout.isatty():
        raise Failure("--watch needs a terminal", EXIT_USAGE)
    virtual = session.virtual_behind(gamepad)
    title = f"#{gamepad.id}  {gamepad.name or '(no name)'}{'  [virtual]' if virtual else ''}"
    hint = ("keys: a b x y toggle buttons of the virtual controller, q quits" if virtual
            else "q, Esc or Ctrl-C quits")
    toggled = [False] * len(VIRTUAL_KEYS)
    terminal = Terminal(sys.stdin, sys.stdout)
    previous_tstp = signal.getsignal(signal.SIGTSTP)
    start = time.monotonic()
    terminal.enter()
    try:
        signal.signal(signal.SIGTSTP, terminal.suspend)
        while True:
            if virtual is not None:
                phase = 2 * math.pi * (time.monotonic() - start) / 4.0
                virtual.set_axis(0, round(AXIS_MAX * math.sin(phase)))
                virtual.set_axis(1, round(AXIS_MAX * math.cos(phase)))
            session.joystick.update()
            if not gamepad.attached():
                raise Failure(f"game controller {gamepad.id} was unplugged")
            axes = [gamepad.get_axis(axis) for axis in range(len(AXIS_NAMES))]
            buttons = [gamepad.get_button(button) for button in range(len(BUTTON_NAMES))]
            columns, _ = shutil.get_terminal_size()
            terminal.draw(render(title, hint, axes, buttons, columns))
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
    finally:
        signal.signal(signal.SIGTSTP, previous_tstp)
        terminal.leave()


# --------------------------------------------------------------------------
# Entry


def run(args):
    with Session(args.virtual) as session:
        try:
            return dispatch(session, args)
        except session.base.error as exc:
            raise Failure(f"SDL failed: {exc}") from None


def dispatch(session, args):
    if args.watch:
        return watch(session, session.open(session.pick_controller(args.index)))
    if args.rumble or args.led:
        gamepad = session.open(session.pick_controller(args.index))
        results = {}
        if args.rumble:
            results["rumble"] = rumble(session, gamepad, args.rumble)
        if args.led:
            results["led"] = set_led(session, gamepad, args.led)
        if args.json:
            print(json.dumps(listing(session, gamepad.id) | results, indent=2))
        else:
            print(format_outputs(results))
        refused = [name for name, result in results.items() if not result["ok"]]
        if refused:
            raise Failure(f"the device refused: {', '.join(refused)}")
        return EXIT_OK
    data = listing(session, args.index)
    if args.json:
        print(json.dumps(data, indent=2))
    else:
        print(format_listing(data, shutil.get_terminal_size().columns))
    return EXIT_OK


def _terminate(signum, frame):
    raise Terminated(signum)


def main(argv=None):
    args = parse_args(argv)
    handled = (signal.SIGTERM, signal.SIGHUP)
    previous = {signum: signal.signal(signum, _terminate) for signum in handled}
    try:
        return run(args)
    except Failure as failure:
        print(f"gorlix: {failure}", file=sys.stderr)
        return failure.code
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except BrokenPipeError:
        # The reader went away (`| head`): nothing more to say, and nowhere to say it.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
    except Terminated as terminated:
        # Everything is closed by now; die of the signal, as the sender expects.
        signal.signal(terminated.signum, signal.SIG_DFL)
        os.kill(os.getpid(), terminated.signum)
        return 128 + terminated.signum
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
