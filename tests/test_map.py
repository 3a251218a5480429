"""gorlix map: the mapping session's core on a real virtual plain joystick read
through SDL, the line it makes checked by SDL's own mapping parser, mapping
files loaded and saved, and the terminal session in tmux."""

import contextlib
import ctypes
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import flavours
import sdl
from gorlix import _cli, _mapper, controller, joystick
from gorlix.testing import VirtualController
# The terminal sessions run in panes (the pane fixture): a tmux server and a bash of their own each.
from terminal import PROMPT, assert_clean_shell, clear, script

FRAME = 1 / 30
PAD_NAME = "Unknown Pad"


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
    # One resting at +32767 (its own "rest" first), pulled down: the whole axis, inverted.
    ("lefttrigger", [("rest", 3, 32767), ("a", 3, -32768)], "a3~"),
    ("righttrigger", [("a", 3, 32767)], "+a3"),  # a trigger resting at 0: half an axis
    ("righttrigger", ["b7"], "b7"),  # a digital trigger
    ("start", [("a", 5, 32767)], "a5"),
])
def test_each_kind_of_input(drive, step, moves, binding):
    names = [name for name, _, _ in _mapper.TARGETS]
    drive.mapper.step = names.index(step)
    for _, axis, value in [m for m in moves if m[0] == "rest"]:
        drive.pad.set_axis(axis, value)
    drive.act(*[m for m in moves if m[0] != "rest"])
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
    # A stick's axis may be a button (an arcade stick's, as in SDL's own database).
    mapper.step = 7
    drive.act("b5")
    assert (mapper.step, mapper.bindings["leftx"]) == (8, "b5")
    # The halves of an axis are two inputs; the whole axis takes both.
    mapper.step = 17
    drive.act(("a", 2, -32768))
    drive.act(("a", 2, 32767))
    assert mapper.bindings["dpup"] == "-a2" and mapper.bindings["dpdown"] == "+a2"
    mapper.step = 11
    drive.act(("a", 2, 32767))
    assert mapper.step == 11 and mapper.message == "a2 is already bound to dpup"


# An axis swinging either way by the amplitude: 5000 either way spreads over more than the noise allowed.
@pytest.mark.parametrize("amplitude", [30000, 5000])
def test_an_axis_that_never_rests_is_not_taken(drive, amplitude):
    drive.noise = (3, amplitude)
    drive.frames(20)
    drive.act("b2")
    drive.mapper.step = 15
    drive.act(("a", 4, TRIGGER_PULL))
    assert drive.made == ["b2", "a4"] and 3 in drive.mapper.restless


def test_a_refused_input_is_let_go_of_before_the_next_is_taken(drive):
    mapper = drive.mapper
    drive.act("b0")
    drive.pad.set_button(0, True)
    drive.frames(6)
    assert mapper.message == "b0 is already bound to a"
    # Straight from the refused button to another: the session waits for rest, not just a new input.
    drive.pad.set_button(0, False)
    drive.pad.set_button(1, True)
    drive.frames(6)
    assert (drive.made, mapper.step) == (["b0"], 1)
    drive.pad.set_button(1, False)
    drive.act("b1")
    assert drive.made == ["b0", "b1"] and mapper.bindings == {"a": "b0", "b": "b1"}


def test_a_button_held_from_the_start_is_taken_once_pressed_again(drive):
    # Held through more than the settle time, the button is not where the joystick rests.
    drive.pad.set_button(2, True)
    drive.frames(20)
    assert drive.made == []
    drive.pad.set_button(2, False)
    drive.act("b2")
    assert drive.made == ["b2"]


def test_an_axis_that_flips_sides_starts_its_hold_again(drive):
    drive.mapper.step = [name for name, _, _ in _mapper.TARGETS].index("leftx")
    drive.frames(12)
    for i in range(8):  # each side seen for one frame, shorter than the hold time
        drive.pad.set_axis(0, 32767 if i % 2 else -32768)
        drive.frames(1)
    assert drive.made == []
    drive.frames(6)
    assert drive.made == ["a0"]


def test_a_press_shorter_than_the_hold_time_is_noise(drive):
    drive.act("b4", hold=2)  # seen on two frames, 33 ms apart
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
    ("Pad hint:SDL_NOT_SET", "Pad hint SDL_NOT_SET"),  # SDL would drop the line: that hint is not set
    ("Pad platform:Windows", "Pad platform Windows"),  # the loader would take the line for Windows'
    ("Pad xplatform:Linux", "Pad xplatform Linux"),
])
def test_the_line_round_trips_through_sdl(stick, name, shown):
    """SDL's parser takes the line back as it was written, and it makes SDL take the
    device for a game controller whose inputs follow the joystick's."""
    guid = joystick.Joystick(stick.device_index).get_guid()
    bindings = {"a": "b3", "leftx": "a0", "lefty": "a1~", "lefttrigger": "a4",
                "righttrigger": "+a3", "dpdown": "h0.4", "dpup": "-a2"}
    line = _mapper.mapping_line(guid, name, bindings)
    assert line.endswith(",platform:Linux,") and line.split(",")[1] == shown
    assert _mapper.loader_platform(line.encode()) == (b"Linux", None)
    assert not controller.is_controller(stick.device_index)
    assert sdl.lib.SDL_GameControllerAddMapping(line.encode()) == 1
    back = sdl.take_string(sdl.lib.SDL_GameControllerMappingForGUID(
        sdl.lib.SDL_JoystickGetGUIDFromString(line.split(",")[0].encode())))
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


# --------------------------------------------------------------------------
# The terminal session, in tmux

# Run in the pane: a kit joystick that SDL does not know, worked by a thread of the same process
# from the lines the test appends to "moves", and the inspector mapping it.
SESSION = textwrap.dedent("""\
    import os, sys, threading, time
    from gorlix import _cli, controller
    from gorlix.testing import VirtualController

    stop = threading.Event()

    def work(pad):
        done = 0
        while not stop.wait(0.02):
            try:
                with open("moves") as f:
                    lines = f.read().splitlines()
            except OSError:
                continue
            for line in lines[done:]:
                kind, *numbers = line.split()
                if kind == "unplug":
                    pad.detach()
                    return
                moves = [(kind, *map(int, numbers))] if kind != "both" else [
                    ("b", int(n), 1) for n in numbers]
                for what, number, value in moves:
                    {"b": pad.set_button, "a": pad.set_axis, "h": pad.set_hat}[what](number, value)
                time.sleep(0.15)
                for what, number, value in moves:
                    {"b": pad.set_button, "a": pad.set_axis, "h": pad.set_hat}[what](
                        number, -32768 if (what, number) in (("a", 4), ("a", 5)) else 0)
            done = len(lines)

    controller.init()
    pad = VirtualController(%(name)r, game_controller=False, axes=6, buttons=16, hats=1).attach()
    pad.set_axis(4, -32768)
    pad.set_axis(5, -32768)
    worker = threading.Thread(target=work, args=(pad,))
    worker.start()
    code = _cli.main(["map", "--index", str(pad.device_index), *sys.argv[1:]])
    # The thread ends before the interpreter does: a sanitized run counts what a live one holds.
    stop.set()
    worker.join()
    pad.detach()
    sys.exit(code)
    """)

