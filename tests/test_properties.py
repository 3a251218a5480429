"""Property-based checks (hypothesis) of gorlix.plexaview.Py_buffer and of Controller mappings.

A state machine drives Py_buffer wrappers through construction, re-initialisation, requests to real exporters,
releases, property writes and deletion, against a model of what each wrapper and each struct holds. Mapping
round trips and the splitting of SDL's mapping strings run on a virtual controller in the real SDL.

Quick form: derandomized, a few seconds per test. `pytest --long`: many more examples, random.
"""

import ctypes
import sys
from dataclasses import dataclass

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from hypothesis.internal.conjecture import data as conjecture_data
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test

import flavours
import sdl
from views import EMPTY_FIELDS, FIELDS, POINTERS, RawView, c_get_buffer, c_release, locked
from gorlix import base, controller
from gorlix import plexaview as pv
from gorlix.plexaview import BufferMixin, Py_buffer


def hypothesis_settings(tally, steps=None):
    """The quick form (reproducible, as CI runs it) or, with --long, many more random examples."""
    counts = dict(max_examples=2000 if tally.long else 60)
    if steps is not None:
        counts["stateful_step_count"] = 2 * steps if tally.long else steps
    return settings(database=None, deadline=None, derandomize=not tally.long, print_blob=False,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much], **counts)


@pytest.fixture(autouse=True)
def _hypothesis_draw_cache():
    """hypothesis keeps a ConjectureData for each Random it draws from, in a WeakKeyDictionary whose values hold
    their keys, so no entry ever goes: emptied after each test, a test run again in one process leaves nothing."""
    yield
    getattr(conjecture_data, "_DRAW_CHOICE_DATA", {}).clear()


def outcome(call, *args, **kwargs):
    """(None, result) or (exception type, message): the exception is not kept, nor the frames it holds."""
    try:
        return None, call(*args, **kwargs)
    except Exception as exc:
        return type(exc), str(exc)


# ---------------------------------------------------------------------------------------------------------------
# Py_buffer: raw access


FILLED, OWNS_STRUCT, CLEANUP = 1, 2, 4
REACHABLE_FLAGS = (0, 1, 4, 5, 7)

UNDEFINED = "property %400s is undefined for an unallocated view"
READ_ONLY = "property %400s is read-only"
NO_DELETE = "Cannot delete attribute %s"
NOT_INT = "property %100s must be a Python integer, not '%400s'"
NOT_POINTER = "property %400s must be a Python integer, not '%400s'"
ALREADY_FILLED = "The Py_buffer struct is already filled in"

c_decref = ctypes.pythonapi.Py_DecRef
c_decref.argtypes = [ctypes.py_object]
c_decref.restype = None

# The wrapper's own fields follow the object header: the struct pointer, then the 32-bit flags word.
HEADER = object.__basicsize__
FLAGS_OFFSET = HEADER + ctypes.sizeof(ctypes.c_void_p)


def wrapper_state(v):
    """(struct address or None, flags word), read from the wrapper's memory."""
    return (ctypes.c_void_p.from_address(id(v) + HEADER).value,
            ctypes.c_int32.from_address(id(v) + FLAGS_OFFSET).value)


def raw_fields(address):
    raw = RawView.from_address(address)
    return {name: getattr(raw, name) for name, _ in RawView._fields_}


def decoded(address):
    """A filled view by what it describes, pointers followed: comparable between two requests."""
    raw = RawView.from_address(address)

    def array(pointer):
        return None if not pointer else tuple((ctypes.c_ssize_t * raw.ndim).from_address(pointer))

    return dict(obj=raw.obj, buf=raw.buf, len=raw.len, itemsize=raw.itemsize, readonly=raw.readonly,
                ndim=raw.ndim, format=raw.format and ctypes.string_at(raw.format), shape=array(raw.shape),
                strides=array(raw.strides), suboffsets=array(raw.suboffsets), internal=raw.internal)


def read_properties(v):
    """Every property of an attached wrapper, as the raw fields would give them (obj as its address)."""
    read = {name: getattr(v, name) for name in FIELDS}
    read["obj"] = None if read["obj"] is None else id(read["obj"])
    return read


