"""Hotplug churn: virtual devices come and go while Controller objects are made, used and dropped.

A seeded random walk drives gorlix.controller, the virtual-device kit and gorlix.base.quit() together,
and keeps a model of what each call must give: a value, one of the module's fixed errors, or SDL's refusal.
A cycle runs from SDL fully stopped back to SDL fully stopped, with at least one device plugged in and out
on the way. After every step each SDL instance the cycle touched must be open exactly while the model
holds an open of it; after the warm-up cycles, reference counts and memory must not grow.
"""

import array
import gc
import math
import random
import sys
import tracemalloc

import flavours
import sdl
from gorlix import base, controller, joystick
from growth import sdl_allocations
from sdl import CLOSED, NOT_RUNNING, sdl_open, under_valgrind
from gorlix.testing import VirtualController

Controller = controller.Controller
error = base.error
SDL_TEXT = None  # an error whose text is SDL's: any message

SEED = 20240611
WARMUP_CYCLES = 30
QUICK_CYCLES = 200
SANITIZED_CYCLES = 40  # AddressSanitizer's slow unwinding makes a cycle some 15 times dearer
LONG_CYCLES = 5000
# Measured after the warm-up on 3.11, 3.12, 3.13 and the debug 3.11, several seeds, quick and long
# forms: references, blocks and traced bytes came back exactly; RSS moved by at most 36 KiB over
# a half. The slack leaves room for one late cache entry, far below what any per-cycle leak
# gives over a hundred cycles.
REF_SLACK = BLOCK_SLACK = 2
SDL_SLACK = 0  # every cycle ends with SDL fully stopped


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def expect_error(message, call, *args):
    """call(*args) must raise the core error with `message` (SDL_TEXT: any text SDL gives)."""
    try:
        result = call(*args)
    except error as exc:
        text = str(exc)
        if message is SDL_TEXT:
            assert text, "an SDL refusal without SDL's text"
        else:
            assert text == message, f"{call.__name__}: {text!r}, not {message!r}"
        return
    wanted = "SDL's error" if message is SDL_TEXT else f"the error {message!r}"
    raise AssertionError(f"{call.__name__}{args} gave {result!r}, not {wanted}")


class Pad:
    """One virtual device of the pool and what the model knows of its current attachment."""

    def __init__(self, name, game_controller=True, motors=True, light=True):
        self.kit = VirtualController(name, game_controller=game_controller, rumble=motors, led=light)
        self.name = name
        self.game_controller = game_controller
        self.motors = motors
        self.light = light
        self.mapping = None  # the dict get_mapping gives for this device, learnt once
        self.forget()

    def forget(self):
        # Between cycles the model keeps no ints of its own: the counts must not move with them.
        self.instance = -1
        self.axes = self.buttons = self.rumbling = None

    def plug(self):
        self.kit.attach()
        self.kit.clear_records()
        self.instance = self.kit.instance_id
        self.axes = [0] * 6
        self.buttons = [False] * 20
        self.rumbling = (0, 0)  # SDL skips a request for the pair the device already has


class Held:
    """A live Controller the walk holds, and the SDL instance it has open (None: closed)."""

    __slots__ = ("obj", "id", "name", "instance")

    def __init__(self, obj, device_index, name, instance):
        self.obj, self.id, self.name, self.instance = obj, device_index, name, instance


# The ways to ask for a Controller; only tp_new alone ("new") stores no name.
CONSTRUCTIONS = {
    "call": lambda index: Controller(index),
    "keyword": lambda index: Controller(device_index=index),
    "new": lambda index: Controller.__new__(Controller, index),
    "from_joystick": lambda index: Controller.from_joystick(joystick.Joystick(index)),
}