# (what the kit does, the binding it makes), for the required inputs in the session's order.
REQUIRED = [
    ("b 0 1", "b0"), ("b 1 1", "b1"), ("b 2 1", "b2"), ("b 3 1", "b3"), ("b 6 1", "b6"),
    ("b 8 1", "b8"), ("b 7 1", "b7"), ("a 0 32767", "a0"), ("a 1 32767", "a1"),
    ("b 9 1", "b9"), ("a 2 32767", "a2"), ("a 3 -32768", "a3~"), ("b 10 1", "b10"),
    ("b 4 1", "b4"), ("b 5 1", "b5"), ("a 4 32767", "a4"), ("a 5 32767", "a5"),
    ("h 0 1", "h0.1"), ("h 0 4", "h0.4"), ("h 0 8", "h0.8"), ("h 0 2", "h0.2"),
]


def start_session(pane, *args):
    (pane.workdir / "session.py").write_text(SESSION % {"name": PAD_NAME})
    command = script(pane, "map.sh", "bash python.sh session.py " + " ".join(args))
    clear(pane)
    pane.send(command, "Enter")
    step_shown(pane, 1)
    return command


def move(pane, line):
    with open(pane.workdir / "moves", "a") as f:
        f.write(line + "\n")


def step_shown(pane, number):
    """The session at that step, listening."""
    return pane.wait_for(lambda lines: any(line.startswith(f"{number}/27 ") for line in lines)
                         and "  now" in lines and lines, f"step {number}")


FRESH = textwrap.dedent("""\
    import json, sys
    from gorlix import controller
    from gorlix.testing import VirtualController

    controller.init()
    with VirtualController(%(name)r, game_controller=False, axes=6, buttons=16, hats=1) as pad:
        pad.set_axis(5, -32768)
        index = pad.device_index
        seen = {"controller": controller.is_controller(index)}
        gamepad = controller.Controller(index)
        pad.set_button(3, True)
        pad.set_hat(0, 8)
        pad.set_axis(3, -32768)
        pad.set_axis(5, 32767)
        seen["pressed"] = [gamepad.get_button(n) for n in range(15)]
        seen["axes"] = [gamepad.get_axis(n) for n in range(6)]
        pad.set_axis(5, -32768)
        seen["trigger at rest"] = gamepad.get_axis(5)
        gamepad.quit()
    controller.quit()
    print(json.dumps(seen))
    """)


def test_a_pad_sdl_does_not_know_mapped_in_the_terminal(pane):
    """The whole session on a plain joystick: each input named in turn, one skipped and
    taken again, two pressed at once refused; the line applied and shown in the live
    view, saved beside another device's line, and working in a fresh process."""
    other = "03000000aaaa0000bbbb000000000000,Other Pad,a:b1,b:b0,platform:Linux,"
    (pane.workdir / "pad.txt").write_bytes(b"# mine\n" + other.encode() + b"\n")
    command = start_session(pane, "--save", "pad.txt")
    for number, (action, binding) in enumerate(REQUIRED, 1):
        if number == 2:
            move(pane, "both 1 2")
            pane.wait_for(lambda lines: any("one at a time" in line for line in lines),
                          "two inputs refused")
            assert step_shown(pane, 2)
        if number == 3:
            pane.send("Space")
            step_shown(pane, 4)
            pane.send("BSpace")
            step_shown(pane, 3)
        move(pane, action)
        lines = step_shown(pane, number + 1)
        assert f"bound: " in "\n".join(lines) and f":{binding}" in "\n".join(lines)
    pane.send("Enter")  # at misc1, the first optional input: the end
    pane.wait_for(lambda lines: lines[0].startswith("#0") and axis_named(lines, "lefttrigger"),
                  "the live view of the mapped pad")
    move(pane, "b 3 1")  # the kit's button 3, bound as y
    pane.wait_for(lambda lines: "[X] y" in "\n".join(lines), "y pressed in the live view")
    pane.send("q")
    pane.wait_for_prompt()
    shown = pane.shown()
    line = shown[-4]
    expected = ",".join(sorted(f"{t[0]}:{b}" for t, (_, b) in zip(_mapper.TARGETS, REQUIRED)))
    assert line.split(",", 2)[1] == PAD_NAME and line.endswith(f"{expected},platform:Linux,")
    assert_clean_shell(pane, f"{PROMPT} {command}", line, "added in pad.txt", "exit=0")
    assert (pane.workdir / "pad.txt").read_text() == f"# mine\n{other}\n{line}\n"

    fresh = subprocess.run([sys.executable, "-P", "-c", FRESH % {"name": PAD_NAME}],
                           capture_output=True, text=True, timeout=60, check=True,
                           env=os.environ | {"SDL_GAMECONTROLLERCONFIG_FILE":
                                             str(pane.workdir / "pad.txt")})
    seen = json.loads(fresh.stdout)
    assert seen["controller"]
    assert [n for n, on in enumerate(seen["pressed"]) if on] == [3, 13]  # y, dpleft
    assert seen["axes"][3] == 32767 and seen["axes"][5] == 32767  # righty inverted, trigger
    assert seen["trigger at rest"] == 0


def test_the_result_as_json(pane):
    """Keys typed together each count: one input bound, the rest of the required ones
    skipped in one go, Enter at the first optional one; the result is the map field."""
    start_session(pane, "--json")
    move(pane, "b 5 1")
    step_shown(pane, 2)
    pane.send(*["Space"] * (_mapper.FIRST_OPTIONAL - 1))
    step_shown(pane, _mapper.FIRST_OPTIONAL + 1)
    pane.send("Enter")
    pane.wait_for(lambda lines: lines[0].startswith("#0") and axis_named(lines, "leftx"),
                  "the live view")
    pane.send("q")
    pane.wait_for_prompt()
    text = pane.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "insp")
    data = json.loads(text[text.index("\n{") + 1:text.rindex("\n}") + 2])
    assert data["schema"] == 2 and data["mappings"] is None
    result = data["map"]
    assert (result["bindings"], result["applied"], result["saved"]) == (
        {"a": "b5"}, "SDL_GameControllerAddMapping", None)
    assert result["line"] == f"{result['guid']},{PAD_NAME},a:b5,platform:Linux,"
    (info,) = data["joysticks"]
    assert info["game_controller"] and info["mapping"]["a"] == "b5"


