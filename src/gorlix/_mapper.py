"""The core of ``gorlix map``: which input of a joystick the user pressed or moved.

A ``Mapper`` is fed snapshots of a joystick's raw state (axes, buttons, hats, and
the time) and walks the game controller's inputs in turn. For each it waits for
the joystick to rest, learns where every axis rests and which never does, then
takes the first input that leaves its rest by more than the dead zone and stays
there for the hold time. A trigger resting at -32768 is at rest there, and an
axis that wanders while the joystick rests is not listened to for that step.
Nothing here touches SDL or the terminal.
"""

import re
import unicodedata

AXIS_MIN, AXIS_MAX = -32768, 32767
# How far an axis must leave its rest to count as moved, and how far it may wander at rest.
DEAD_ZONE = 16000
NOISE = 8000
# The joystick must rest this long before a step listens, and an input must hold this long.
SETTLE_SECONDS = 0.25
HOLD_SECONDS = 0.05

# (name, kind, what to ask): kind "button" takes a button, a hat direction or an axis half;
# "axis" a stick's axis, moved towards its positive end (or a button); "trigger" an axis or a
# button.
TARGETS = (
    ("a", "button", "press the bottom face button (A)"),
    ("b", "button", "press the right face button (B)"),
    ("x", "button", "press the left face button (X)"),
    ("y", "button", "press the top face button (Y)"),
    ("back", "button", "press Back (Select, Share)"),
    ("guide", "button", "press Guide (Home)"),
    ("start", "button", "press Start (Options)"),
    ("leftx", "axis", "move the left stick right"),
    ("lefty", "axis", "move the left stick down"),
    ("leftstick", "button", "click the left stick"),
    ("rightx", "axis", "move the right stick right"),
    ("righty", "axis", "move the right stick down"),
    ("rightstick", "button", "click the right stick"),
    ("leftshoulder", "button", "press the left shoulder button"),
    ("rightshoulder", "button", "press the right shoulder button"),
    ("lefttrigger", "trigger", "pull the left trigger"),
    ("righttrigger", "trigger", "pull the right trigger"),
    ("dpup", "button", "press the d-pad up"),
    ("dpdown", "button", "press the d-pad down"),
    ("dpleft", "button", "press the d-pad left"),
    ("dpright", "button", "press the d-pad right"),
    ("misc1", "button", "press the extra button (Share, Capture, Mic), if any"),
    ("paddle1", "button", "press the upper right paddle, if any"),
    ("paddle2", "button", "press the upper left paddle, if any"),
    ("paddle3", "button", "press the lower right paddle, if any"),
    ("paddle4", "button", "press the lower left paddle, if any"),
    ("touchpad", "button", "press the touchpad, if any"),
)
# The targets from here on are optional: Enter ends the session there.
FIRST_OPTIONAL = [name for name, _, _ in TARGETS].index("misc1")


def axis_binding(number, rest, value, kind):
    """The binding of axis number moved from rest to value, for a target of kind."""
    if kind == "axis":
        return f"a{number}" if value > rest else f"a{number}~"
    if rest <= AXIS_MIN + NOISE:
        return f"a{number}"  # a trigger resting at its low end: the whole axis
    if rest >= AXIS_MAX - NOISE:
        return f"a{number}~"
    return f"+a{number}" if value > rest else f"-a{number}"


def uses(binding):
    """What a binding takes of the joystick: a set of (kind, number, part) items."""
    if binding.startswith("h"):
        hat, bit = binding[1:].split(".")
        return {("h", int(hat), int(bit))}
    if binding.startswith("b"):
        return {("b", int(binding[1:]), 0)}
    number = int(binding.strip("+-a~"))
    if binding[0] == "+":
        return {("a", number, 1)}
    if binding[0] == "-":
        return {("a", number, -1)}
    return {("a", number, 1), ("a", number, -1)}