class Churn:
    """The walk: the device pool, the live objects it holds, and what SDL must say about them."""

    def __init__(self, rng):
        self.rng = rng
        self.pads = [Pad("churn pad"), Pad("", motors=False, light=False), Pad("churn second"),
                     Pad("churn stick", game_controller=False)]
        self.held = []  # in order of creation, as the module's own list
        self.touched = {}  # instance -> pad, for the instances of this cycle
        self.running = False
        # (instance, axis): SDL reads a trigger as 0 after opening a device, until the next update
        # of the joysticks or, on some SDLs, until that trigger moves (see flavours).
        self.unread_triggers = set()
        # Rumble strengths and LED colours: never one asked for twice in a row. Started past
        # the interpreter's small ints, so that no count moves when the counters pass 256.
        self.strength = 1000
        self.colour = 1000
        self.log = []
        self.steps = [(self.attach, 3), (self.detach, 2), (self.press, 2), (self.construct, 5),
                      (self.use, 7), (self.close, 3), (self.reopen, 3), (self.drop, 2),
                      (self.module_init, 3), (self.module_quit, 1), (self.module_query, 1),
                      (self.outside_stop, 1)]
        self.settling = [(self.drop, 3), (self.detach, 3), (self.module_quit, 1), (self.use, 1)]
        self.baseline = None

    # -- the model ----------------------------------------------------------------------------

    def attached(self):
        return [p for p in self.pads if p.kit.attached]

    def pad_at(self, device_index):
        for p in self.attached():
            if p.kit.device_index == device_index:
                return p
        return None

    def live_pad(self, instance):
        """The pad whose current attachment is `instance`, or None when that one is unplugged."""
        for p in self.pads:
            if instance is not None and p.instance == instance and p.kit.attached:
                return p
        return None

    def opens(self, instance):
        return sum(h.instance == instance for h in self.held)

    def pick(self, items):
        return self.rng.choice(items) if items else None

    def check_sdl(self):
        for instance in self.touched:
            expected = self.opens(instance) > 0
            assert sdl_open(instance) is expected, f"instance {instance}: SDL open is {not expected}"

    # -- steps of the walk; a step that finds nothing to act on returns False -------------------

    def attach(self):
        pad = self.pick([p for p in self.pads if not p.kit.attached])
        if pad is None:
            return False
        pad.plug()
        self.touched[pad.instance] = pad
        self.log.append(("attach", pad.name, pad.instance))

    def detach(self):
        pads = self.attached()
        pad = self.pick(pads)
        if pad is None:
            return False
        # The last device lets go of SDL's joystick subsystem, which frees the joysticks under any
        # game controller still open: safe because the module opens nothing while it is stopped.
        pad.kit.detach()
        self.log.append(("detach", pad.name, pad.instance))

    def press(self):
        pad = self.pick([p for p in self.attached() if p.game_controller])
        if pad is None:
            return False
        if self.rng.random() < 0.5:
            axis = self.rng.randrange(6)
            if axis < 4:
                value = self.rng.randint(-32768, 32767)
                pad.kit.set_axis(axis, value)
            else:  # triggers: SDL maps the raw range onto 0..32767
                raw = self.rng.choice([-32768, 32767])
                pad.kit.set_axis(axis, raw)
                value = 0 if raw < 0 else 32767
            pad.axes[axis] = value
            self.log.append(("set_axis", pad.name, axis, raw if axis >= 4 else value))
            self.unread_triggers.discard((pad.instance, axis))
        else:
            button = self.rng.randrange(20)
            pressed = self.rng.random() < 0.5
            pad.kit.set_button(button, pressed)
            pad.buttons[button] = pressed
            self.log.append(("set_button", pad.name, button, pressed))
        if not flavours.TRIGGER_WAITS_FOR_ITS_OWN_MOVE:
            self.unread_triggers.clear()

    def construct(self):
        way = self.rng.choice(list(CONSTRUCTIONS))
        make = CONSTRUCTIONS[way]
        pad = self.pick(self.attached())
        if pad is None or self.rng.random() < 0.1:
            device_index = self.rng.choice([-1, self.baseline + len(self.attached())])
            pad = None
        else:
            device_index = pad.kit.device_index
        self.log.append(("construct", way, device_index))
        if not self.running:
            return expect_error(NOT_RUNNING, make, device_index)
        if pad is None or not pad.game_controller:
            return expect_error("Invalid index", make, device_index)
        obj = make(device_index)
        self.unread_triggers.update({(pad.instance, 4), (pad.instance, 5)})
        first = next((h for h in self.held if h.instance == pad.instance), None)
        if first is not None:
            assert obj is first.obj, "a second object for an open device"
            if way != "new":
                first.name = pad.name
        else:
            assert all(obj is not h.obj for h in self.held), "a closed object came back"
            self.held.append(Held(obj, device_index, None if way == "new" else pad.name,
                                  pad.instance))
        del obj

    def use(self):
        held = self.pick(self.held)
        if held is None:
            return False
        for _ in range(self.rng.randint(1, 3)):
            name = self.rng.choice(list(READS))
            self.log.append(("use", self.held.index(held), name))
            READS[name](self, held)

    def close(self):
        held = self.pick(self.held)
        if held is None:
            return False
        self.log.append(("quit", self.held.index(held)))
        if not self.running:
            return expect_error(NOT_RUNNING, held.obj.quit)
        assert held.obj.quit() is None
        held.instance = None

    def reopen(self):
        held = self.pick(self.held)
        if held is None:
            return False
        self.log.append(("init", self.held.index(held), held.instance))
        if not self.running:
            return expect_error(NOT_RUNNING, held.obj.init)
        # A closed object asks SDL for whatever sits at its index now.
        if held.instance is None:
            pad = self.pad_at(held.id)
            if pad is None or not pad.game_controller:
                return expect_error(SDL_TEXT, held.obj.init)
            held.instance = pad.instance
            self.unread_triggers.update({(pad.instance, 4), (pad.instance, 5)})
        assert held.obj.init() is None
        held.name = self.touched[held.instance].name

    def drop(self):
        held = self.pick(self.held)
        if held is None:
            return False
        self.log.append(("drop", self.held.index(held), held.instance))
        # Attached or unplugged, the object's open goes with it.
        self.held.remove(held)
        del held

    def module_init(self):
        self.log.append(("controller.init",))
        assert controller.init() is None
        self.running = True

    def module_quit(self):
        how = self.rng.choice(["controller.quit", "base.quit"])
        self.log.append((how,))
        assert (controller.quit() if how == "controller.quit" else base.quit()) is None
        for held in self.held:
            held.instance = None
        self.running = False

    def outside_stop(self):
        """Someone else stops SDL: SDL frees every open controller under the objects."""
        how = self.rng.choice(["game-controller", "SDL_Quit", "joystick"])
        if how == "joystick":
            # Only with nothing open or plugged in, and started again before the walk goes on: SDL's
            # own list of controllers keeps the joysticks a stop frees, and SDL itself reads them when
            # its game-controller subsystem stops.
            if not self.running or self.attached() or any(
                    h.instance is not None for h in self.held):
                return False
            sdl.quit_fully(sdl.INIT_JOYSTICK)
            self.log.append(("outside stop", how))
            self.module_query()
            for held in self.held:
                read_as_joystick(self, held)
                read_attached(self, held)
            self.construct()
            sdl.init_subsystem(sdl.INIT_JOYSTICK)
            return None
        elif how == "SDL_Quit":
            sdl.lib.SDL_Quit()
        else:
            sdl.quit_fully(sdl.INIT_GAMECONTROLLER)
        self.log.append(("outside stop", how))
        for held in self.held:
            held.instance = None
        self.running = False

    def module_query(self):
        pads = self.attached()
        self.log.append(("module query",))
        assert controller.get_init() is self.running
        if not self.running:
            expect_error(NOT_RUNNING, controller.get_count)
            return expect_error(NOT_RUNNING, controller.is_controller, 0)
        assert controller.get_count() == self.baseline + len(pads)
        for pad in pads:
            assert controller.is_controller(pad.kit.device_index) is pad.game_controller

    # -- cycles -------------------------------------------------------------------------------

    def survey(self):
        """Learns SDL's answers that the walk compares with: the joysticks already there, and
        each controller's mapping (the same for every attachment of a device)."""
        controller.init()
        self.baseline = controller.get_count()
        for pad in self.pads:
            if pad.game_controller:
                with pad.kit:
                    pad.mapping = Controller(pad.kit.device_index).get_mapping()
                assert (pad.mapping["a"], pad.mapping["platform"]) == ("b0", "Linux")
        controller.quit()

    def cycle(self):
        self.attach()
        for _ in range(self.rng.randint(6, 30)):
            self.step(self.steps)
        # Back to nothing, in a random order: drops, unplugs and quits interleave.
        while self.held or self.attached() or self.running:
            if not self.held and not self.attached():
                self.module_quit()
            else:
                self.step(self.settling)
        assert not sdl.was_init(sdl.BOTH), "a subsystem reference outlived the cycle"
        for instance in self.touched:
            assert not sdl_open(instance)
        for pad in self.pads:
            pad.forget()
        self.touched.clear()
        self.unread_triggers.clear()
        self.log.clear()

    def step(self, table):
        steps, weights = zip(*table)
        while self.rng.choices(steps, weights)[0]() is False:
            pass
        self.check_sdl()