def axis_named(lines, name):
    return any(line.split()[1:2] == [name] for line in lines if line.strip())


@pytest.mark.parametrize("pane", [(40, 12)], indirect=True)
def test_a_pad_unplugged_mid_session(pane):
    """At the smallest size the session keeps to 40x12; an unplug ends it with nothing
    saved and the terminal as it was."""
    command = start_session(pane, "--save", "never.txt")
    lines = pane.lines()
    assert lines[1] == "Spc skip, Bksp back, r restart, q quit"
    assert all(len(line) < 40 for line in lines)
    move(pane, "b 0 1")
    step_shown(pane, 2)
    move(pane, "unplug")
    assert_clean_shell(pane, f"{PROMPT} {command}",
                       "gorlix: joystick 0 was unplugged: nothing was mapped", "exit=1")
    assert not (pane.workdir / "never.txt").exists()


# --------------------------------------------------------------------------
# Mapping files: --mappings and --save

def sdl_database():
    """The lines of SDL's own mapping database: written by others, for this platform."""
    return [sdl.take_string(sdl.lib.SDL_GameControllerMappingForIndex(i))
            for i in range(sdl.lib.SDL_GameControllerNumMappings())]


# Lines no real mapping file should hold, with whether SDL's own call refuses them.
BAD_LINES = [
    # SDL takes any line with a GUID field and a name field, whatever they hold: these
    # have one comma only.
    (b"03000000aaaa0000cccc000000000000 Name Only platform:Linux,", True),
    (b"nonsense platform:Linux,", True),
    (b"platform:Linux,", True),
    # Not UTF-8: SDL takes the bytes as they are, and so does a game that loads the file.
    (b"03000000aaaa0000eeee000000000000,Caf\xe9 Pad,a:b0,platform:Linux,", False),
]


def as_in_a_file(line):
    """A line of SDL's database as a mapping file holds it: SDL's loader needs the comma
    after the platform, which classic SDL 2 leaves out of the text it gives."""
    return line if line.endswith(",") else line + ","


def test_loading_a_file_takes_what_sdl_takes(clean_sdl, capsys, tmp_path):
    """Every line of SDL's own database is taken; what SDL refuses is refused with its
    line number, and the rest of the file still loads."""
    controller.init()
    database = sdl_database()
    for line, refused in BAD_LINES:
        assert (sdl.lib.SDL_GameControllerAddMapping(line) < 0) is refused
    controller.quit()
    other = b"03000000aaaa0000ffff000000000000,Win Pad,a:b0,platform:Windows,"
    body = [b"# a comment", b"", other, *(line for line, _ in BAD_LINES),
            *(as_in_a_file(line).encode() for line in database)]
    path = tmp_path / "mappings.txt"
    path.write_bytes(b"\r\n".join(body) + b"\r\n")
    code = _cli.main(["--mappings", str(path), "--json"])
    out, err = capsys.readouterr()
    assert (code, err) == (0, "")
    mappings = json.loads(out)["mappings"]
    assert mappings["loaded"] == len(database) + 1 and mappings["other_platforms"] == 1
    assert [item["line"] for item in mappings["refused"]] == [4, 5, 6]
    assert mappings["skipped"] == []
    code = _cli.main(["--mappings", str(path)])
    out, err = capsys.readouterr()
    assert err.splitlines()[0] == (f"gorlix: mappings from {path}: {len(database) + 1} lines "
                                   "taken, 1 for other platforms, 3 refused")
    assert err.splitlines()[3].startswith("gorlix:   line 6: ")


def test_a_loaded_line_makes_a_joystick_a_controller(clean_sdl, capsys, tmp_path, stick):
    line = _mapper.mapping_line(joystick.Joystick(stick.device_index).get_guid(), PAD_NAME,
                                {"a": "b3", "lefttrigger": "a4"})
    (tmp_path / "pad.txt").write_text(line + "\n")
    code = _cli.main(["--mappings", str(tmp_path / "pad.txt"), "--json"])
    data = json.loads(capsys.readouterr().out)
    assert code == 0 and data["mappings"]["loaded"] == 1
    (info,) = data["joysticks"]
    assert info["game_controller"] and info["mapping"]["a"] == "b3"


def test_a_mappings_file_that_cannot_be_read(clean_sdl, capsys, tmp_path):
    code = _cli.main(["--mappings", str(tmp_path / "missing.txt")])
    assert code == 1
    assert capsys.readouterr().err == (f"gorlix: cannot read the mappings {tmp_path / 'missing.txt'}"
                                       ": No such file or directory\n")


GUID = "03000000aaaa0000bbbb000000000000"
LINE = f"{GUID},Pad,a:b0,platform:Linux,"


@pytest.mark.parametrize("before, after, action", [
    (None, f"{LINE}\n", "added"),
    (b"", f"{LINE}\n".encode(), "added"),
    # The others stay as they were, bytes and line ends alike; a last line gets its end.
    (b"# \xff mine\r\nx,y,a:b1", f"# \xff mine\r\nx,y,a:b1\n{LINE}\n".encode("latin-1"), "added"),
    # The device's line is replaced where it was, the GUID with its name CRC or without.
    (f"# top\n{GUID},Old,a:b1,platform:Linux,\r\n# end\n".encode(),
     f"# top\n{LINE}\n# end\n".encode(), "replaced"),
    (f"{GUID[:4]}1234{GUID[8:]},Old,a:b1,platform:Linux,\n{GUID},Old2,a:b2,platform:Linux,\n"
     .encode(), f"{LINE}\n".encode(), "replaced"),
    # Another platform's line for the same GUID is not ours to replace.
    (f"{GUID},Win,a:b1,platform:Windows,\n".encode(),
     f"{GUID},Win,a:b1,platform:Windows,\n{LINE}\n".encode(), "added"),
])
def test_saving_a_line(tmp_path, before, after, action):
    path = tmp_path / "mappings.txt"
    if before is not None:
        path.write_bytes(before)
    # The device's own GUID carries its name's CRC, 0x3412.
    assert _cli.save_mapping(str(path), LINE, f"{GUID[:4]}1234{GUID[8:]}") == action
    assert path.read_bytes() == (after.encode() if isinstance(after, str) else after)


SAVE = textwrap.dedent("""\
    import sys
    from gorlix import _cli
    try:
        _cli.save_mapping(sys.argv[1], sys.argv[2])
    except _cli.Failure as failure:
        print(failure)
    """)