class Mapper:
    """The state of one mapping session. feed() takes each snapshot; the keys are
    skip(), back(), restart() and finish()."""

    def __init__(self, targets=TARGETS):
        self.targets = targets
        self.restart()

    def restart(self):
        self.bindings = {}
        self.step = 0
        self.message = ""
        self._rest = None  # (axes, buttons, hats) where the joystick rested last
        self._restless = set()
        self._listen_anew()

    def _listen_anew(self):
        # Wait for rest: what moved back where it rested, then the settle time.
        self.phase = "release"
        self._window = None  # when the joystick was first seen resting
        self._spread = None
        self._candidate = None

    @property
    def done(self):
        return self.step >= len(self.targets)

    @property
    def target(self):
        return None if self.done else self.targets[self.step]

    def skip(self):
        if not self.done:
            self.bindings.pop(self.targets[self.step][0], None)
            self.step += 1
            self.message = ""
            self._listen_anew()

    def back(self):
        if self.step > 0:
            self.step -= 1
            self.bindings.pop(self.targets[self.step][0], None)
            self.message = ""
            self._listen_anew()

    def finish(self):
        """Ends the session at the optional targets (False before them)."""
        if self.step < FIRST_OPTIONAL:
            return False
        self.step = len(self.targets)
        return True

    @property
    def restless(self):
        """The axes that wandered while the joystick rested, not listened to."""
        return set(self._restless)

    def _moved(self, state):
        """The inputs away from their rest, each as (kind, number, rest, value)."""
        axes, buttons, hats = state
        rest_axes, rest_buttons, rest_hats = self._rest
        restless = self._restless
        moved = []
        for number, value in enumerate(axes):
            if number not in restless and number < len(rest_axes) and \
                    abs(value - rest_axes[number]) > DEAD_ZONE:
                moved.append(("a", number, rest_axes[number], value))
        for number, pressed in enumerate(buttons):
            if pressed and not (number < len(rest_buttons) and rest_buttons[number]):
                moved.append(("b", number, 0, 1))
        for number, value in enumerate(hats):
            rest = rest_hats[number] if number < len(rest_hats) else 0
            for bit in (1, 2, 4, 8):
                if value & bit and not rest & bit:
                    moved.append(("h", number, 0, bit))
        return moved

    def _binding(self, item, kind):
        what, number, rest, value = item
        if what == "a":
            return axis_binding(number, rest, value, kind)
        # Also for a stick's axis: SDL's own database binds arcade sticks' axes to buttons.
        return f"b{number}" if what == "b" else f"h{number}.{value}"

    def feed(self, state, now):
        """Takes one snapshot (axes, buttons, hats) at time now (seconds). Returns the
        binding made, if this snapshot made one."""
        if self.done:
            return None
        state = (list(state[0]), list(state[1]), list(state[2]))
        if self.phase == "release":
            return self._feed_release(state, now)
        moved = self._moved(state)
        if not moved:
            self._candidate = None
            return None
        if len(moved) > 1:
            self.message = "more than one input moved: one at a time, please"
            self._candidate = None
            self._listen_anew()
            return None
        item = moved[0]
        key = item[:2] + ((1 if item[3] > item[2] else -1,) if item[0] == "a" else (item[3],))
        if self._candidate is None or self._candidate[0] != key:
            self._candidate = (key, now)
            return None
        if now - self._candidate[1] < HOLD_SECONDS:
            return None
        name, kind, _ = self.targets[self.step]
        binding = self._binding(item, kind)
        self._listen_anew()
        taken = uses(binding)
        for other, bound in self.bindings.items():
            if other != name and uses(bound) & taken:
                self.message = f"{binding} is already bound to {other}"
                return None
        self.bindings[name] = binding
        self.message = f"{name} is {binding}"
        self.step += 1
        return binding

    def _feed_release(self, state, now):
        axes, buttons, hats = state
        if self._window is None:
            # What the last step took (or refused) must come back first.
            if self._rest is not None and self._moved(state):
                return None
            if any(buttons) or any(hats):
                return None
            self._window = now
            self._spread = [(value, value) for value in axes]
            return None
        if any(buttons) or any(hats) or len(axes) != len(self._spread):
            self._window = None
            return None
        self._spread = [(min(low, value), max(high, value))
                        for (low, high), value in zip(self._spread, axes)]
        if now - self._window >= SETTLE_SECONDS:
            # Each axis rests where it was last seen; one that wandered is not listened to.
            self._rest = state
            self._restless = {number for number, (low, high) in enumerate(self._spread)
                              if high - low > NOISE}
            self.phase = "listen"
        return None