# -- reads of a held object: each checks its result against the model ---------------------------

def _state_error(churn, held, needs_open=True):
    """The fixed error the state checks raise for this object now, or None."""
    if not churn.running:
        return NOT_RUNNING
    if needs_open and held.instance is None:
        return CLOSED
    return None


def _replugged(churn, held):
    """For an object left on an unplugged attachment: its pad, if plugged in again since."""
    pad = churn.touched[held.instance]
    return pad if pad.kit.attached else None


def read_get_init(churn, held):
    if not churn.running:
        return expect_error(NOT_RUNNING, held.obj.get_init)
    assert held.obj.get_init() is (held.instance is not None)


def read_attributes(churn, held):
    assert (held.obj.id, held.obj.name) == (held.id, held.name)


def read_attached(churn, held):
    refused = _state_error(churn, held)
    if refused:
        return expect_error(refused, held.obj.attached)
    assert held.obj.attached() is (churn.live_pad(held.instance) is not None)


def read_axis(churn, held):
    axis = churn.rng.choice([0, 1, 2, 3, 4, 5, 6, -1])
    refused = _state_error(churn, held) or (None if 0 <= axis <= 5 else "Invalid axis")
    if refused:
        return expect_error(refused, held.obj.get_axis, axis)
    value = held.obj.get_axis(axis)
    pad = churn.live_pad(held.instance)
    if pad is not None:
        stale = (held.instance, axis) in churn.unread_triggers
        assert value in ((0, pad.axes[axis]) if stale else (pad.axes[axis],)), f"axis {axis}"
    else:
        assert type(value) is int and -32768 <= value <= 32767