def test_saving_to_a_file_without_write_permission(tmp_path):
    path = tmp_path / "mappings.txt"
    path.write_bytes(b"# theirs\n")
    path.chmod(0o444)
    command = [sys.executable, "-P", "-c", SAVE, str(path), LINE]
    if os.geteuid() == 0:
        # Root writes whatever the mode says, unless it lacks the capability to.
        if shutil.which("setpriv") is None:
            pytest.skip("setpriv (util-linux) is needed to run as root without DAC override")
        command = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", *command]
    result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert (result.stdout, result.stderr) == (
        f"cannot write {path}: Permission denied; {path} is unchanged\n", "")
    assert path.read_bytes() == b"# theirs\n"


@pytest.mark.parametrize("name", ["gorlix virtual controller", ""])
def test_applying_to_a_game_controller(clean_sdl, name):
    """A device SDL already takes for a game controller gets the new bindings at once,
    named or not (SDL 2.26 stores but does not apply a mapping under a named device's own
    GUID: the line, whose GUID has no name CRC, is applied then)."""
    with _cli.Session(False) as session, VirtualController(name) as pad:
        index = pad.device_index
        guid = joystick.Joystick(index).get_guid()
        bindings = {"a": "b1", "b": "b0", "leftx": "a1", "lefty": "a0"}
        line = _mapper.mapping_line(guid, name, bindings)
        applied = _cli.apply_mapping(session, index, line, bindings)
        gamepad = controller.Controller(index)
        pad.set_button(1, True)
        pad.set_axis(0, -32768)
        follows = gamepad.get_button(0) and not gamepad.get_button(1) and \
            gamepad.get_axis(1) == -32768 and gamepad.get_axis(0) == 0
        gamepad.quit()
    if name and flavours.NAMED_GUID_MAPPING == "not applied":
        assert (applied, follows) == ("not applied", False)
    else:
        assert (applied, follows) == ("set_mapping", True)


def test_a_line_the_device_follows_only_in_part_is_not_applied(clean_sdl):
    """SDL 2.26 keeps a named game controller's own mapping: bindings of the line that happen to be the
    device's own already are no sign that the line took."""
    name = "gorlix virtual controller"
    with _cli.Session(False) as session, VirtualController(name) as pad:
        index = pad.device_index
        bindings = {"a": "b0", "b": "b2"}  # the virtual pad's own mapping has a:b0, b:b1
        line = _mapper.mapping_line(joystick.Joystick(index).get_guid(), name, bindings)
        applied = _cli.apply_mapping(session, index, line, bindings)
        mapping = session.open(index).get_mapping()
    if flavours.NAMED_GUID_MAPPING == "not applied":
        assert (applied, mapping["a"], mapping["b"]) == ("not applied", "b0", "b1")
    else:
        assert (applied, mapping["a"], mapping["b"]) == ("set_mapping", "b0", "b2")


@pytest.mark.parametrize("virtual, kinds, picked", [
    (False, [True, False], 1),  # the game controller at 0 is not the one to map
    (False, [False, True], 0),
    (False, [True, True], 0),  # every one a game controller: the first
    (True, [False], "virtual"),
])
def test_map_without_an_index_picks_a_joystick_sdl_does_not_know(clean_sdl, virtual, kinds, picked):
    with _cli.Session(virtual) as session, contextlib.ExitStack() as stack:
        pads = [stack.enter_context(VirtualController("", game_controller=kind)) for kind in kinds]
        expected = session.virtual_index if picked == "virtual" else pads[picked].device_index
        assert _cli.pick_mappable(session, None) == expected
        assert _cli.pick_mappable(session, pads[0].device_index) == pads[0].device_index


def replay(bindings):
    """What the session makes when a user works the inputs of a mapping in order:
    the joystick's state built from the bindings, fed frame by frame."""
    kinds = {name: kind for name, kind, _ in _mapper.TARGETS}
    numbers = [int(value.strip("+-abh~").split(".")[0]) for value in bindings.values()]
    count = max(numbers, default=0) + 1
    axes, buttons, hats = [0] * count, [False] * count, [0] * count
    for name, value in bindings.items():
        if value[0] == "a" and kinds[name] != "axis":  # a trigger or button on a whole axis
            axes[int(value.strip("a~"))] = 32767 if value.endswith("~") else -32768
    rest = (list(axes), list(buttons), list(hats))
    mapper, now = _mapper.Mapper(), 0.0

    def frames(state, count):
        nonlocal now
        for _ in range(count):
            now += 0.1
            mapper.feed(state, now)

    for name, _, _ in _mapper.TARGETS:
        if name not in bindings:
            frames(rest, 4)
            mapper.skip()
            continue
        value = bindings[name]
        state = (list(rest[0]), list(rest[1]), list(rest[2]))
        if value[0] == "b":
            state[1][int(value[1:])] = True
        elif value[0] == "h":
            hat, bit = value[1:].split(".")
            state[2][int(hat)] = int(bit)
        else:
            number = int(value.strip("+-a~"))
            low = value[0] == "-" or (value[0] == "a" and value.endswith("~"))
            state[0][number] = -32768 if low else 32767
        frames(rest, 4)
        frames(state, 2)
    frames(rest, 4)
    return mapper.bindings


def test_the_session_makes_the_mappings_of_sdls_own_database(clean_sdl):
    """Each entry of SDL's database, its inputs worked in order, comes out as it is,
    but for the inputs an entry binds twice (the session refuses those) and the forms
    no one input makes (an inverted half axis, a hat in two directions at once)."""
    controller.init()
    database = sdl_database()
    controller.quit()
    names = {name for name, _, _ in _mapper.TARGETS}
    compared = twice = 0
    for line in database:
        bindings = {key: value for key, _, value in (f.partition(":") for f in line.split(",")[2:])
                    if key in names and value}
        if any(value[0] in "+-" and value.endswith("~")
               or value[0] == "h" and value.split(".")[1] not in ("1", "2", "4", "8")
               for value in bindings.values()):
            continue
        taken = [_mapper.uses(value) for value in bindings.values()]
        if any(a & b for i, a in enumerate(taken) for b in taken[i + 1:]):
            twice += 1
            continue
        assert replay(bindings) == bindings, line
        compared += 1
    assert compared > 0.9 * len(database) and twice <= 0.02 * len(database)


# --------------------------------------------------------------------------
# What a save guarantees: the other pads' lines, the file's mode, owner and links,
# the old file on any failure, one file for two writers, and the old or new bytes
# wherever the process dies.

OTHER_CRC = f"{GUID[:4]}9999{GUID[8:]}"  # the same model under another name