def mapping_guid(guid):
    """The GUID as mapping files hold it: without the name's CRC in bytes 2-3, which
    SDL 2.26 would not match against the device and 2.28 and later match either way."""
    guid = guid.lower()
    return guid[:4] + "0000" + guid[8:] if len(guid) == 32 else guid


def guid_crc(guid):
    """The name's CRC that a GUID carries in bytes 2-3 (little-endian), 0 for none."""
    try:
        return int(guid[6:8] + guid[4:6], 16) if len(guid) == 32 else 0
    except ValueError:
        return 0


# Control and format characters and line separators: in a mapping file they would
# reach the terminal of whoever shows the file (cat pads.txt).
_UNPRINTABLE = ("Cc", "Cf", "Cs", "Zl", "Zp")


# SDL looks for these anywhere in a line, the name included: a "hint:" makes SDL drop the
# line unless that hint is set, and the loader takes the first "platform:" for the line's.
_READ_ANYWHERE = ("hint:", "platform:")


def clean_name(name):
    """The name as a mapping line holds it: no comma (a field of its own), no control or
    format character, no text SDL reads as a field wherever it is, whitespace runs as one
    space."""
    text = "".join(" " if char == "," or unicodedata.category(char) in _UNPRINTABLE else char
                   for char in name)
    for field in _READ_ANYWHERE:
        text = text.replace(field, field[:-1] + " ")
    return " ".join(text.split()) or "Unnamed joystick"


def mapping_line(guid, name, bindings):
    """One line of a mapping file for the device: GUID,name,bindings...,platform:Linux,"""
    fields = [f"{key}:{value}" for key, value in sorted(bindings.items())]
    return ",".join([mapping_guid(guid), clean_name(name), *fields, "platform:Linux", ""])


# What SDL's file loader (SDL_GameControllerAddMappingsFromRW, SDL 3's
# SDL_AddGamepadMappingsFromIO: the same loop) makes of one line.
PLATFORM = b"Linux"
# It copies the platform into 64 bytes and skips a line whose platform would not fit.
_PLATFORM_ROOM = 64


def loader_platform(line):
    """(platform, None) as SDL's loader reads it from a line of bytes, or (None, why it
    skips the line). It looks for "platform:" anywhere in the line and takes what runs
    up to the next comma; a line without that comma is skipped."""
    at = line.find(b"platform:")
    if at < 0:
        return None, "no platform field"
    rest = line[at + len(b"platform:"):]
    comma = rest.find(b",")
    if comma < 0:
        return None, "no ',' after the platform"
    if comma + 2 >= _PLATFORM_ROOM:
        return None, "a platform name of 62 bytes or more"
    return rest[:comma], None


def loader_takes(platform):
    """Whether SDL's loader on Linux hands a line of that platform to SDL: the names are
    compared whole, case aside."""
    return platform is not None and platform.lower() == PLATFORM.lower()


def line_crc(line):
    """The name CRC a line of bytes is for: the one its GUID carries, else its crc: field
    (as SDL 2.28 and later read it: the hex digits after the first "crc:" past the
    name), else 0 (any name)."""
    fields = line.split(b",", 2)
    crc = guid_crc(fields[0].decode("ascii", "replace"))
    if crc or len(fields) < 3:
        return crc
    at = fields[2].find(b"crc:")
    digits = re.match(rb"[0-9a-fA-F]*", fields[2][at + 4:]).group() if at >= 0 else b""
    return int(digits, 16) & 0xFFFF if digits else 0