class Index:
    """Converts to an integer, but is no int."""

    def __index__(self):
        return 3


class Untruthful:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class Refusing(BufferMixin):
    """An exporter that refuses every request."""

    def _get_buffer(self, view, flags):
        raise BufferError("refused")


def make_things():
    """Exporters (and a few that cannot export) the machine requests buffers from and stores in obj."""
    return [
        bytearray(b"locked while exported"),
        bytearray(b"another"),
        "immutable bytes".encode(),
        np.arange(6, dtype=np.int32),
        read_only_strided(),
        memoryview("viewed bytes".encode()),
        Refusing(),
        object(),
    ]


def read_only_strided():
    arr = np.arange(24, dtype=np.int16).reshape(4, 6)[::2, ::3]
    arr.flags.writeable = False
    return arr


THING_COUNT = len(make_things())
LOCKABLE = (0, 1)  # the bytearrays
REQUEST_FLAGS = [pv.PyBUF_SIMPLE, pv.PyBUF_WRITABLE, pv.PyBUF_FORMAT, pv.PyBUF_ND, pv.PyBUF_STRIDED,
                 pv.PyBUF_C_CONTIGUOUS, pv.PyBUF_ANY_CONTIGUOUS, pv.PyBUF_FULL_RO, pv.PyBUF_FULL]
NULL_ADDRESSES = [((), {}), ((None,), {}), ((0,), {}), ((False,), {}), ((), {"buffer_address": None}),
                  ((None, 0, False), {})]
NONZERO = [True, 1, -3]
ZERO = [False, 0]

# Calls every wrapper refuses in every state before looking at it; the wrapper and its view stay as they were.
REFUSED_CALLS = [
    ("__init__", ("x",), {}, TypeError),
    ("__init__", (1.5,), {}, TypeError),
    ("__init__", (Index(),), {}, TypeError),
    ("__init__", (None, True), {}, ValueError),
    ("__init__", (0,), {"filled": 1, "preserve": 1}, ValueError),
    ("__init__", (), {"preserve": True}, ValueError),
    ("__init__", (2**64,), {}, OverflowError),
    ("__init__", (-2**63 - 1,), {}, OverflowError),
    ("__init__", (1, 2, 3, 4), {}, TypeError),
    ("__init__", (), {"address": 1}, TypeError),
    ("__init__", (1, "yes"), {}, TypeError),
    ("get_buffer", (), {}, TypeError),
    ("get_buffer", (b"x", "0"), {}, TypeError),
    ("get_buffer", (b"x", 2**40), {}, OverflowError),
    ("get_buffer", (b"x",), {"flags": 0, "extra": 1}, TypeError),
]

PROPERTY_VALUES = st.one_of(
    st.sampled_from([0, 1, -1, 2**31, 2**32 + 3, 2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64 - 1, 2**64]),
    st.integers(-2**65, 2**65),
    st.booleans(),
    st.none(),
    st.sampled_from([1.0, "3", b"\0", Index(), Untruthful(), [], [0]]),
)


def stored(name, value):
    """What assigning value to property name stores in an unfilled view: (raw field value,) or an exception."""
    if name == "readonly":
        if isinstance(value, Untruthful):
            return ZeroDivisionError, "no truth"
        return (int(bool(value)),)
    if name in POINTERS:
        if isinstance(value, int):
            if not -2**63 <= value < 2**64:
                return OverflowError, None
            return (value % 2**64 or None,)
        if value is None:
            return (None,)
        return TypeError, NOT_POINTER % (name, type(value).__name__)
    if not isinstance(value, int):
        return TypeError, NOT_INT % (name, type(value).__name__)
    if not -2**63 <= value < 2**63:
        return OverflowError, None
    return ((value + 2**31) % 2**32 - 2**31 if name == "ndim" else value,)


# ---------------------------------------------------------------------------------------------------------------
# Py_buffer: the state machine


@dataclass(eq=False)
class View:
    """A Py_buffer struct as the model sees it: what it holds and what its fields must read."""

    address: int | None  # None: allocated by its wrapper (the address is then read from the wrapper)
    fields: dict
    exporter: int | None = None  # filled: the thing whose export the struct holds (its obj)
    held: int | None = None  # unfilled: the thing whose reference obj holds