@pytest.mark.parametrize("kept, what", [
    (f"{OTHER_CRC},Other,a:b1,platform:Linux,", "another name's CRC in the GUID"),
    (f"{GUID},Other,a:b1,crc:9999,platform:Linux,", "another name's crc: field"),
    (f"{GUID},Old,a:b1,", "no platform: SDL's loader skips it"),
    (f"{GUID},Old,a:b1,platform:Linux", "no comma after the platform: skipped too"),
    (f"{GUID},Old,a:b1,platform: Linux,", "another platform to SDL's loader"),
])
def test_a_save_replaces_only_the_devices_own_lines(tmp_path, kept, what):
    """Of the lines with the device's GUID, those SDL would give another name's pad, or
    that SDL's loader does not take on Linux, stay; the device's own (any case of the
    platform, the device's CRC in the GUID or a crc: field, or none) are replaced."""
    path = tmp_path / "pads.txt"
    own = [f"{GUID},Mine,a:b2,platform:linux,",
           f"{GUID[:4]}1234{GUID[8:]},Mine,a:b3,platform:Linux,",
           f"{GUID},Mine,a:b4,crc:3412,platform:Linux,"]
    path.write_bytes("\n".join([kept, *own, ""]).encode())
    assert _cli.save_mapping(str(path), LINE, f"{GUID[:4]}1234{GUID[8:]}") == "replaced", what
    assert path.read_text() == f"{kept}\n{LINE}\n"


def test_a_save_keeps_the_files_mode_owner_and_links(tmp_path):
    """The new file takes the old one's place with its mode and (as root) its owner; a
    symlink stays a link to the file written; a new file's mode is what the umask leaves."""
    target = tmp_path / "real" / "pads.txt"
    target.parent.mkdir()
    target.write_bytes(b"# theirs\n")
    target.chmod(0o640)
    if os.geteuid() == 0:
        os.chown(target, 1234, 5678)
    link = tmp_path / "pads.txt"
    link.symlink_to(target)
    assert _cli.save_mapping(str(link), LINE) == "added"
    assert link.is_symlink() and target.read_text() == f"# theirs\n{LINE}\n"
    info = target.stat()
    assert oct(info.st_mode & 0o7777) == oct(0o640)
    if os.geteuid() == 0:
        assert (info.st_uid, info.st_gid) == (1234, 5678)
    # Nothing is left beside it but the lock.
    assert sorted(os.listdir(target.parent)) == [".pads.txt.lock", "pads.txt"]
    previous = os.umask(0o027)
    try:
        _cli.save_mapping(str(tmp_path / "new.txt"), LINE)
    finally:
        os.umask(previous)
    assert oct((tmp_path / "new.txt").stat().st_mode & 0o777) == oct(0o640)


@pytest.mark.parametrize("make, reason", [
    (lambda path: path.write_bytes(b"# a\n\0x\n"), "line 2 holds a NUL byte"),
    (lambda path: os.mkfifo(path), "not a regular file"),
    (lambda path: path.mkdir(), "Is a directory"),
])
def test_a_save_refused_leaves_the_file_and_says_so(tmp_path, make, reason):
    path = tmp_path / "pads.txt"
    make(path)
    before = path.read_bytes() if path.is_file() else None
    with pytest.raises(_cli.Failure) as failure:
        _cli.save_mapping(str(path), LINE)
    assert reason in str(failure.value) and str(failure.value).endswith(f"{path} is unchanged")
    assert (path.read_bytes() if path.is_file() else None) == before


FULL_DISK = textwrap.dedent("""\
    set -e
    disk=$1 python3=$2
    mount -t tmpfs -o size=16k tmpfs "$disk"
    cd "$disk"
    "$python3" -P -c "$3"
    """)

FILL_AND_SAVE = textwrap.dedent("""\
    import os, sys
    from gorlix import _cli
    guid = "03000000aaaa0000bbbb000000000000"
    lines = "".join(f"03000000{n:04x}0000bbbb000000000000,Pad {n},a:b0,platform:Linux,\\n"
                    for n in range(120))
    with open("pads.txt", "w") as f:
        f.write(lines)
    # The rest of the disk taken, but for less than the new file needs.
    with open("filler", "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"x" * 512)
        except OSError:
            pass
    # One page free: the new file needs two.
    os.truncate("filler", os.path.getsize("filler") - 4096)
    try:
        _cli.save_mapping("pads.txt", guid + ",Pad,a:b0,platform:Linux,", guid)
        print("saved")
    except _cli.Failure as failure:
        print(failure)
    print(open("pads.txt").read() == lines, sorted(os.listdir(".")))
    """)


