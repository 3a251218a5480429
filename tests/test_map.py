"""gorlix map: the mapping session's core on a real virtual plain joystick read
through SDL, the line it makes checked by SDL's own mapping parser, mapping
files loaded and saved, and the terminal session in tmux."""

import ctypes
import os
import sys
import textwrap

import pytest

import sdl
from gorlix import _cli, _mapper, controller, joystick
from gorlix.testing import VirtualController

FRAME = 1 / 30
PAD_NAME = "Unknown Pad"


class _GUID(ctypes.Structure):
    _fields_ = [("data", ctypes.c_uint8 * 16)]


_sdl = ctypes.CDLL(sdl.PATH)
_sdl.SDL_GameControllerAddMapping.argtypes = [ctypes.c_char_p]
_sdl.SDL_GameControllerAddMapping.restype = ctypes.c_int
_sdl.SDL_JoystickGetGUIDFromString.argtypes = [ctypes.c_char_p]
_sdl.SDL_JoystickGetGUIDFromString.restype = _GUID
_sdl.SDL_GameControllerMappingForGUID.argtypes = [_GUID]
_sdl.SDL_GameControllerMappingForGUID.restype = ctypes.c_void_p
_sdl.SDL_GameControllerNumMappings.restype = ctypes.c_int
_sdl.SDL_GameControllerMappingForIndex.argtypes = [ctypes.c_int]
_sdl.SDL_GameControllerMappingForIndex.restype = ctypes.c_void_p
_sdl.SDL_free.argtypes = [ctypes.c_void_p]
_sdl.SDL_free.restype = None


def sdl_text(pointer):
    try:
        return ctypes.string_at(pointer).decode() if pointer else None
    finally:
        _sdl.SDL_free(pointer)


@pytest.fixture
def stick():
    """A pad SDL does not know: a plain joystick with 6 axes, 16 buttons and a hat,
    its triggers (axes 4 and 5) resting at -32768."""
    sdl.quit_fully(sdl.INIT_GAMECONTROLLER | sdl.INIT_JOYSTICK)
    controller.init()
    with VirtualController(PAD_NAME, game_controller=False, axes=6, buttons=16, hats=1) as pad:
        pad.set_axis(4, -32768)
        pad.set_axis(5, -32768)
        yield pad
    controller.quit()
    sdl.quit_fully(sdl.INIT_GAMECONTROLLER | sdl.INIT_JOYSTICK)


class Drive:
    """Feeds a Mapper the joystick's real state, frame by frame on a clock of its own."""

    def __init__(self, pad, mapper):
        self.pad, self.mapper = pad, mapper
        self.inputs = _cli.JoystickInputs(_cli.SDLInfo(), pad.device_index)
        self.now = 0.0
        self.made = []
        self.noise = None  # (axis, amplitude): an axis that never rests

    def frames(self, count):
        for _ in range(count):
            if self.noise is not None:
                axis, amplitude = self.noise
                amplitude = -amplitude
                self.noise = (axis, amplitude)
                self.pad.set_axis(axis, amplitude)
            self.now += FRAME
            made = self.mapper.feed(self.inputs.read(), self.now)
            if made is not None:
                self.made.append(made)

    def act(self, *moves, hold=6, rest=12):
        """Sets the inputs ("b3", ("a", 0, 32767), ("h", 0, 4)) at once, holds them,
        then puts them back to rest (axes to where they were) and lets it settle."""
        self.frames(rest)
        undo = []
        for move in moves:
            if isinstance(move, str):
                self.pad.set_button(int(move[1:]), True)
                undo.append(lambda n=int(move[1:]): self.pad.set_button(n, False))
            elif move[0] == "a":
                before = self.inputs.read()[0][move[1]]
                self.pad.set_axis(move[1], move[2])
                undo.append(lambda n=move[1], v=before: self.pad.set_axis(n, v))
            else:
                self.pad.set_hat(move[1], move[2])
                undo.append(lambda n=move[1]: self.pad.set_hat(n, 0))
        self.frames(hold)
        for step in undo:
            step()
        self.frames(rest)

    def close(self):
        self.inputs.close()


@pytest.fixture
def drive(stick):
    driver = Drive(stick, _mapper.Mapper())
    yield driver
    driver.close()


TRIGGER_PULL = 32767