@dataclass(eq=False)
class Wrapper:
    flags: int = CLEANUP
    view: View | None = None
    address: int | None = None  # of a struct the wrapper allocated, once seen


SLOTS = 3  # wrappers alive at once
STRUCTS = 4  # ctypes structs they may be pointed at

# Struct memory of runs that failed: their wrappers may outlive the run, and must not point at freed memory.
_kept_after_failure = []


class BufferMachine(RuleBasedStateMachine):
    """Py_buffer wrappers on real exporters and ctypes structs, checked against a model after every step.

    Each struct is attached to at most one wrapper of the machine, and filled or released elsewhere only while
    none holds it; a struct handed over as filled really holds an export. So no rule can make a release happen
    twice, and every reference the model says the structs hold is one the exporters really count.
    """

    def __init__(self, tally):
        super().__init__()
        self.tally = tally
        tally.add("hypothesis examples")
        self.sound = True
        self.memory = [ctypes.create_string_buffer(80) for _ in range(STRUCTS + 1)]
        for mem in self.memory:
            ctypes.memset(mem, 0xAB, 80)
            RawView.from_buffer(mem).obj = None
        self.scratch = ctypes.addressof(self.memory[-1])
        self.structs = [View(ctypes.addressof(mem), raw_fields(ctypes.addressof(mem))) for mem in self.memory[:-1]]
        self.things = make_things()
        self.base = self.refcounts()
        # References the wrapper overwrote without dropping them, as its flags say it must: given back at the end.
        self.orphans = [0] * THING_COUNT
        # Every run starts from the three kinds of unfilled view: none, a struct with cleanup and a preserved struct,
        # the last two holding a reference in obj.
        self.slots = [Py_buffer(), Py_buffer(self.structs[0].address), Py_buffer(self.structs[1].address, 0, 1)]
        self.models = [Wrapper() for _ in range(SLOTS)]
        for slot, index, preserve, thing in [(1, 0, False, 7), (2, 1, True, 2)]:
            self.attach(self.models[slot], index, False, preserve)
            self.slots[slot].obj = self.things[thing]
            self.structs[index].held = thing
            self.structs[index].fields["obj"] = id(self.things[thing])

    # -- helpers --------------------------------------------------------------------------------------------

    def refcounts(self):
        return [sys.getrefcount(thing) for thing in self.things]

    def step(self):
        """Called once a rule has drawn everything: hypothesis may end a run inside a draw, and nothing has
        happened then that the model does not know."""
        self.tally.add("hypothesis state-machine steps")
        self.sound = False

    def occupied(self):
        return [i for i, v in enumerate(self.slots) if v is not None]  # a wrapper's truth says whether it has a view

    def pick(self, data, prefer):
        """A slot with a wrapper; half the time one in the state the rule is most telling for, if any is."""
        preferred = [i for i in self.occupied() if prefer(self.models[i])]
        if preferred and data.draw(st.booleans(), label="preferred"):
            return data.draw(st.sampled_from(preferred), label="slot")
        return data.draw(st.sampled_from(self.occupied()), label="slot")

    def holder(self, view):
        return next((w for w in self.models if w is not None and w.view is view), None)

    def views(self):
        """Every struct the model knows: the ctypes ones and those the wrappers own."""
        owned = [w.view for w in self.models if w is not None and w.view is not None and w.view.address is None]
        return self.structs + owned

    def address_of(self, view):
        if view.address is not None:
            return view.address
        return next(w.address for w in self.models if w is not None and w.view is view)

    def overwrite(self, view):
        """The struct's obj is overwritten without a release: the reference it held is nobody's now."""
        if view.held is not None:
            self.orphans[view.held] += 1
            view.held = None

    def detach(self, w):
        """What the wrapper's detach does by its flags: release or drop only with cleanup, free what it owns."""
        view, flags = w.view, w.flags
        w.view, w.flags, w.address = None, CLEANUP, None
        if view is None or not flags & CLEANUP:
            return
        if flags & FILLED:
            view.exporter = None
        view.held = None
        view.fields["obj"] = None  # PyBuffer_Release and the unfilled drop both clear it

    def attach_options(self, w):
        """(struct index, filled) pairs that wrapper w may soundly attach.

        A struct another wrapper holds is out; one that holds an export (after w lets go of its own view) is
        attached as filled, any other as unfilled, so a reset never loses an export.
        """
        options = []
        for i, view in enumerate(self.structs):
            holder = self.holder(view)
            if holder is not None and holder is not w:
                continue
            released = holder is w and w.flags & (FILLED | CLEANUP) == FILLED | CLEANUP
            options.append((i, view.exporter is not None and not released))
        return options

    def init_call(self, data, w):
        """Draws the arguments of a construction or re-initialisation of w: (args, kwargs), then what they attach
        (struct index or None, filled, preserve)."""
        options = self.attach_options(w)
        target = None
        if options and data.draw(st.integers(0, 3), label="struct or null") > 0:
            target = data.draw(st.sampled_from(options), label="struct")
        if target is None:
            args, kwargs = data.draw(st.sampled_from(NULL_ADDRESSES), label="null address")
            return args, kwargs, None, False, False
        index, filled = target
        preserve = data.draw(st.booleans(), label="preserve")
        flag_value = data.draw(st.sampled_from(NONZERO if filled else ZERO), label="filled value")
        preserve_value = data.draw(st.sampled_from(NONZERO if preserve else ZERO), label="preserve value")
        address = self.structs[index].address
        if data.draw(st.booleans(), label="by keyword"):
            return (), dict(buffer_address=address, filled=flag_value, preserve=preserve_value), index, filled, preserve
        return (address, flag_value, preserve_value), {}, index, filled, preserve

    def attach(self, w, index, filled, preserve):
        self.detach(w)
        if index is None:
            return
        view = self.structs[index]
        w.view = view
        w.flags = (0 if preserve else CLEANUP) | (FILLED if filled else 0)
        if not filled:
            self.overwrite(view)
            view.fields = dict(EMPTY_FIELDS)

    def oracle(self, thing, flags):
        """What PyObject_GetBuffer gives for this request in a struct of the test's own: (exception, view)."""
        ctypes.memset(self.scratch, 0xAB, 80)
        kind, _ = outcome(c_get_buffer, thing, self.scratch, flags)
        if kind is not None:
            return kind, None
        view = decoded(self.scratch)
        c_release(self.scratch)
        return None, view

    def after_request(self, view, address, thing_index, expected, kind, stale):
        """Updates the model of a struct that a request (by the wrapper or elsewhere) was made in."""
        raw = raw_fields(address)
        if expected is not None:
            assert kind is None
            assert decoded(address) == expected
            assert raw["obj"] == id(self.things[thing_index])
            if stale is not None:
                self.orphans[stale] += 1
            view.exporter, view.held = thing_index, None
        else:
            # A refused request leaves the struct as the exporter left it; obj may be cleared, never replaced.
            assert raw["obj"] in (None, None if stale is None else id(self.things[stale]))
            if stale is not None and raw["obj"] is None:
                self.orphans[stale] += 1
            view.held = stale if raw["obj"] is not None else None
        view.fields = raw

    # -- rules ----------------------------------------------------------------------------------------------

    @rule(data=st.data(), slot=st.integers(0, SLOTS - 1))
    def construct(self, data, slot):
        """A new wrapper in the slot; the one it replaces goes after the new one is made."""
        w = Wrapper()
        args, kwargs, index, filled, preserve = self.init_call(data, w)
        self.step()
        self.slots[slot] = Py_buffer(*args, **kwargs)
        old, self.models[slot] = self.models[slot], w
        self.attach(w, index, filled, preserve)
        if old is not None:
            self.detach(old)

    @precondition(lambda self: self.occupied())
    @rule(data=st.data())
    def reinit(self, data):
        slot = data.draw(st.sampled_from(self.occupied()), label="slot")
        w = self.models[slot]
        args, kwargs, index, filled, preserve = self.init_call(data, w)
        self.step()
        assert outcome(self.slots[slot].__init__, *args, **kwargs) == (None, None)
        self.attach(w, index, filled, preserve)

    @precondition(lambda self: self.occupied())
    @rule(data=st.data(), call=st.sampled_from(REFUSED_CALLS))
    def refused_call(self, data, call):
        slot = data.draw(st.sampled_from(self.occupied()), label="slot")
        self.step()
        method, args, kwargs, exc = call
        assert outcome(getattr(self.slots[slot], method), *args, **kwargs)[0] is exc

    @precondition(lambda self: self.occupied())
    @rule(data=st.data(), thing=st.integers(0, THING_COUNT - 1), flags=st.sampled_from(REQUEST_FLAGS),
          by_keyword=st.booleans())
    def get_buffer(self, data, thing, flags, by_keyword):
        slot = self.pick(data, lambda w: w.view is not None and not w.flags & FILLED)
        self.step()
        v, w = self.slots[slot], self.models[slot]
        exc, expected = self.oracle(self.things[thing], flags)
        if by_keyword:
            kind, message = outcome(v.get_buffer, obj=self.things[thing], flags=flags)
        else:
            kind, message = outcome(v.get_buffer, self.things[thing], flags)
        if w.flags & FILLED:
            assert (kind, message) == (ValueError, ALREADY_FILLED)
            return
        assert kind is exc and (exc is not None or message is None)
        view = w.view
        if view is None:
            if exc is None:
                w.view = View(None, {}, exporter=thing)
                w.flags = FILLED | CLEANUP | OWNS_STRUCT
                w.address = wrapper_state(v)[0]
                assert w.address not in [s.address for s in self.structs]
                assert decoded(w.address) == expected
                w.view.fields = raw_fields(w.address)
            return
        # A refused request puts the struct back as it was, obj and its reference included; a granted one drops
        # the reference obj held, whether or not the wrapper answers for the struct.
        if exc is None:
            self.after_request(view, view.address, thing, expected, kind, None)
            w.flags |= FILLED
        else:
            assert raw_fields(view.address) == view.fields

    @precondition(lambda self: self.occupied())
    @rule(data=st.data())
    def release_buffer(self, data):
        slot = self.pick(data, lambda w: w.flags & FILLED)
        self.step()
        w = self.models[slot]
        assert outcome(self.slots[slot].release_buffer) == (None, None)
        if w.flags & (FILLED | CLEANUP) != FILLED | CLEANUP:
            return
        if w.flags & OWNS_STRUCT:
            w.view, w.flags, w.address = None, CLEANUP, None
            return
        w.view.exporter = None
        w.view.fields = dict(EMPTY_FIELDS)
        w.flags = CLEANUP

    def refused_by_state(self, w, name, result):
        """True when the wrapper's state refuses any assignment, which must then have been refused so."""
        if w.view is None:
            assert result == (AttributeError, UNDEFINED % name)
        elif w.flags & FILLED:
            assert result == (AttributeError, READ_ONLY % name)
        else:
            return False
        return True

    @precondition(lambda self: self.occupied())
    @rule(data=st.data(), writes=st.lists(st.tuples(st.sampled_from(FIELDS[1:]), PROPERTY_VALUES), min_size=1,
                                          max_size=4))
    def assign(self, data, writes):
        slot = self.pick(data, lambda w: w.view is not None and not w.flags & FILLED)
        self.step()
        w = self.models[slot]
        for name, value in writes:
            result = outcome(setattr, self.slots[slot], name, value)
            if self.refused_by_state(w, name, result):
                continue
            expected = stored(name, value)
            if len(expected) == 1:
                assert result == (None, None)
                w.view.fields[name] = expected[0]
            else:
                assert result[0] is expected[0] and expected[1] in (None, result[1])
            assert raw_fields(w.view.address)[name] == w.view.fields[name]

    @precondition(lambda self: self.occupied())
    @rule(data=st.data(), thing=st.none() | st.integers(0, THING_COUNT - 1))
    def assign_obj(self, data, thing):
        slot = self.pick(data, lambda w: w.view is not None and not w.flags & FILLED)
        self.step()
        w = self.models[slot]
        result = outcome(setattr, self.slots[slot], "obj", None if thing is None else self.things[thing])
        if self.refused_by_state(w, "obj", result):
            return
        assert result == (None, None)
        # The reference held before is dropped by the setter: it was the struct's own.
        w.view.held = thing
        w.view.fields["obj"] = None if thing is None else id(self.things[thing])

    @precondition(lambda self: self.occupied())
    @rule(data=st.data(), name=st.sampled_from(FIELDS))
    def delete_property(self, data, name):
        slot = data.draw(st.sampled_from(self.occupied()), label="slot")
        self.step()
        assert outcome(delattr, self.slots[slot], name) == (AttributeError, NO_DELETE % name)

    @precondition(lambda self: self.occupied())
    @rule(data=st.data())
    def delete(self, data):
        slot = data.draw(st.sampled_from(self.occupied()), label="slot")
        self.step()
        self.slots[slot] = None  # the machine holds the only reference: the wrapper goes now
        self.detach(self.models[slot])
        self.models[slot] = None

    def free_structs(self, filled):
        return [i for i, view in enumerate(self.structs)
                if self.holder(view) is None and (view.exporter is not None) is filled]

    @precondition(lambda self: self.free_structs(False))
    @rule(data=st.data(), thing=st.integers(0, THING_COUNT - 1), flags=st.sampled_from(REQUEST_FLAGS),
          how=st.sampled_from(["PyObject_GetBuffer", "preserved wrapper"]))
    def fill_elsewhere(self, data, thing, flags, how):
        """Fills a struct no wrapper holds, for a wrapper to take over as filled."""
        index = data.draw(st.sampled_from(self.free_structs(False)), label="struct")
        self.step()
        view = self.structs[index]
        exc, expected = self.oracle(self.things[thing], flags)
        if how == "PyObject_GetBuffer":
            kind = outcome(c_get_buffer, self.things[thing], view.address, flags)[0]
        else:
            helper = Py_buffer(view.address, preserve=True)
            self.overwrite(view)
            view.fields = dict(EMPTY_FIELDS)
            kind = outcome(helper.get_buffer, self.things[thing], flags)[0]
            del helper  # flags word 0 or 1: lets go of nothing
        assert kind is exc
        self.after_request(view, view.address, thing, expected, kind, view.held)

    @precondition(lambda self: self.free_structs(True))
    @rule(data=st.data(), how=st.sampled_from(["PyBuffer_Release", "wrapper release_buffer", "wrapper deleted"]))
    def release_elsewhere(self, data, how):
        """Releases a filled struct no wrapper holds: by the interpreter, or by a wrapper handed it as filled."""
        view = self.structs[data.draw(st.sampled_from(self.free_structs(True)), label="struct")]
        self.step()
        if how == "PyBuffer_Release":
            c_release(view.address)
        elif how == "wrapper release_buffer":
            Py_buffer(view.address, filled=True).release_buffer()
        else:
            Py_buffer(view.address, filled=True)
        view.exporter = None
        view.fields = dict(EMPTY_FIELDS) if how == "wrapper release_buffer" else {**view.fields, "obj": None}

    # -- checks ---------------------------------------------------------------------------------------------

    @invariant()
    def matches_the_model(self):
        for v, w in zip(self.slots, self.models):
            if v is None:
                continue
            address, flags = wrapper_state(v)
            assert flags in REACHABLE_FLAGS and flags == w.flags
            assert bool(v) is (address is not None)
            if w.view is None:
                assert address is None
                assert outcome(getattr, v, "len") == (AttributeError, UNDEFINED % "len")
                continue
            assert address == self.address_of(w.view)
            raw = raw_fields(address)
            assert read_properties(v) == {**raw, "readonly": bool(raw["readonly"])}
        for view in self.views():
            assert raw_fields(self.address_of(view)) == view.fields
        exports = [0] * THING_COUNT
        references = list(self.orphans)
        for view in self.views():
            for holder in (view.exporter, view.held):
                if holder is not None:
                    references[holder] += 1
            if view.exporter is not None:
                exports[view.exporter] += 1
        for i in LOCKABLE:
            assert locked(self.things[i]) is (exports[i] > 0)
        counts = self.refcounts()
        assert counts == [b + r for b, r in zip(self.base, references)]
        self.sound = True

    def teardown(self):
        if not self.sound:
            # The model lost track: let nothing be freed that a wrapper might still point at.
            _kept_after_failure.append((self.memory, self.slots, self.things))
            return
        for slot in range(SLOTS):
            if self.slots[slot] is not None:
                self.slots[slot] = None
                self.detach(self.models[slot])
        for view in self.structs:
            if view.exporter is not None:
                c_release(view.address)
                view.exporter = None
            if view.held is not None:
                c_decref(self.things[view.held])
                RawView.from_address(view.address).obj = None
                view.held = None
        for i, n in enumerate(self.orphans):
            for _ in range(n):
                c_decref(self.things[i])
        self.orphans = [0] * THING_COUNT
        counts = self.refcounts()
        assert counts == self.base
        assert not any(locked(self.things[i]) for i in LOCKABLE)