def read_button(churn, held):
    button = churn.rng.choice([*range(20), 21, 22, -1])
    refused = _state_error(churn, held) or (None if 0 <= button <= 21 else "Invalid button")
    if refused:
        return expect_error(refused, held.obj.get_button, button)
    pressed = held.obj.get_button(button)
    pad = churn.live_pad(held.instance)
    if pad is not None:
        assert pressed is (button < 20 and pad.buttons[button]), f"button {button}"
    else:
        assert type(pressed) is bool


def read_mapping(churn, held):
    refused = _state_error(churn, held)
    if refused:
        return expect_error(refused, held.obj.get_mapping)
    pad = churn.touched[held.instance]
    try:
        mapping = held.obj.get_mapping()
    except error:
        # SDL may refuse the mapping of an unplugged device.
        assert churn.live_pad(held.instance) is None
        return
    assert mapping == pad.mapping


def read_as_joystick(churn, held):
    refused = _state_error(churn, held, needs_open=False)
    if refused is None and not sdl.was_init(sdl.INIT_JOYSTICK):
        refused = "joystick system not initialized"
    if refused is None and held.instance is None:
        refused = CLOSED
    if refused:
        return expect_error(refused, held.obj.as_joystick)
    assert held.obj.as_joystick().get_id() == held.id


def _intensity(churn):
    """An intensity and the motor strength it must give: mostly fresh values, at times a clamp."""
    if churn.rng.random() < 0.2:
        x = churn.rng.choice([1.5, math.inf, math.nan, -0.2, -math.inf, 0.0])
        return x, 0 if x <= 0 else 65535
    churn.strength = churn.strength % 65534 + 1
    return (churn.strength + 0.5) / 65535, churn.strength


def _rumble_reaches(churn, held, call, pair):
    """Asks for `pair` through call(); checks what reached the device. Returns call()'s result and
    the answer SDL must give (None: an unplugged attachment, whose answer is SDL's own)."""
    pad = churn.live_pad(held.instance)
    if pad is None:
        again = _replugged(churn, held)
        before = len(again.kit.rumbles) if again else 0
        result = call()
        assert not again or len(again.kit.rumbles) == before, "reached the device plugged in anew"
        return result, None
    before = len(pad.kit.rumbles)
    result = call()
    changed = pair != pad.rumbling  # SDL passes a request on only when it changes the pair
    assert pad.kit.rumbles[before:] == ([pair] if changed and pad.motors else [])
    if pad.motors:
        pad.rumbling = pair
    return result, pad.motors or not changed


def read_rumble(churn, held):
    (low, low_strength), (high, high_strength) = _intensity(churn), _intensity(churn)
    refused = _state_error(churn, held)
    if refused:
        return expect_error(refused, held.obj.rumble, low, high, 0)
    pair = (low_strength, high_strength)
    result, expected = _rumble_reaches(churn, held, lambda: held.obj.rumble(low, high, 0), pair)
    if expected is None:  # an unplugged attachment: SDL's to answer
        assert type(result) is bool
    else:
        assert result is expected