@pytest.mark.parametrize("step, moves, binding", [
    ("a", ["b3"], "b3"),
    ("dpdown", [("h", 0, 4)], "h0.4"),
    ("dpleft", [("h", 0, 8)], "h0.8"),
    ("dpup", [("a", 2, -32768)], "-a2"),  # a d-pad on an axis: halves
    ("leftx", [("a", 0, 32767)], "a0"),
    ("lefty", [("a", 1, -32768)], "a1~"),  # the stick moved up when asked down: inverted
    # A trigger resting at -32768 is at rest there: the whole axis is the trigger.
    ("lefttrigger", [("a", 4, TRIGGER_PULL)], "a4"),
    ("righttrigger", [("a", 3, 32767)], "+a3"),  # a trigger resting at 0: half an axis
    ("righttrigger", ["b7"], "b7"),  # a digital trigger
    ("start", [("a", 5, 32767)], "a5"),
])
def test_each_kind_of_input(drive, step, moves, binding):
    names = [name for name, _, _ in _mapper.TARGETS]
    drive.mapper.step = names.index(step)
    drive.act(*moves)
    assert drive.made == [binding] and drive.mapper.bindings == {step: binding}
    assert drive.mapper.target[0] == names[names.index(step) + 1]


def test_what_is_refused(drive):
    mapper = drive.mapper
    # Two inputs at once: neither is taken.
    drive.act("b0", "b1")
    assert (drive.made, mapper.step) == ([], 0) and "one at a time" in mapper.message
    drive.act("b0")
    # An input already bound is refused for the next one.
    drive.act("b0")
    assert (drive.made, mapper.step) == (["b0"], 1)
    assert mapper.message == "b0 is already bound to a"
    # A stick's axis takes an axis, not a button.
    mapper.step = 7
    drive.act("b5")
    assert (mapper.step, mapper.message) == (7, "leftx needs an axis: move a stick")
    # The halves of an axis are two inputs; the whole axis takes both.
    mapper.step = 17
    drive.act(("a", 2, -32768))
    drive.act(("a", 2, 32767))
    assert mapper.bindings["dpup"] == "-a2" and mapper.bindings["dpdown"] == "+a2"
    mapper.step = 11
    drive.act(("a", 2, 32767))
    assert mapper.step == 11 and mapper.message == "a2 is already bound to dpup"


def test_an_axis_that_never_rests_is_not_taken(drive):
    drive.noise = (3, 30000)
    drive.frames(20)
    drive.act("b2")
    drive.mapper.step = 15
    drive.act(("a", 4, TRIGGER_PULL))
    assert drive.made == ["b2", "a4"] and 3 in drive.mapper.restless


def test_a_press_shorter_than_the_hold_time_is_noise(drive):
    drive.act("b4", hold=1)
    assert drive.made == []
    drive.act("b4")
    assert drive.made == ["b4"]


def test_skip_back_and_start_over(drive):
    mapper = drive.mapper
    drive.act("b0")
    mapper.skip()
    drive.act("b2")
    assert mapper.bindings == {"a": "b0", "x": "b2"}
    mapper.back()
    assert mapper.target[0] == "x" and mapper.bindings == {"a": "b0"}
    drive.act("b3")
    assert mapper.bindings == {"a": "b0", "x": "b3"}
    assert not mapper.finish()  # the required inputs are not done yet
    mapper.restart()
    assert (mapper.step, mapper.bindings) == (0, {})
    mapper.step = _mapper.FIRST_OPTIONAL
    assert mapper.finish() and mapper.done


@pytest.mark.parametrize("name, shown", [
    ("Unknown Pad", "Unknown Pad"),
    ("Pad, Model 2\nrev", "Pad Model 2 rev"),  # a comma would start a field, a newline a line
    ("", "Unnamed joystick"),
])
def test_the_line_round_trips_through_sdl(stick, name, shown):
    """SDL's parser takes the line back as it was written, and it makes SDL take the
    device for a game controller whose inputs follow the joystick's."""
    guid = joystick.Joystick(stick.device_index).get_guid()
    bindings = {"a": "b3", "leftx": "a0", "lefty": "a1~", "lefttrigger": "a4",
                "righttrigger": "+a3", "dpdown": "h0.4", "dpup": "-a2"}
    line = _mapper.mapping_line(guid, name, bindings)
    assert line.endswith(",platform:Linux,") and line.split(",")[1] == shown
    assert not controller.is_controller(stick.device_index)
    assert _sdl.SDL_GameControllerAddMapping(line.encode()) == 1
    back = sdl_text(_sdl.SDL_GameControllerMappingForGUID(
        _sdl.SDL_JoystickGetGUIDFromString(line.split(",")[0].encode())))
    assert back.rstrip(",") == line.rstrip(",")
    assert controller.is_controller(stick.device_index)
    pad = controller.Controller(stick.device_index)
    try:
        stick.set_button(3, True)
        stick.set_hat(0, 4)
        stick.set_axis(1, -32768)
        stick.set_axis(4, 32767)
        stick.set_axis(2, -32768)
        assert pad.get_button(0) and pad.get_button(12) and pad.get_button(11)
        assert pad.get_axis(1) == 32767 and pad.get_axis(4) == 32767
        stick.set_axis(4, -32768)
        assert pad.get_axis(4) == 0
    finally:
        pad.quit()