def test_py_buffer_state_machine(tally):
    assert Py_buffer.__basicsize__ == FLAGS_OFFSET + 8  # the layout wrapper_state reads
    run_state_machine_as_test(lambda: BufferMachine(tally), settings=hypothesis_settings(tally, steps=30))


# ---------------------------------------------------------------------------------------------------------------
# Controller mappings on a virtual controller named "" (its GUID carries CRC 0: SDL applies new mappings at once)


# Field names SDL knows (get_mapping hands these out from names made once), "platform" among them.
SDL_NAMES = ["a", "b", "x", "y", "back", "guide", "start", "leftstick", "rightstick", "leftshoulder",
             "rightshoulder", "dpup", "dpdown", "dpleft", "dpright", "misc1", "paddle1", "paddle4", "touchpad",
             "leftx", "lefty", "rightx", "righty", "lefttrigger", "righttrigger", "platform"]


@dataclass
class Pad:
    controller: controller.Controller
    handle: int  # SDL's own handle on the same device
    guid: bytes

    def raw_mapping(self):
        """The mapping string SDL hands out for the device, as bytes."""
        pointer = sdl.lib.SDL_GameControllerMapping(self.handle)
        try:
            return ctypes.string_at(pointer)
        finally:
            sdl.lib.SDL_free(pointer)