def read_stop_rumble(churn, held):
    refused = _state_error(churn, held)
    if refused:
        return expect_error(refused, held.obj.stop_rumble)
    result, _ = _rumble_reaches(churn, held, held.obj.stop_rumble, (0, 0))
    assert result is None


def read_set_led(churn, held):
    churn.colour = churn.colour % 0xFFFFFF + 1
    rgb = (churn.colour >> 16, (churn.colour >> 8) & 0xFF, churn.colour & 0xFF)
    colour = rgb if churn.rng.random() < 0.5 else "#%02x%02x%02x" % rgb
    refused = _state_error(churn, held, needs_open=False)
    if refused:
        return expect_error(refused, held.obj.set_led, colour)
    pad = churn.live_pad(held.instance)
    if held.instance is None:
        assert held.obj.set_led(colour) is False  # the null handle reaches SDL, which refuses it
    elif pad is None:
        again = _replugged(churn, held)
        before = len(again.kit.leds) if again else 0
        assert type(held.obj.set_led(colour)) is bool
        assert not again or len(again.kit.leds) == before, "reached the device plugged in anew"
    else:
        before = len(pad.kit.leds)
        result = held.obj.set_led(colour)
        assert result is pad.light
        assert pad.kit.leds[before:] == ([rgb] if pad.light else [])


READS = {
    "get_init": read_get_init,
    "attributes": read_attributes,
    "attached": read_attached,
    "get_axis": read_axis,
    "get_button": read_button,
    "get_mapping": read_mapping,
    "as_joystick": read_as_joystick,
    "rumble": read_rumble,
    "stop_rumble": read_stop_rumble,
    "set_led": read_set_led,
}


# -- the test ---------------------------------------------------------------------------------

REFS, BLOCKS, TRACED, RSS, SDL_ALLOCATIONS = range(5)
SLACK = {TRACED: 512, RSS: 256 * 1024}  # bytes over the second half of the cycles


def _read(into):
    """The counts into a preallocated array, so that reading them allocates nothing that stays."""
    gc.collect()
    sys._clear_type_cache()
    into[REFS] = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    into[BLOCKS] = sys.getallocatedblocks()
    into[TRACED] = tracemalloc.get_traced_memory()[0]
    into[RSS] = rss_bytes()
    into[SDL_ALLOCATIONS] = sdl_allocations()  # SDL's own allocator, which the others cannot see


def test_hotplug_churn(sdl_stopped, tally, sanitized):
    churn = Churn(random.Random(SEED))
    churn.survey()
    cycles = LONG_CYCLES if tally.long else SANITIZED_CYCLES if sanitized else QUICK_CYCLES
    # Under a sanitizer or valgrind the allocator is the tool's: memory is measured without them.
    measure_memory = not sanitized and not under_valgrind()
    start, middle, end = (array.array("q", bytes(8 * 5)) for _ in range(3))

    def run(first, n):
        for i in range(first, first + n):
            try:
                churn.cycle()
            except Exception as exc:
                steps = "\n  ".join(map(repr, churn.log[-40:]))
                raise AssertionError(f"cycle {i} (seed {SEED}) failed after:\n  {steps}") from exc

    if measure_memory:
        tracemalloc.start()
    try:
        _read(start)  # once before: the first reading fills caches of its own
        run(0, WARMUP_CYCLES)
        _read(start)
        run(WARMUP_CYCLES, cycles // 2)
        _read(middle)
        run(WARMUP_CYCLES + cycles // 2, cycles - cycles // 2)
        _read(end)
    finally:
        tracemalloc.stop()
    tally.add("hotplug cycles", WARMUP_CYCLES + cycles)

    refs, blocks = end[REFS] - start[REFS], end[BLOCKS] - start[BLOCKS]
    assert abs(refs) <= REF_SLACK, f"{refs} references more after {cycles} cycles"
    assert abs(blocks) <= BLOCK_SLACK, f"{blocks} memory blocks more after {cycles} cycles"
    allocations = end[SDL_ALLOCATIONS] - start[SDL_ALLOCATIONS]
    assert allocations <= SDL_SLACK, f"{allocations} SDL allocations more after {cycles} cycles"
    if measure_memory:
        for what, at in (("traced memory", TRACED), ("RSS", RSS)):
            first, second = middle[at] - start[at], end[at] - middle[at]
            assert second <= SLACK[at], f"{what} grew by {first}, then {second} bytes"