@pytest.mark.in_child_processes
def test_a_save_on_a_full_disk_leaves_the_file_and_says_so(tmp_path):
    """On a 16 kB tmpfs with too little room left for the new file, the old one stays
    whole, the other devices' lines with it, and the message says it is unchanged."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("mounting a tmpfs needs root and unshare (util-linux)")
    disk = tmp_path / "disk"
    disk.mkdir()
    # A mount namespace of its own: the tmpfs goes with the process.
    result = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", FULL_DISK,
                             "sh", str(disk), sys.executable, FILL_AND_SAVE],
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0 and "cannot change root filesystem propagation" in result.stderr:
        # A chroot's root is no mount of its own: its mounts cannot be made private, and a tmpfs
        # mounted in a namespace that shares them would outlive the test.
        pytest.skip("inside a chroot: unshare cannot keep the tmpfs to itself")
    assert result.returncode == 0, result.stderr
    message, state = result.stdout.splitlines()
    assert message == ("cannot write pads.txt: No space left on device; pads.txt is unchanged")
    assert state == "True ['.pads.txt.lock', 'filler', 'pads.txt']"


SAVE_MANY = textwrap.dedent("""\
    import sys
    from gorlix import _cli
    path, first = sys.argv[1], int(sys.argv[2])
    for n in range(first, first + 200):
        guid = f"03000000{n:04x}0000bbbb000000000000"
        _cli.save_mapping(path, f"{guid},Pad {n},a:b0,platform:Linux,", guid)
    """)


@pytest.mark.in_child_processes
def test_two_saves_at_once_keep_every_line(tmp_path):
    path = tmp_path / "pads.txt"
    path.write_text("# shared\n")
    writers = [subprocess.Popen([sys.executable, "-P", "-c", SAVE_MANY, str(path), str(first)])
               for first in (0, 1000)]
    assert [writer.wait(timeout=120) for writer in writers] == [0, 0]
    lines = path.read_text().splitlines()
    assert len(lines) == 401 and lines[0] == "# shared"
    assert sorted(int(line.split(",")[1].split()[1]) for line in lines[1:]) == [
        *range(200), *range(1000, 1200)]


def test_two_threads_saving_at_once_keep_every_line(tmp_path):
    """main() may run in threads of a program of its own: their saves wait for each other."""
    path = tmp_path / "pads.txt"
    path.write_text("# shared\n")

    def save_many(first):
        for n in range(first, first + 100):
            guid = f"03000000{n:04x}0000bbbb000000000000"
            _cli.save_mapping(str(path), f"{guid},Pad {n},a:b0,platform:Linux,", guid)

    savers = [threading.Thread(target=save_many, args=(first,)) for first in (0, 1000)]
    for saver in savers:
        saver.start()
    for saver in savers:
        saver.join()
    lines = path.read_text().splitlines()
    assert len(lines) == 201 and lines[0] == "# shared"


OLD = b"# theirs\n03000000aaaa0000cccc000000000000,Other,a:b1,platform:Linux,\n"


@pytest.fixture
def traced_save(tmp_path):
    """A file, the arguments of a save into it, and the calls that save makes."""
    import crash

    if crash.strace() is None:
        pytest.skip("strace is needed (tools/test.sh installs it)")
    path = tmp_path / "pads.txt"
    path.write_bytes(OLD)
    arguments = [str(path), LINE, GUID]
    calls = crash.save_calls(arguments, tmp_path)
    path.write_bytes(OLD)
    new = OLD + f"{LINE}\n".encode()
    return path, arguments, calls, new


@pytest.mark.in_child_processes
def test_a_save_killed_at_any_system_call_leaves_the_old_file_or_the_new(traced_save):
    """SIGKILL at the entry of each system call of the save in turn: after each, the file
    holds the old bytes or the new, and once the rename has been made, the new."""
    import crash

    path, arguments, calls, new = traced_save
    renamed = False
    for name, ordinal, text in calls:
        assert crash.killed_at(arguments, name, ordinal), (name, ordinal, text)
        assert path.read_bytes() == (new if renamed else OLD), (name, ordinal, text)
        renamed = renamed or name in ("rename", "renameat", "renameat2")
        path.write_bytes(OLD)
    assert renamed
    # What a killed save left beside the file goes with the next save.
    assert _cli.save_mapping(str(path), LINE, GUID) == "added"
    assert sorted(os.listdir(path.parent)) == [".pads.txt.lock", "pads.txt", "trace"]


@pytest.mark.in_child_processes
def test_a_save_whose_system_calls_fail_leaves_the_old_file_and_says_so(traced_save):
    """Each call of the save up to the rename failing in turn (a full disk, an I/O error):
    the file is the old one or the new (a failure the save may step over), and a save
    that fails says the file is unchanged."""
    import crash

    path, arguments, calls, new = traced_save
    for name, ordinal, text in calls:
        if name in ("rename", "renameat", "renameat2"):
            break
        status, said = crash.failed_at(arguments, name, ordinal,
                                       "ENOSPC" if name in ("write", "fsync") else "EIO")
        assert path.read_bytes() in (OLD, new), (name, ordinal, text)
        # Memory refused to the interpreter itself may end it anyhow (3.11 dies of a
        # failed brk): the file is then as after a kill. Any other failure is said.
        if path.read_bytes() == OLD and name not in ("brk", "mmap", "mremap", "munmap"):
            assert status == 3 and said.endswith(f"{path} is unchanged"), (name, text, said)
        path.write_bytes(OLD)


# --------------------------------------------------------------------------
# --mappings against SDL's own loader, SDL_GameControllerAddMappingsFromRW

HOSTILE_GUID = "03000000aaaa0000{:04x}000000000000"


def hostile(number, rest):
    return HOSTILE_GUID.format(number).encode() + rest


# Lines as users' files hold them, each with what SDL's loader makes of it.
HOSTILE_LINES = [
    hostile(1, b",No Platform,a:b0,"),  # skipped: no platform field
    hostile(2, b",No Comma,a:b0,platform:Linux"),  # skipped: nothing ends the platform
    hostile(3, b",Lower Case,a:b0,platform:linux,"),  # taken: the case aside
    hostile(4, b",Spaced,a:b0,platform: Linux,"),  # another platform: " Linux"
    hostile(5, b",CRLF,a:b0,platform:Linux,\r"),  # taken, the CR with it
    hostile(6, b",In The Name platform:Windows,a:b0,platform:Linux,"),  # the first one counts
    hostile(7, b",Long,a:b0,platform:" + b"L" * 62 + b","),  # a platform too long to copy
    b"   " + hostile(8, b",Indented,a:b0,platform:Linux,"),  # taken, under another GUID
    b"# a comment that names platform:Linux, is a line like any other",
    hostile(9, b",Caf\xe9,a:b0,platform:Linux,"),  # not UTF-8: taken as it is
    hostile(10, b",Hint,a:b0,hint:!SDL_GAMECONTROLLER_USE_BUTTON_LABELS:=1,platform:Linux,"),
    hostile(11, b" one comma platform:Linux,"),  # refused by SDL
    b"",
    b"\r",
]


def sdl_mappings():
    """SDL's mappings as bytes: a file's lines need not be UTF-8."""
    taken = []
    for index in range(sdl.lib.SDL_GameControllerNumMappings()):
        pointer = sdl.lib.SDL_GameControllerMappingForIndex(index)
        taken.append(ctypes.string_at(pointer))
        sdl.lib.SDL_free(pointer)
    return taken


def loaded_by_sdl(path):
    """The mappings SDL holds after its own loader read the file, in a subsystem of its own."""
    lib = sdl.lib
    lib.SDL_RWFromFile.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.SDL_RWFromFile.restype = ctypes.c_void_p
    lib.SDL_GameControllerAddMappingsFromRW.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.SDL_GameControllerAddMappingsFromRW.restype = ctypes.c_int
    controller.init()
    try:
        assert lib.SDL_GameControllerAddMappingsFromRW(
            lib.SDL_RWFromFile(str(path).encode(), b"rb"), 1) >= 0
        return sdl_mappings()
    finally:
        controller.quit()


@pytest.mark.parametrize("form", ["as SDL gives them", "as files hold them", "CRLF"])
def test_mappings_load_as_sdls_own_loader(clean_sdl, capsys, tmp_path, form):
    """SDL's database, in each form, with the hostile lines between and a NUL byte near
    the end: after --mappings SDL holds exactly what its own loader leaves it, and the
    report counts what a game gets."""
    controller.init()
    database = sdl_database()
    controller.quit()
    lines = [line.encode() for line in database]
    if form != "as SDL gives them":
        lines = [as_in_a_file(line.decode()).encode() for line in lines]
    half = len(lines) // 2
    body = [*lines[:half], *HOSTILE_LINES, *lines[half:],
            hostile(12, b",Cut At The NUL,a:b0,platform:Linux,\0tail"),
            hostile(13, b",After The NUL,a:b0,platform:Linux,")]
    end = b"\r\n" if form == "CRLF" else b"\n"
    path = tmp_path / "pads.txt"
    path.write_bytes(end.join(body) + end)
    expected = loaded_by_sdl(path)
    with _cli.Session(False, str(path)) as session:
        assert sdl_mappings() == expected
        report = session.mappings
    assert not any(b"After The NUL" in line for line in expected)
    taken = len([line for line in expected if line.decode("latin-1") not in database])
    # The comment and the line of one comma reach SDL, which refuses them.
    assert report["loaded"] >= taken
    assert [item["line"] - half for item in report["refused"]] == [9, 12]
    reasons = {item["line"] - half: item["reason"] for item in report["skipped"]}
    assert reasons[1] == "no platform field" and reasons[7].startswith("a platform name")
    if form == "as SDL gives them" and not database[0].endswith(","):
        # Classic SDL 2 gives its lines without the comma after the platform: its loader
        # skips every one of them.
        assert len(reasons) == len(lines) + 4 + (form == "CRLF")
    assert report["skipped"][-1] == {
        "line": len(body) - 1, "reason": "a NUL byte: SDL's loader reads nothing after it, in "
        "this line or the file"}
    capsys.readouterr()


@pytest.mark.parametrize("content, said", [
    (b"x" * (_cli.MAPPING_LINE_MAX + 1), "line 1 is longer than 65536 bytes: not a mapping file"),
    (b"# fine\n" + b"y" * (_cli.MAPPING_LINE_MAX + 5) + b"\n",
     "line 2 is longer than 65536 bytes: not a mapping file"),
])
def test_a_file_that_is_no_mapping_file(clean_sdl, capsys, tmp_path, content, said):
    path = tmp_path / "big.txt"
    path.write_bytes(content)
    assert _cli.main(["--mappings", str(path)]) == 1
    assert capsys.readouterr().err == f"gorlix: {path}: {said}\n"


def test_mappings_from_dev_zero(clean_sdl, capsys):
    assert _cli.main(["--mappings", "/dev/zero"]) == 1
    assert capsys.readouterr().err == (
        "gorlix: /dev/zero: line 1 is longer than 65536 bytes: not a mapping file\n")


def test_a_long_load_shows_its_progress_on_a_terminal(clean_sdl, monkeypatch, tmp_path):
    """On a terminal, stderr shows the line reached, redrawn in place, and is cleared at
    the end; elsewhere nothing but the summary."""
    import pty

    path = tmp_path / "pads.txt"
    path.write_text("".join(f"{HOSTILE_GUID.format(n)},Pad {n},a:b0,platform:Linux,\n"
                            for n in range(300)))
    controller_fd, terminal_fd = pty.openpty()
    monkeypatch.setattr(_cli, "PROGRESS_SECONDS", 0.0)
    shown = []

    def read():
        # The terminal's buffer is small: it is read while the load writes.
        while select.select([controller_fd], [], [], 5)[0]:
            try:
                chunk = os.read(controller_fd, 65536)
            except OSError:
                return
            if not chunk:
                return
            shown.append(chunk)

    reader = threading.Thread(target=read)
    reader.start()
    with open(terminal_fd, "w", closefd=True) as terminal:
        monkeypatch.setattr(sys, "stderr", terminal)
        assert _cli.main(["--mappings", str(path), "--json"]) == 0
        monkeypatch.undo()
    reader.join()
    os.close(controller_fd)
    frames = b"".join(shown).decode().split("\r")
    assert f"gorlix: loading {path}: line 300, 299 taken" in [f.strip() for f in frames]
    assert frames[-1] == "" and frames[-2].strip() == ""


# --------------------------------------------------------------------------
# The line as printed and saved, and the session's frame when rows run short

@pytest.mark.parametrize("name, clean", [
    ("Pad\x1b]0;owned\x07", "Pad ]0;owned"),  # a window title set by `cat pads.txt`
    ("Pad\x9b31m", "Pad 31m"),  # C1 CSI
    ("Pad\u202edaP", "Pad daP"),  # a bidirectional override
    ("C:\\Pads\\One", "C:\\Pads\\One"),  # backslashes are the name's own
    ("Pad\u2028Two\r\n", "Pad Two"),
])
def test_a_line_holds_no_control_character(name, clean):
    """The saved line is the printed one: nothing in it that a terminal acts on, and
    nothing the printing would escape but the name's own backslashes."""
    line = _mapper.mapping_line(GUID, name, {"a": "b0"})
    assert line.split(",")[1] == clean
    assert _cli.printable(line.replace("\\", "")) == line.replace("\\", "")