@pytest.fixture
def pad(pad):
    """The suite's virtual pad (conftest.py), with a Controller on it and SDL's own handle and GUID."""
    c = controller.Controller(pad.device_index)
    text = ctypes.create_string_buffer(64)
    sdl.lib.SDL_JoystickGetGUIDString(sdl.lib.SDL_JoystickGetDeviceGUID(pad.device_index), text, 63)
    yield Pad(c, sdl.lib.SDL_GameControllerFromInstanceID(pad.instance_id), text.value)
    c.quit()


def key_text(min_size=1):
    return st.text(st.characters(exclude_characters=",:\0", exclude_categories=["Cs"]), min_size=min_size,
                   max_size=8)


VALUE_TEXT = st.text(st.characters(exclude_characters=",\0", exclude_categories=["Cs"]), min_size=1, max_size=12)
# Now and then a long value, so that set_mapping's 512-byte buffer has to grow.
VALUES = VALUE_TEXT | VALUE_TEXT.map(lambda value: value * 60)
MAPPINGS = st.dictionaries(st.sampled_from(SDL_NAMES) | key_text(), VALUES, max_size=12)


def test_set_mapping_round_trips_through_sdl(pad, tally):
    platform = sdl.lib.SDL_GetPlatform().decode()
    name = pad.controller.name or ""

    @hypothesis_settings(tally)
    @given(mapping=MAPPINGS)
    def round_trip(mapping):
        tally.add("hypothesis examples")
        fields = "".join(f",{key}:{value}" for key, value in mapping.items())
        # SDL keeps only the text before a second "platform:", ignores mappings whose "hint:" is off and
        # takes a "crc:" for the name's CRC (set_mapping refuses both outside their own fields).
        assume(fields.count("platform:") < 2 and "hint:" not in fields and "crc:" not in fields)
        if not mapping:
            # the GUID and the name alone: SDL wants a binding field
            before = pad.raw_mapping()
            assert outcome(pad.controller.set_mapping, mapping)[0] is base.error
            assert pad.raw_mapping() == before
            return
        assert pad.controller.set_mapping(mapping) >= 0
        # The bindings end in ","; SDL adds a platform field after them when the mapping has none.
        added = "" if "platform:" in fields else flavours.PLATFORM_ADDED.lstrip(",").replace("Linux", platform)
        assert pad.raw_mapping() == pad.guid + b"," + (name + fields + "," + added).encode()
        expected = dict(mapping)
        if added:
            expected["platform"] = platform
        assert list(pad.controller.get_mapping().items()) == list(expected.items())

    round_trip()