@pytest.mark.parametrize("columns, rows", [(40, 12), (60, 8), (40, 8)])
def test_the_session_says_what_a_small_terminal_does_not_show(columns, rows):
    mapper = _mapper.Mapper()
    for name, _, _ in _mapper.TARGETS[:_mapper.FIRST_OPTIONAL]:
        mapper.bindings[name] = "b10"
    mapper.step = _mapper.FIRST_OPTIONAL
    lines = _cli.render_map("map #0  Unknown Pad", mapper, columns, rows)
    assert len(lines) <= rows and all(len(line) < columns for line in lines)
    assert lines[:2] == ["map #0  Unknown Pad", _cli.render_map("", mapper, columns)[1]]
    (start,) = [number for number, line in enumerate(lines) if line.startswith("bound")]
    said = re.fullmatch(r"bound(?: \((\d+) earlier not shown\))?: (.*)", " ".join(lines[start:]))
    earlier = int(said.group(1) or 0)
    # The latest bindings, and how many came before them.
    assert said.group(2).split() == [f"{name}:b10" for name in list(mapper.bindings)[earlier:]]
    assert earlier or rows == 12


# --------------------------------------------------------------------------
# The session and what follows it, ended every way a user or the system ends it

def finish_with_one_binding(pane):
    """From step 1: a bound, the other required inputs skipped, Enter at misc1."""
    move(pane, "b 5 1")
    step_shown(pane, 2)
    pane.send(*["Space"] * (_mapper.FIRST_OPTIONAL - 1))
    step_shown(pane, _mapper.FIRST_OPTIONAL + 1)
    pane.send("Enter")


def live_view_of_the_pad(pane, index=0):
    return pane.wait_for(lambda lines: lines[0] == f"#{index}  {PAD_NAME}"
                         and axis_named(lines, "leftx"), "the live view of the mapped pad")