def test_set_mapping_refuses_text_without_utf8(pad, tally):
    @hypothesis_settings(tally)
    @given(mapping=MAPPINGS.filter(bool), index=st.integers(0, 11), in_key=st.booleans(), at=st.integers(0, 12),
           surrogate=st.characters(categories=["Cs"]))
    def refused(mapping, index, in_key, at, surrogate):
        tally.add("hypothesis examples")
        items = list(mapping.items())
        key, value = items[index % len(items)]
        if in_key:
            key = key[:at] + surrogate + key[at:]
        else:
            value = value[:at] + surrogate + value[at:]
        items[index % len(items)] = key, value
        before = pad.raw_mapping()
        assert outcome(pad.controller.set_mapping, dict(items))[0] is UnicodeEncodeError
        assert pad.raw_mapping() == before

    refused()


def split_mapping(text):
    """The binding fields of a mapping string, by get_mapping's rules, as (key, value) byte strings in order.

    Fields are separated by runs of commas; leading colons are skipped; the key runs to the next colon and the
    value is the rest, further colons included; a field with no colon after its key or an empty value is
    dropped (so are, normally, the GUID and the name).
    """
    pairs = []
    for part in text.split(b","):
        key, colon, value = part.lstrip(b":").partition(b":")
        if colon and value:
            pairs.append((key, value))
    return pairs


def reference_mapping(text):
    """get_mapping's dict for text: a later duplicate wins and keeps the first one's place."""
    result = {}
    for key, value in split_mapping(text):
        result[key.decode()] = value.decode()
    return result


# Field texts built to meet every rule of the splitter: runs of commas, leading colons, keys that repeat,
# fields without a colon or without a value, values with colons, and odd pieces between them.
KEYS = st.sampled_from([b"a", b"b", b"ab", b"leftx", b"platform", "é".encode(), "🎮".encode()])
VALUE_PIECES = st.sampled_from([b"b0", b"a1", b":", b"::", b"Linux", b" ", "€".encode()]) | key_text(0).map(
    str.encode)
FIELD = st.builds(lambda colons, key, colon, value: b":" * colons + key + colon + value, st.integers(0, 2), KEYS,
                  st.sampled_from([b":", b":", b":", b""]), st.lists(VALUE_PIECES, max_size=3).map(b"".join))
NOISE = st.sampled_from([b"", b":", b"::", b"a", b"b:", b":a"]) | key_text(0).map(str.encode)
BODY = st.lists(st.tuples(st.sampled_from([b",", b",", b",,", b",,,"]), FIELD | NOISE), max_size=12).map(
    lambda parts: b"".join(separator + text for separator, text in parts))