def shown_without_the_shells_notes(pane):
    # bash's own line on a job that died of a signal ("Quit (core dumped)", "Hangup").
    notes = ("Terminated", "Quit", "Hangup", "User defined signal")
    return [line for line in pane.shown() if not any(word in line for word in notes)]


@pytest.mark.parametrize("end, status, said", [
    ("unplug", 0, ["gorlix: the live view ended: game controller 0 was unplugged"]),
    ("HUP", 129, ["gorlix: ended by SIGHUP"]),
    ("TERM", 143, ["gorlix: ended by SIGTERM"]),
    ("QUIT", 131, ["gorlix: ended by SIGQUIT"]),
])
def test_the_mapping_is_printed_and_saved_before_the_live_view(pane, end, status, said):
    """Whatever ends the live view that follows the session (an unplug, the window closed,
    SIGTERM, Ctrl-\\), the line was printed and saved before it, and the terminal is back."""
    (pane.workdir / "pads.txt").write_text("# mine\n")
    (pane.workdir / "session.py").write_text(SESSION % {"name": PAD_NAME})
    command = script(pane, "map.sh", "ulimit -c 0", "bash python.sh session.py --save pads.txt")
    clear(pane)
    pane.send(command, "Enter")
    step_shown(pane, 1)
    finish_with_one_binding(pane)
    live_view_of_the_pad(pane)
    saved = (pane.workdir / "pads.txt").read_text().splitlines()
    assert saved[0] == "# mine" and saved[1].endswith(f",{PAD_NAME},a:b5,platform:Linux,")
    if end == "unplug":
        move(pane, "unplug")
    else:
        pid = pane.inspector_pid(b"session.py")
        assert pid is not None
        os.kill(pid, getattr(signal, f"SIG{end}"))
    pane.wait_for_prompt()
    assert shown_without_the_shells_notes(pane) == [
        f"{PROMPT} {command}", saved[1], "added in pads.txt", *said, f"exit={status}", PROMPT]
    assert pane.flags() == (True, False)
    assert (pane.workdir / "after").read_text() == (pane.workdir / "before").read_text()


@pytest.mark.parametrize("keys, signum, status, said", [
    ("C-c", None, 130, "gorlix: interrupted: nothing was mapped"),
    ("C-\\", None, 131, "gorlix: ended by SIGQUIT"),
    (None, "USR1", 138, "gorlix: ended by SIGUSR1"),
    ("q", None, 0, "gorlix: left before the end: nothing was mapped"),
])
def test_a_session_ended_midway(pane, keys, signum, status, said):
    (pane.workdir / "session.py").write_text(SESSION % {"name": PAD_NAME})
    command = script(pane, "map.sh", "ulimit -c 0", "bash python.sh session.py --save pads.txt")
    clear(pane)
    pane.send(command, "Enter")
    step_shown(pane, 1)
    move(pane, "b 5 1")
    step_shown(pane, 2)
    if keys is not None:
        pane.send(keys)
    else:
        pid = pane.inspector_pid(b"session.py")
        assert pid is not None
        os.kill(pid, getattr(signal, f"SIG{signum}"))
    pane.wait_for_prompt()
    assert shown_without_the_shells_notes(pane) == [
        f"{PROMPT} {command}", said, f"exit={status}", PROMPT]
    assert pane.flags() == (True, False)
    assert (pane.workdir / "after").read_text() == (pane.workdir / "before").read_text()
    assert not (pane.workdir / "pads.txt").exists()


@pytest.mark.parametrize("redirect", ["> out.json", "< /dev/null > out.json"])
def test_a_session_whose_output_goes_to_a_file(pane, redirect):
    """The session needs a terminal for its keys and its screen, not for its output: with
    stdout (and stdin) redirected it runs on the process's terminal, and the file gets the
    JSON alone."""
    (pane.workdir / "session.py").write_text(SESSION % {"name": PAD_NAME})
    command = script(pane, "map.sh", f"bash python.sh session.py --json {redirect}")
    clear(pane)
    pane.send(command, "Enter")
    step_shown(pane, 1)
    finish_with_one_binding(pane)
    live_view_of_the_pad(pane)
    pane.send("q")
    assert_clean_shell(pane, f"{PROMPT} {command}", "exit=0")
    data = json.loads((pane.workdir / "out.json").read_text())
    assert data["map"]["bindings"] == {"a": "b5"}
    assert data["map"]["applied"] == "SDL_GameControllerAddMapping"


@pytest.mark.parametrize("term, said", [
    ("dumb", "map cannot drive this terminal: TERM=dumb cannot place the cursor"),
    ("", "map needs to know the terminal, and TERM is not set"),
    ("no-such-terminal", "map does not know the terminal TERM=no-such-terminal (no terminfo "
     "entry)"),
])
def test_a_session_on_a_terminal_it_cannot_drive(pane, term, said):
    (pane.workdir / "session.py").write_text(SESSION % {"name": PAD_NAME})
    command = script(pane, "map.sh", f"TERM={term} bash python.sh session.py")
    clear(pane)
    pane.send(command, "Enter")
    assert_clean_shell(pane, f"{PROMPT} {command}", f"gorlix: {said}", "exit=2")


# The session with another plain joystick plugged in first, which "unplug-other" unplugs.
TWO_PADS = SESSION.replace(
    "\ncontroller.init()\n",
    "\ncontroller.init()\n"
    "other = VirtualController('Other Pad', game_controller=False).attach()\n", 1).replace(
    '            if kind == "unplug":\n',
    '            if kind == "unplug-other":\n'
    '                other.detach()\n'
    '                continue\n'
    '            if kind == "unplug":\n', 1)


def test_the_session_follows_its_pad_when_another_is_unplugged(pane):
    """The pad mapped is #1; the one before it unplugged mid-session, the line goes to
    the pad itself, now #0, and its live view is shown."""
    assert TWO_PADS.count("unplug-other") == 1 and "Other Pad" in TWO_PADS
    (pane.workdir / "session.py").write_text(TWO_PADS % {"name": PAD_NAME})
    command = script(pane, "map.sh", "bash python.sh session.py")
    clear(pane)
    pane.send(command, "Enter")
    lines = step_shown(pane, 1)
    assert lines[0] == f"map #1  {PAD_NAME}"
    move(pane, "unplug-other")
    finish_with_one_binding(pane)
    live_view_of_the_pad(pane, 0)
    pane.send("q")
    pane.wait_for_prompt()
    line = pane.shown()[-3]
    assert line.endswith(f",{PAD_NAME},a:b5,platform:Linux,")
    assert_clean_shell(pane, f"{PROMPT} {command}", line, "exit=0")