NAME = st.lists(FIELD | NOISE, max_size=2).map(b"".join)
NOT_UTF8 = st.sampled_from([b"\xff", b"\xc3", b"\x80", "\ud800".encode("utf-8", "surrogatepass")])


def test_get_mapping_splits_what_sdl_returns(pad, tally):
    applied = []

    @hypothesis_settings(tally)
    @given(name=NAME, body=BODY, spoil=st.none() | st.tuples(st.integers(0, 200), NOT_UTF8))
    def splits(name, body, spoil):
        tally.add("hypothesis examples")
        if spoil is not None:
            at, junk = spoil
            at %= len(body) + 1
            body = body[:at] + junk + body[at:]
        result = sdl.lib.SDL_GameControllerAddMapping(pad.guid + b"," + name + b"," + body)
        raw = pad.raw_mapping()
        applied.append(result >= 0 and body in raw)
        try:
            expected = reference_mapping(raw)
        except UnicodeDecodeError:
            assert outcome(pad.controller.get_mapping)[0] is UnicodeDecodeError
        else:
            assert list(pad.controller.get_mapping().items()) == list(expected.items())

    splits()
    # SDL took most of the texts as given (it refuses some, and ignores those with a "hint:" that is off)
    assert sum(applied) > len(applied) // 2
