"""gorlix.plexaview against real buffer consumers and exporters.

Consumers: memoryview, bytes(), numpy, and PyObject_GetBuffer called through ctypes on raw 80-byte structs.
Exporters: bytes, bytearray and array.array (both refuse to resize while exported, which shows when a view is
released), numpy arrays with shape and strides, and BufferMixin subclasses written here.
"""

import array
import ctypes
import gc
import hashlib
import io
import itertools
import math
import os
import subprocess
import sys
import threading
import time
import weakref
import zlib

import numpy as np
import pytest

from views import EMPTY_FIELDS, FIELDS, INTEGERS, POINTERS, RawView, c_get_buffer, c_release, exporter_of, locked, obj_at
from gorlix import plexaview as pv
from gorlix.plexaview import BufferMixin, Py_buffer


EMPTY = "no view"  # the wrapper state without a struct; states with one are named by their flags word 0/1/4/5/7

UNDEFINED = "property %400s is undefined for an unallocated view"
READ_ONLY = "property %400s is read-only"
NO_DELETE = "Cannot delete attribute %s"
NOT_INT = "property %100s must be a Python integer, not '%400s'"
NOT_POINTER = "property %400s must be a Python integer, not '%400s'"
NOT_NONE = "_get_buffer method return value was not None"


# A wrapper may outlive a test's last reference to the struct it points at (locals die in any order, cycles
# whenever the collector runs), so struct memory is never freed: structs come in turn from a fixed ring, long
# enough that a struct is handed out again only thousands of structs (and many tests) later. A fixed ring rather
# than a growing list keeps the tests repeatable in one process without growth.
_struct_ring = [ctypes.create_string_buffer(80) for _ in range(4096)]
_struct_turn = itertools.count()


class Struct:
    """An 80-byte Py_buffer struct in ctypes memory, all garbage (0xAB bytes) but for a null obj."""

    def __init__(self):
        self.mem = _struct_ring[next(_struct_turn) % len(_struct_ring)]
        self.address = ctypes.addressof(self.mem)
        ctypes.memset(self.address, 0xAB, 80)
        self.raw = RawView.from_buffer(self.mem)
        self.raw.obj = None

    def fields(self):
        return {name: getattr(self.raw, name) for name, _ in RawView._fields_}


GARBAGE_FIELDS = Struct().fields()


@pytest.fixture
def struct():
    return Struct()


def as_read(fields):
    """Raw struct fields as the properties read them."""
    return {name: bool(value) if name == "readonly" else value for name, value in fields.items()}


def check_view(v, state, source=None, finish=False):
    """Verify that wrapper v is in state: EMPTY, or a flags word 0, 1, 4, 5 or 7.

    The flags word is inferred: bool() tells whether a struct is attached, property writability and get_buffer
    tell whether it is filled, and source (a bytearray or array the view may come from) is locked exactly while
    it is. With finish the view is then ended the way its flags say, and the outcome checked: a filled view by
    release_buffer(), which acts only with cleanup (5 resets the struct and keeps it, 7 frees it); an unfilled
    one by detaching it with __init__(), which drops a reference held in obj only with cleanup (4, not 0).
    """
    filled = state in (1, 5, 7)
    assert bool(v) is (state != EMPTY)
    if state == EMPTY:
        with pytest.raises(AttributeError, match="undefined for an unallocated view"):
            v.len
    elif filled:
        with pytest.raises(AttributeError, match="is read-only"):
            v.itemsize = v.itemsize
        with pytest.raises(ValueError, match="^The Py_buffer struct is already filled in$"):
            v.get_buffer(b"")
    else:
        v.itemsize = v.itemsize
    if source is not None:
        assert locked(source) is filled
    if not finish or state == EMPTY:
        return
    if filled:
        v.release_buffer()
        check_view(v, {5: 4, 7: EMPTY}.get(state, state), source, finish=state != 1)
    else:
        probe = object()
        v.obj = probe
        before = sys.getrefcount(probe)
        v.__init__()
        after = sys.getrefcount(probe)
        if state != 4:
            # A preserved struct's reference is nobody's to drop: give it back
            # here so the probe does not outlive the test.
            ctypes.pythonapi.Py_DecRef(ctypes.py_object(probe))
        assert after == before - (state == 4)
        check_view(v, EMPTY)


def filled_from(source, flags=0):
    v = Py_buffer()
    v.get_buffer(source, flags)
    return v


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, u.object)))
    return seen  # (exception type, object) of each report


def refcount(obj):
    gc.collect()
    return sys.getrefcount(obj)


def failure(call, *args):
    """Run a call that must fail; return (type, message) without keeping its traceback (and frames) alive."""
    try:
        call(*args)
    except Exception as exc:
        return type(exc), str(exc)
    pytest.fail(f"{call} succeeded")


def read_only_array():
    arr = np.arange(4)
    arr.flags.writeable = False
    return arr


class Index:
    """Converts to an integer, but is no int."""

    def __index__(self):
        return 3


# ---------------------------------------------------------------------------------------------------------------
# exporters written here


class Exporter(BufferMixin):
    """Fills each request field by field from int32 memory that it keeps alive in ctypes buffers.

    shape and strides (in items and bytes) describe the view handed out, offset is where it starts in the data;
    strides None leaves that field as the bridge gave it.
    """

    def __init__(self, values=range(6), shape=(2, 3), strides=(12, 4), offset=0, readonly=False):
        self.data = (ctypes.c_int32 * len(values))(*values)
        self.format_text = ctypes.create_string_buffer(b"i")
        self.ndim = len(shape)
        self.shape = (ctypes.c_ssize_t * self.ndim)(*shape)
        self.strides = None if strides is None else (ctypes.c_ssize_t * self.ndim)(*strides)
        self.offset = offset
        self.readonly = readonly
        self.requests = []  # (flags, fields as the method found them)
        self.releases = []  # (fields as the release found them, obj as its id; message of a refused assignment)
        self.kept = []  # every wrapper handed to a method

    def _get_buffer(self, view, flags):
        self.requests.append((flags, {name: getattr(view, name) for name in FIELDS}))
        self.kept.append(view)
        view.obj = self
        view.buf = ctypes.addressof(self.data) + self.offset
        view.len = 4 * math.prod(self.shape[:])
        view.readonly = self.readonly
        view.itemsize = 4
        view.format = ctypes.addressof(self.format_text)
        view.ndim = self.ndim
        view.shape = ctypes.addressof(self.shape)
        if self.strides is not None:
            view.strides = ctypes.addressof(self.strides)

    def _release_buffer(self, view):
        refused = failure(setattr, view, "len", 0)[1]
        fields = {name: getattr(view, name) for name in FIELDS}
        fields["obj"] = id(fields["obj"])
        self.releases.append((fields, refused))
        self.kept.append(view)


class Raising(Exporter):
    def _release_buffer(self, view):
        super()._release_buffer(view)
        raise RuntimeError("release refused")


class Minimal(BufferMixin):
    """Fills only obj, buf, len, readonly, itemsize, format and ndim, as a one-dimensional byte view."""

    def __init__(self, data=b"minimal"):
        self.data = ctypes.create_string_buffer(data, len(data))
        self.format_text = ctypes.create_string_buffer(b"B")
        self.seen = []
        self.released = 0

    def _get_buffer(self, view, flags):
        self.seen.append({name: getattr(view, name) for name in FIELDS})
        view.obj = self
        view.buf = ctypes.addressof(self.data)
        view.len = len(self.data)
        view.readonly = True
        view.itemsize = 1
        view.format = ctypes.addressof(self.format_text)
        view.ndim = 1

    def _release_buffer(self, view):
        self.released += 1


class Delegating(BufferMixin):
    """Fills each request at once from another exporter."""

    def __init__(self, source):
        self.source = source
        self.released = 0

    def _get_buffer(self, view, flags):
        view.get_buffer(self.source, flags)

    def _release_buffer(self, view):
        self.released += 1


class Refusing(BufferMixin):
    """Puts something into the view, then refuses the request by raising or by returning a value."""

    def __init__(self, fill, outcome, source):
        self.fill, self.outcome, self.source = fill, outcome, source
        self.released = 0

    def _get_buffer(self, view, flags):
        if self.fill == "get_buffer":
            view.get_buffer(self.source, flags)
        elif self.fill == "fields":
            view.obj = self
            view.buf = self.source.buffer_info()[0]
            view.len = len(self.source)
        elif self.fill == "obj":
            view.obj = self.source
        if self.outcome == "raise":
            raise KeyError("refused")
        return self.outcome

    def _release_buffer(self, view):
        self.released += 1


class Reentrant(Exporter):
    """An exporter whose request or release runs code on the wrapper that made it."""

    def __init__(self, on_request=None, on_release=None):
        super().__init__()
        self.on_request, self.on_release = on_request, on_release
        self.outcomes = []

    def _get_buffer(self, view, flags):
        super()._get_buffer(view, flags)
        if self.on_request:
            self.outcomes.append(self.on_request())

    def _release_buffer(self, view):
        super()._release_buffer(view)
        if self.on_release:
            self.outcomes.append(self.on_release())


# ---------------------------------------------------------------------------------------------------------------
# module entry and constants

FLAG_TABLE = [
    ("PyBUF_SIMPLE", 0), ("PyBUF_WRITABLE", 0x001), ("PyBUF_STRIDES", 0x018), ("PyBUF_ND", 0x008),
    ("PyBUF_C_CONTIGUOUS", 0x038), ("PyBUF_F_CONTIGUOUS", 0x058), ("PyBUF_ANY_CONTIGUOUS", 0x098),
    ("PyBUF_INDIRECT", 0x118), ("PyBUF_FORMAT", 0x004), ("PyBUF_STRIDED", 0x019), ("PyBUF_STRIDED_RO", 0x018),
    ("PyBUF_RECORDS", 0x01D), ("PyBUF_RECORDS_RO", 0x01C), ("PyBUF_FULL", 0x11D), ("PyBUF_FULL_RO", 0x11C),
    ("PyBUF_CONTIG", 0x009), ("PyBUF_CONTIG_RO", 0x008),
]


def test_module_publishes_types_then_size_then_flags_in_order():
    public = [name for name in vars(pv) if not name.startswith("__")]
    assert public == ["BufferMixin", "Py_buffer", "PyBUFFER_SIZEOF"] + [name for name, _ in FLAG_TABLE]
    assert {name: getattr(pv, name) for name, _ in FLAG_TABLE} == dict(FLAG_TABLE)
    assert all(type(getattr(pv, name)) is int for name in public[2:])
    assert pv.PyBUFFER_SIZEOF == ctypes.sizeof(RawView) == 80
    assert [name for name in public if callable(getattr(pv, name))] == ["BufferMixin", "Py_buffer"]
    assert pv.__name__ == "gorlix.plexaview"
    assert pv.__doc__ == "exports BufferMixin, add a new buffer interface to a class"


@pytest.mark.skipif(sys.version_info < (3, 12), reason="inspect.BufferFlags is new in 3.12")
def test_flags_match_the_interpreter():
    import inspect

    assert {name: getattr(pv, name) for name, _ in FLAG_TABLE} == {
        name: int(inspect.BufferFlags[name[len("PyBUF_"):]]) for name, _ in FLAG_TABLE}


@pytest.mark.parametrize("cls, doc, methods", [
    (Py_buffer, "Python level Py_buffer struct wrapper\n", {
        "get_buffer": "fill in Py_buffer fields with a PyObject_GetBuffer call",
        "release_buffer": "release the Py_buffer with a PyBuffer_Release call"}),
    (BufferMixin, "Python level new buffer protocol exporter\n", {
        "_get_buffer": "new buffer protocol default bf_getbuffer handler",
        "_release_buffer": "new buffer protocol default bf_releasebuffer handler"}),
])
def test_types(cls, doc, methods):
    assert (cls.__module__, cls.__doc__) == ("gorlix.plexaview", doc)
    assert {name: getattr(cls, name).__doc__ for name in methods} == methods


def test_properties_are_undocumented_descriptors_in_table_order():
    names = [name for name, attr in vars(Py_buffer).items() if type(attr).__name__ == "getset_descriptor"]
    assert names == list(FIELDS)
    assert all(getattr(Py_buffer, name).__doc__ is None for name in FIELDS)


# ---------------------------------------------------------------------------------------------------------------
# Py_buffer: construction


@pytest.mark.parametrize("args", [(), (None,), (0,), (False,)])
def test_null_address_gives_an_empty_wrapper(args):
    check_view(Py_buffer(*args), EMPTY)


@pytest.mark.parametrize("filled, preserve, state", [(0, 0, 4), (0, 1, 0), (1, 0, 5), (1, 1, 1)])
@pytest.mark.parametrize("by_keyword", [False, True])
def test_address_attaches_the_struct(struct, filled, preserve, state, by_keyword):
    if by_keyword:
        v = Py_buffer(buffer_address=struct.address, filled=bool(filled), preserve=bool(preserve))
    else:
        v = Py_buffer(struct.address, filled, preserve)
    # a struct handed over as filled is left alone; any other is reset to the empty view
    assert struct.fields() == (GARBAGE_FIELDS if filled else EMPTY_FIELDS)
    assert {name: getattr(v, name) for name in FIELDS} == as_read(struct.fields())
    check_view(v, state, finish=True)


@pytest.mark.parametrize("args, kwargs, exc, message", [
    (("x",), {}, TypeError, "argument %400s must be an integer, not '%400s'" % ("buffer_address", "str")),
    ((1.5,), {}, TypeError, "argument %400s must be an integer, not '%400s'" % ("buffer_address", "float")),
    ((Index(),), {}, TypeError, "argument %400s must be an integer, not '%400s'" % ("buffer_address", "Index")),
    ((None, True), {}, ValueError, "argument %400s cannot be True for a NULL %400s" % ("filled", "buffer_address")),
    ((0,), {"filled": 1, "preserve": 1}, ValueError,
     "argument %400s cannot be True for a NULL %400s" % ("filled", "buffer_address")),
    ((), {"preserve": True}, ValueError,
     "argument %400s cannot be True for a NULL %400s" % ("preserve", "buffer_address")),
    ((2**64,), {}, OverflowError, None),
    ((-2**63 - 1,), {}, OverflowError, None),
    ((1, 2, 3, 4), {}, TypeError, None),
    ((), {"address": 1}, TypeError, None),
    ((1, "yes"), {}, TypeError, None),
])
def test_failed_init_leaves_the_view_alone(args, kwargs, exc, message):
    source = bytearray(b"abc")
    v = filled_from(source)
    kind, text = failure(lambda: v.__init__(*args, **kwargs))
    assert kind is exc
    assert message is None or text == message
    check_view(v, 7, source, finish=True)


@pytest.mark.parametrize("state", [7, 5, 1])
def test_reinit_lets_go_of_the_previous_view_by_its_flags(state):
    source = bytearray(b"abc")
    old, new = Struct(), Struct()
    if state == 7:
        v = filled_from(source)
    else:
        v = Py_buffer(old.address, preserve=state == 1)
        v.get_buffer(source)
    check_view(v, state, source)
    v.__init__(new.address)
    check_view(v, 4)
    # a preserved view stays exported until its owner releases it
    assert locked(source) is (state == 1)
    Py_buffer(old.address, filled=True).release_buffer()
    assert not locked(source)


# ---------------------------------------------------------------------------------------------------------------
# Py_buffer: get_buffer and release_buffer against real exporters


def test_owned_struct_from_a_numpy_array_with_shape_and_strides():
    arr = np.arange(24, dtype=np.int16).reshape(4, 6)[::2, ::3]
    v = filled_from(arr, pv.PyBUF_RECORDS_RO)
    assert v.obj is arr
    assert v.buf == arr.ctypes.data
    assert (v.len, v.itemsize, v.ndim, v.readonly) == (arr.nbytes, 2, 2, False)
    assert ctypes.string_at(v.format) == b"h"
    assert list((ctypes.c_ssize_t * 2).from_address(v.shape)) == [2, 2]
    assert list((ctypes.c_ssize_t * 2).from_address(v.strides)) == [24, 6]
    assert v.suboffsets is None
    assert all(type(getattr(v, name)) is int for name in ("buf", "format", "shape", "strides"))
    check_view(v, 7, finish=True)


@pytest.mark.parametrize("source, flags, fields", [
    (b"hello", pv.PyBUF_SIMPLE, dict(len=5, itemsize=1, ndim=1, readonly=True, format=None)),
    (bytearray(b"abcd"), pv.PyBUF_WRITABLE, dict(len=4, itemsize=1, ndim=1, readonly=False, format=None)),
    (array.array("d", [1.0, 2.0, 3.0]), pv.PyBUF_FORMAT, dict(len=24, itemsize=8, ndim=1, readonly=False)),
])
def test_struct_given_by_address_is_filled_in_place_and_reset_on_release(struct, source, flags, fields):
    v = Py_buffer(struct.address)
    v.get_buffer(source, flags=flags)
    assert {name: getattr(v, name) for name in fields} == fields
    assert v.obj is source and struct.raw.obj == id(source) and struct.raw.buf == v.buf
    if isinstance(source, array.array):
        assert ctypes.string_at(v.format) == b"d"
    check_view(v, 5, None if isinstance(source, bytes) else source)
    v.release_buffer()
    assert struct.fields() == EMPTY_FIELDS
    check_view(v, 4)


@pytest.mark.parametrize("make", ["owned", "by address"])
@pytest.mark.parametrize("end", ["release_buffer", "del", "reinit"])
def test_export_lock_lasts_until_the_wrapper_lets_go(struct, make, end):
    source = array.array("b", b"lock me")
    v = filled_from(source) if make == "owned" else Py_buffer(struct.address)
    if make == "by address":
        v.get_buffer(source)
    assert locked(source)
    if end == "release_buffer":
        v.release_buffer()
    elif end == "del":
        del v
    else:
        v.__init__()
    assert not locked(source)


def test_preserved_struct_is_never_released_by_the_wrapper(struct):
    source = bytearray(b"preserved")
    v = Py_buffer(struct.address, preserve=True)
    v.get_buffer(source)
    check_view(v, 1, source, finish=True)
    del v
    assert locked(source)
    Py_buffer(struct.address, filled=True).release_buffer()
    assert not locked(source)


def test_second_get_buffer_is_refused_and_keeps_the_first():
    first, second = bytearray(b"first"), bytearray(b"second")
    v = filled_from(first)
    with pytest.raises(ValueError, match="^The Py_buffer struct is already filled in$"):
        v.get_buffer(second)
    assert not locked(second)
    assert ctypes.string_at(v.buf, v.len) == b"first"
    check_view(v, 7, first, finish=True)


@pytest.mark.parametrize("source, flags, exc", [
    (1, 0, TypeError),
    (b"read only", pv.PyBUF_WRITABLE, BufferError),
    (np.arange(12).reshape(3, 4)[:, ::2], pv.PyBUF_SIMPLE, ValueError),
    (read_only_array(), pv.PyBUF_WRITABLE, ValueError),
])
@pytest.mark.parametrize("make", ["owned", "by address", "preserved"])
def test_failed_request_leaves_the_wrapper_as_it_was(struct, source, flags, exc, make):
    v = Py_buffer() if make == "owned" else Py_buffer(struct.address, preserve=make == "preserved")
    before = refcount(source)
    assert failure(v.get_buffer, source, flags)[0] is exc
    after = refcount(source)
    assert after == before
    check_view(v, {"owned": EMPTY, "by address": 4, "preserved": 0}[make], finish=True)


def test_get_buffer_passes_keyword_flags_and_defaults_to_simple():
    exporter = Exporter()
    filled_from(exporter)
    Py_buffer().get_buffer(obj=exporter, flags=pv.PyBUF_STRIDED)
    assert [flags for flags, _ in exporter.requests] == [pv.PyBUF_SIMPLE, pv.PyBUF_STRIDED]


@pytest.mark.parametrize("flags", [2**64, -2**64, 2**31])
def test_get_buffer_refuses_flags_out_of_int_range(flags):
    # The fast path for (obj, flags) must hand a too-wide int to the parser, not read it as -1.
    source = bytearray(4)
    v = Py_buffer()
    with pytest.raises(OverflowError):
        v.get_buffer(source, flags)
    assert not v
    assert not locked(source)


@pytest.mark.parametrize("state", [EMPTY, 0, 4, 1])
def test_release_buffer_without_filled_and_cleanup_does_nothing(struct, state):
    source = bytearray(b"x")
    v = Py_buffer() if state == EMPTY else Py_buffer(struct.address, preserve=state in (0, 1))
    if state == 1:
        v.get_buffer(source)
    snapshot = struct.mem.raw
    assert v.release_buffer() is None
    assert struct.mem.raw == snapshot
    check_view(v, state, source)
    if state == 1:
        Py_buffer(struct.address, filled=True).release_buffer()


def test_wrapper_holds_one_reference_to_the_exporter():
    source = bytearray(b"counted")
    base = refcount(source)
    v = filled_from(source)
    held = refcount(source)
    v.release_buffer()
    released = refcount(source)
    assert (held, released) == (base + 1, base)


def test_subclass_instances_release_on_deallocation():
    class Sub(Py_buffer):
        pass

    source = bytearray(b"sub")
    v = Sub()
    v.get_buffer(source)
    v.note = "has a dict"
    check_view(v, 7, source)
    del v
    assert not locked(source)


# ---------------------------------------------------------------------------------------------------------------
# Py_buffer: re-entrant use from the exporter's own code


def attempts(v):
    """What a wrapper lets code do while its own request or release is under way."""

    def outcome(call, *args):
        try:
            call(*args)
        except (AttributeError, ValueError) as exc:
            return type(exc).__name__
        return "done"

    return dict(bool=bool(v), release=outcome(v.release_buffer), refill=outcome(v.get_buffer, b"again"),
                assign=outcome(setattr, v, "itemsize", 1))


@pytest.mark.parametrize("phase", ["request", "release"])
def test_wrapper_cannot_be_refilled_changed_or_released_while_its_exporter_runs(phase):
    v = Py_buffer()
    exporter = Reentrant(**{f"on_{phase}": lambda: attempts(v)})
    base = refcount(exporter)
    v.get_buffer(exporter)
    check_view(v, 7)
    v.release_buffer()
    assert exporter.outcomes == [dict(bool=True, release="done", refill="ValueError", assign="AttributeError")]
    assert len(exporter.releases) == 1
    check_view(v, EMPTY)
    exporter.kept.clear()
    after = refcount(exporter)
    assert after == base


@pytest.mark.parametrize("target, state", [("nothing", EMPTY), ("struct", 4), ("filled struct", 5)])
@pytest.mark.parametrize("phase", ["request", "release"])
def test_exporter_may_repoint_the_wrapper_while_it_runs(phase, target, state):
    v = Py_buffer()
    other = Struct()
    source = bytearray(b"the other view")

    def repoint():
        if target == "nothing":
            v.__init__()
        elif target == "struct":
            v.__init__(other.address)
        else:
            Py_buffer(other.address, preserve=True).get_buffer(source)
            v.__init__(other.address, filled=True)

    exporter = Reentrant(**{f"on_{phase}": repoint})
    base = refcount(exporter)
    v.get_buffer(exporter)
    if phase == "release":
        v.release_buffer()
    # the exporter's view is released exactly once, and the view attached meanwhile is left as it was made
    assert len(exporter.releases) == 1
    exporter.kept.clear()
    after = refcount(exporter)
    assert after == base
    if target == "struct":
        assert other.fields() == EMPTY_FIELDS
    check_view(v, state, source, finish=True)


def test_view_attached_while_init_detaches_is_let_go_too():
    v = Py_buffer()
    other, final = Struct(), Struct()
    source = bytearray(b"attached during the detach")

    def reattach():
        Py_buffer(other.address, preserve=True).get_buffer(source)
        v.__init__(other.address, filled=True)

    exporter = Reentrant(on_release=reattach)
    v.get_buffer(exporter)
    v.__init__(final.address)
    assert len(exporter.releases) == 1
    assert not locked(source)
    check_view(v, 4, finish=True)


def test_nested_request_on_the_same_exporter_gets_its_own_wrapper():
    inner = Py_buffer()
    exporter = Reentrant(on_request=lambda: None if inner else inner.get_buffer(exporter))
    outer = filled_from(exporter)
    first, second = exporter.kept
    assert first is not second
    outer.release_buffer()
    inner.release_buffer()
    assert (len(exporter.requests), len(exporter.releases)) == (2, 2)


# ---------------------------------------------------------------------------------------------------------------
# field properties


def test_width_fields_pad_the_name(struct):
    v = Py_buffer()
    undefined = failure(getattr, v, "len")[1]
    v.__init__(struct.address, filled=True, preserve=True)
    read_only = failure(setattr, v, "len", 1)[1]
    assert (len(undefined), len(read_only)) == (446, 422)
    assert read_only == "property " + " " * 397 + "len is read-only"
    assert failure(setattr, Py_buffer(struct.address), "ndim", None)[1] == (
        "property " + " " * 96 + "ndim must be a Python integer, not '" + " " * 392 + "NoneType'")


@pytest.mark.parametrize("name", FIELDS)
def test_unallocated_view_refuses_each_property_by_name(name):
    v = Py_buffer()
    assert failure(getattr, v, name) == (AttributeError, UNDEFINED % name)
    for value in (None, 0, "text", v):
        assert failure(setattr, v, name, value) == (AttributeError, UNDEFINED % name)
    assert failure(delattr, v, name) == (AttributeError, NO_DELETE % name)


@pytest.mark.parametrize("name", FIELDS)
@pytest.mark.parametrize("filled", [False, True])
def test_deletion_is_refused_in_every_state(struct, name, filled):
    v = Py_buffer(struct.address, filled=filled, preserve=True)
    snapshot = struct.mem.raw
    assert failure(delattr, v, name) == (AttributeError, NO_DELETE % name)
    assert struct.mem.raw == snapshot


def test_filled_view_reads_every_field_and_refuses_every_assignment(struct):
    source = bytearray(b"filled")
    v = Py_buffer(struct.address)
    v.get_buffer(source, pv.PyBUF_FULL)
    snapshot = struct.mem.raw
    current = {name: getattr(v, name) for name in FIELDS}
    assert current["obj"] is source and current["buf"] == struct.raw.buf and current["len"] == 6
    for name in FIELDS:
        for value in (current[name], None, 0, True, "wrong type", 2**70):
            assert failure(setattr, v, name, value) == (AttributeError, READ_ONLY % name)
    assert struct.mem.raw == snapshot
    check_view(v, 5, source, finish=True)


def assign(struct, name, value):
    """Assign one property on a fresh unfilled view; return what it reads back and the raw fields it changed."""
    v = Py_buffer(struct.address)
    before = struct.fields()
    setattr(v, name, value)
    after = struct.fields()
    return getattr(v, name), {key: after[key] for key in after if after[key] != before[key]}


@pytest.mark.parametrize("name", POINTERS)
@pytest.mark.parametrize("value, expected", [
    (0x1234, 0x1234), (True, 1), (-1, 2**64 - 1), (2**64 - 1, 2**64 - 1), (-2**63, 2**63),
    (None, None), (0, None), (False, None),
])
def test_pointer_property_stores_an_address_in_its_own_field(struct, name, value, expected):
    read, changed = assign(struct, name, value)
    assert read == expected
    assert changed == ({} if expected is None else {name: expected})


@pytest.mark.parametrize("name", INTEGERS)
@pytest.mark.parametrize("value, expected", [
    (7, 7), (-1, -1), (True, 1), (False, 0), (2**63 - 1, 2**63 - 1), (-2**63, -2**63),
])
def test_integer_property_stores_its_own_field(struct, name, value, expected):
    if name == "ndim":
        expected = (expected + 2**31) % 2**32 - 2**31  # the field keeps the low 32 bits
    read, changed = assign(struct, name, value)
    assert read == expected and type(read) is int
    assert changed == ({name: expected} if expected else {})


@pytest.mark.parametrize("value, expected", [(2**32 + 3, 3), (2**31, -2**31), (2**32 - 1, -1)])
def test_ndim_keeps_the_low_32_bits(struct, value, expected):
    assert assign(struct, "ndim", value) == (expected, {"ndim": expected})


@pytest.mark.parametrize("name, value, exc", [
    *[(name, value, exc) for name in POINTERS for value, exc in [
        (2**64, OverflowError), (-2**63 - 1, OverflowError), ("3", TypeError), (1.0, TypeError),
        (b"\0", TypeError), (Index(), TypeError)]],
    *[(name, value, exc) for name in INTEGERS for value, exc in [
        (2**63, OverflowError), (-2**63 - 1, OverflowError), (None, TypeError), (1.0, TypeError),
        ("3", TypeError), (Index(), TypeError)]],
])
def test_refused_value_leaves_the_struct_alone(struct, name, value, exc):
    v = Py_buffer(struct.address)
    setattr(v, name, 5)
    before = struct.mem.raw
    kind, message = failure(setattr, v, name, value)
    assert kind is exc
    if exc is TypeError:
        assert message == (NOT_INT if name in INTEGERS else NOT_POINTER) % (name, type(value).__name__)
    assert struct.mem.raw == before


class Untruthful:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("value, expected", [(5, 1), ([], 0), ([0], 1), (None, 0), ("", 0), (Index(), 1)])
def test_readonly_takes_the_truth_of_any_value(struct, value, expected):
    read, changed = assign(struct, "readonly", value)
    assert read is bool(expected)
    assert changed == ({} if expected else {"readonly": 0})


def test_readonly_passes_on_a_failing_truth_test(struct):
    v = Py_buffer(struct.address)
    v.readonly = False
    assert failure(setattr, v, "readonly", Untruthful()) == (ZeroDivisionError, "no truth")
    assert v.readonly is False and struct.raw.readonly == 0


def test_obj_holds_one_reference_and_drops_the_old_one_after_storing(struct):
    v = Py_buffer(struct.address)
    seen = []

    class Spy:
        def __del__(self):
            seen.append(id(v.obj))

    first, second = Spy(), object()
    base = refcount(second)
    v.obj = first
    assert v.obj is first and struct.raw.obj == id(first)
    del first
    v.obj = second
    v.obj = second
    held = refcount(second)
    assert seen == [id(second)]
    assert held == base + 1
    v.obj = None
    assert v.obj is None and struct.raw.obj is None
    cleared = refcount(second)
    assert cleared == base


# ---------------------------------------------------------------------------------------------------------------
# cyclic garbage collection


def test_traverse_reports_the_struct_obj(struct):
    source = bytearray(b"x")
    assert gc.get_referents(filled_from(source)) == [source]
    assert gc.get_referents(Py_buffer(struct.address)) == []
    assert gc.get_referents(Py_buffer()) == []


def test_cycle_through_an_exporter_is_collected(unraisable):
    exporter = Exporter()
    exporter.wrapper = filled_from(exporter)
    alive = weakref.ref(exporter)
    del exporter
    gc.collect()
    # the struct's reference was the one that kept the exporter: the view was released (the collector may have
    # cleared the exporter's attributes first, which its _release_buffer then reports)
    assert alive() is None
    assert {kind for kind, _ in unraisable} <= {AttributeError}


def test_cycle_through_wrappers_alone_is_collected():
    class Sub(Py_buffer):
        pass

    structs = [Struct() for _ in range(3)]
    a, b, c = (Sub(s.address) for s in structs)
    a.obj, b.obj, c.obj = b, a, c
    alive = [weakref.ref(x) for x in (a, b, c)]
    del a, b, c
    gc.collect()
    assert [ref() for ref in alive] == [None, None, None]
    assert [s.raw.obj for s in structs] == [None, None, None]


# ---------------------------------------------------------------------------------------------------------------
# BufferMixin: defaults


def test_default_methods():
    mixin = BufferMixin(1, 2, key=3)
    assert mixin._release_buffer(0) is None
    for args in [(), (1,), (Py_buffer(), 0, "extra")]:
        assert failure(mixin._get_buffer, *args) == (NotImplementedError, "abstract method")
    assert failure(memoryview, mixin) == (NotImplementedError, "abstract method")
    assert failure(bytes, type("Sub", (BufferMixin,), {})()) == (NotImplementedError, "abstract method")


# ---------------------------------------------------------------------------------------------------------------
# BufferMixin: exporting field by field


@pytest.mark.parametrize("shape, strides, offset, values, expected", [
    ((2, 3), (12, 4), 0, range(6), [[0, 1, 2], [3, 4, 5]]),
    ((2, 2), (12, 8), 0, range(6), [[0, 2], [3, 5]]),
    ((3,), (-8,), 16, [10, 11, 12, 13, 14], [14, 12, 10]),
    ((4,), None, 0, [7, 8, 9, 10], [7, 8, 9, 10]),
])
def test_field_by_field_export_serves_memoryview_numpy_and_bytes(shape, strides, offset, values, expected):
    exporter = Exporter(values=values, shape=shape, strides=strides, offset=offset)
    base = refcount(exporter)
    with memoryview(exporter) as m:
        assert (m.shape, m.format, m.itemsize, m.readonly) == (shape, "i", 4, False)
        assert m.tolist() == expected
        assert exporter_of(m.obj) is exporter
    assert len(exporter.releases) == 1
    arr = np.asarray(exporter)
    assert arr.tolist() == expected
    arr[(0,) * len(shape)] = -5
    del arr
    assert len(exporter.releases) == 2
    written = np.array(expected, dtype=np.int32)
    written[(0,) * len(shape)] = -5
    assert bytes(exporter) == written.tobytes()
    assert len(exporter.releases) == 3
    exporter.kept.clear()
    after = refcount(exporter)
    assert after == base


def test_request_and_release_see_the_consumers_struct():
    exporter = Exporter(readonly=True)
    m = memoryview(exporter)
    (flags, seen), = exporter.requests
    assert flags == pv.PyBUF_FULL_RO
    assert seen == as_read(EMPTY_FIELDS)
    m.release()
    (fields, refused), = exporter.releases
    assert fields["obj"] == id(exporter)
    assert fields["buf"] == ctypes.addressof(exporter.data)
    assert (fields["len"], fields["itemsize"], fields["ndim"], fields["readonly"]) == (24, 4, 2, True)
    assert (fields["shape"], fields["strides"]) == (ctypes.addressof(exporter.shape),
                                                    ctypes.addressof(exporter.strides))
    assert refused == READ_ONLY % "len"
    # the wrappers the exporter kept have been detached
    assert len(exporter.kept) == 2
    for view in exporter.kept:
        check_view(view, EMPTY)


def test_unset_fields_reach_the_consumer_empty(struct):
    # the consumer's struct arrives as garbage: an exporter that fills only what it needs must not pass that on
    exporter = Minimal()
    assert c_get_buffer(exporter, struct.address, pv.PyBUF_FULL_RO) == 0
    assert exporter.seen == [as_read(EMPTY_FIELDS)]
    assert exporter_of(obj_at(struct.raw.obj)) is exporter
    assert struct.fields() == EMPTY_FIELDS | dict(obj=struct.raw.obj, buf=ctypes.addressof(exporter.data), len=7,
                                                  itemsize=1, format=ctypes.addressof(exporter.format_text),
                                                  ndim=1)
    c_release(struct.address)
    assert exporter.released == 1
    with memoryview(exporter) as m:
        assert (m.tobytes(), m.shape, m.strides, m.suboffsets) == (b"minimal", (7,), (1,), ())
    assert np.asarray(exporter).tobytes() == b"minimal"
    assert exporter.released == 3


def test_exception_in_release_method_does_not_reach_the_releaser(unraisable):
    exporter = Raising()
    base = refcount(exporter)
    memoryview(exporter).release()
    filled_from(exporter).release_buffer()
    assert len(exporter.releases) == 2
    assert [kind for kind, _ in unraisable] == [RuntimeError, RuntimeError]
    unraisable.clear()
    exporter.kept.clear()
    after = refcount(exporter)
    assert after == base


@pytest.mark.parametrize("consumer", [
    pytest.param(lambda x, struct: memoryview(x).release(), id="memoryview"),
    pytest.param(lambda x, struct: filled_from(x).release_buffer(), id="Py_buffer"),
    pytest.param(lambda x, struct: (c_get_buffer(x, struct.address, 0), c_release(struct.address)), id="struct"),
    pytest.param(lambda x, struct: failure(c_get_buffer, x, struct.address, pv.PyBUF_WRITABLE), id="refused"),
])
def test_release_method_result_is_dropped(struct, consumer):
    class Receipt:
        pass

    class Returning(Counting):
        def _release_buffer(self, view):
            super()._release_buffer(view)
            receipt = Receipt()
            self.receipts.append(weakref.ref(receipt))
            return receipt  # ignored, as a release returns nothing, but not kept

    exporter = Returning()
    exporter.receipts = []
    consumer(exporter, struct)
    gc.collect()
    assert len(exporter.receipts) == 1 and exporter.receipts[0]() is None


@pytest.mark.parametrize("exporter_cls", [Exporter, Raising])
@pytest.mark.parametrize("consumer", [memoryview, filled_from])
def test_release_during_unwinding_leaves_the_exception_in_flight(unraisable, exporter_cls, consumer):
    # divmod refuses its arguments, and the interpreter drops them while that TypeError is set
    exporter = exporter_cls()
    kind, message = failure(lambda: divmod(consumer(exporter), None))
    assert kind is TypeError and message.startswith("unsupported operand type(s) for divmod()")
    assert len(exporter.releases) == 1
    # what the release raised went to the hook, not into the exception in flight
    assert unraisable == ([(RuntimeError, exporter)] if exporter_cls is Raising else [])
    unraisable.clear()


# ---------------------------------------------------------------------------------------------------------------
# BufferMixin: delegating to another exporter


@pytest.mark.parametrize("make", [bytes, bytearray, lambda data: array.array("b", data)])
def test_delegated_request_is_released_by_the_other_exporter(make):
    source = make(b"hello")
    exporter = Delegating(source)
    writable = not isinstance(source, bytes)
    with memoryview(exporter) as m:
        assert m.tobytes() == b"hello" and m.obj is source
        if writable:
            assert locked(source)
            m[0] = ord("j")
    assert bytes(exporter) == (b"jello" if writable else b"hello")
    if writable:
        assert not locked(source)
    assert exporter.released == 0


def test_delegated_numpy_request_keeps_shape_and_strides():
    arr = np.arange(12, dtype=np.float64).reshape(3, 4)[::2, 1::2]
    with memoryview(Delegating(arr)) as m:
        assert (m.shape, m.strides) == ((2, 2), (64, 16))
        assert m.tolist() == [[1.0, 3.0], [9.0, 11.0]]


# ---------------------------------------------------------------------------------------------------------------
# BufferMixin: refused requests


@pytest.mark.parametrize("fill", ["nothing", "get_buffer", "fields", "obj"])
@pytest.mark.parametrize("outcome, exc, message", [
    ("raise", KeyError, "'refused'"),
    (0, ValueError, NOT_NONE),
    (Ellipsis, ValueError, NOT_NONE),
])
@pytest.mark.parametrize("consumer", ["memoryview", "bytes", "numpy", "Py_buffer", "struct"])
def test_refused_request_leaves_nothing_in_the_consumers_struct(struct, fill, outcome, exc, message, consumer):
    source = array.array("B", b"source")
    exporter = Refusing(fill, outcome, source)
    base = refcount(exporter), refcount(source)
    if consumer == "numpy":
        # numpy gives up on the buffer quietly and wraps the object instead
        assert np.asarray(exporter).dtype == object
    else:
        call = {"memoryview": memoryview, "bytes": bytes, "Py_buffer": filled_from,
                "struct": lambda x: c_get_buffer(x, struct.address, pv.PyBUF_FULL_RO)}[consumer]
        assert failure(call, exporter) == (exc, message)
    after = refcount(exporter), refcount(source)
    assert after == base
    assert not locked(source)
    assert exporter.released == 0
    assert struct.raw.obj is None


def test_request_without_a_struct_reaches_the_method_as_an_unallocated_view():
    source = bytearray(b"no struct")
    seen = []

    class NullAware(BufferMixin):
        def _get_buffer(self, view, flags):
            seen.append((bool(view), failure(getattr, view, "len")))
            view.get_buffer(source)  # into a struct of the wrapper's own, given up when the bridge detaches it
            seen.append(locked(source))

    assert c_get_buffer(NullAware(), None, 0) == 0
    assert seen == [(False, (AttributeError, UNDEFINED % "len")), True]
    assert not locked(source)


# ---------------------------------------------------------------------------------------------------------------
# code that runs inside a call and changes what the call relies on


@pytest.mark.parametrize("where", ["bridge", "by address"])
def test_readonly_truth_test_cannot_make_an_immutable_export_writable(struct, where):
    frozen = bytes(bytearray(b"frozen"))  # made at run time: no constant shared with other code
    base = refcount(frozen)
    views = []

    class Falsy:
        def __bool__(self):
            views[0].get_buffer(frozen, pv.PyBUF_SIMPLE)
            return False

    class Unlocking(BufferMixin):
        def _get_buffer(self, view, flags):
            views.append(view)
            view.readonly = Falsy()

    if where == "bridge":
        assert failure(memoryview, Unlocking()) == (AttributeError, READ_ONLY % "readonly")
    else:
        views.append(Py_buffer(struct.address))
        assert failure(setattr, views[0], "readonly", Falsy()) == (AttributeError, READ_ONLY % "readonly")
        assert views[0].readonly is True
        views[0].release_buffer()
    views.clear()
    after = refcount(frozen)
    assert frozen == b"frozen" and after == base


@pytest.mark.parametrize("state", [0, 1, 4, 5, 7])
def test_collector_is_shown_only_the_reference_the_wrapper_answers_for(struct, state):
    source = bytearray(b"seen")
    if state == 7:
        v = filled_from(source)
    else:
        v = Py_buffer(struct.address, preserve=state in (0, 1))
        if state in (1, 5):
            v.get_buffer(source)
        else:
            v.obj = source
    seen = gc.get_referents(v)
    assert seen == ([source] if state in (4, 5, 7) else [])
    if state == 0:
        v.obj = None  # the struct's reference, which no wrapper drops
    elif state == 1:
        Py_buffer(struct.address, filled=True).release_buffer()


@pytest.mark.parametrize("filled", [False, True])
def test_collector_leaves_an_exporter_kept_alive_by_a_struct_alone(struct, filled):
    # The struct is the exporter's only owner; a preserved wrapper stored on the exporter must not let the
    # collector take that reference for one of the cycle's.
    exporter = Minimal()
    if filled:
        assert c_get_buffer(exporter, struct.address, pv.PyBUF_SIMPLE) == 0
        exporter.keep = Py_buffer(struct.address, filled=True, preserve=True)
    else:
        exporter.keep = Py_buffer(struct.address, preserve=True)
        exporter.keep.obj = exporter
    alive = weakref.ref(exporter)
    del exporter
    gc.collect()
    assert alive() is not None and "keep" in vars(alive())
    if filled:
        c_release(struct.address)
    else:
        alive().keep.obj = None
    gc.collect()
    assert alive() is None


def test_collection_inside_a_request_leaves_the_consumers_obj_alone():
    class Keeper:
        pass

    class Collecting(Minimal):
        def _get_buffer(self, view, flags):
            super()._get_buffer(view, flags)
            view.obj = Keeper()
            self.kept = weakref.ref(view.obj)
            gc.collect()
            self.alive = self.kept() is not None
            view.obj = self

    exporter = Collecting()
    with memoryview(exporter) as m:
        assert m.tobytes() == b"minimal"
    assert exporter.alive and exporter.kept() is None


@pytest.mark.parametrize("consumer", ["memoryview", "struct"])
def test_refused_request_releases_a_delegated_export_its_wrapper_let_go_of(struct, consumer):
    source = bytearray(b"delegated")

    class Detaching(BufferMixin):
        def _get_buffer(self, view, flags):
            view.get_buffer(source, flags)
            view.__init__()
            raise KeyError("refused")

    call = memoryview if consumer == "memoryview" else lambda x: c_get_buffer(x, struct.address, 0)
    base = refcount(source)
    assert failure(call, Detaching()) == (KeyError, "'refused'")
    after = refcount(source)
    assert not locked(source) and after == base


def test_init_gives_up_on_a_release_that_keeps_reattaching():
    class Clinging(Minimal):
        def __init__(self):
            super().__init__()
            self.wrapper, self.rounds = None, 0

        def _release_buffer(self, view):
            self.rounds += 1
            if self.wrapper is not None and self.rounds < 1000:  # a bound of its own, so that a fault shows
                self.wrapper.get_buffer(self)

    exporter = Clinging()
    v = exporter.wrapper = filled_from(exporter)
    kind, message = failure(v.__init__)
    assert kind is BufferError and "attached again" in message
    assert exporter.rounds < 100
    exporter.wrapper = None
    check_view(v, 7, finish=True)
    assert exporter.rounds - len(exporter.seen) == 0  # every request released once


@pytest.mark.parametrize("preserve", [False, True])
def test_unfilled_view_lets_its_old_obj_go_only_once_a_request_succeeds(struct, preserve):
    held = object()
    base = refcount(held)
    v = Py_buffer(struct.address, preserve=preserve)
    v.obj = held
    snapshot = struct.mem.raw
    for source, flags, exc in [(5, 0, TypeError), (b"abc", pv.PyBUF_WRITABLE, BufferError)]:
        assert failure(v.get_buffer, source, flags)[0] is exc
        assert v.obj is held and struct.mem.raw == snapshot
    after_failures = refcount(held)
    v.get_buffer(b"abc")
    after_fill = refcount(held)
    assert (after_failures, after_fill) == (base + 1, base)
    Py_buffer(struct.address, filled=True).release_buffer() if preserve else v.release_buffer()
    assert struct.fields() == EMPTY_FIELDS


def test_obj_set_before_delegating_is_not_leaked():
    source = bytearray(b"delegated")

    class SetsThenDelegates(BufferMixin):
        def _get_buffer(self, view, flags):
            view.obj = self
            view.get_buffer(source, flags)

    exporter = SetsThenDelegates()
    base = refcount(exporter), refcount(source)
    for _ in range(5):
        with memoryview(exporter) as m:
            assert m.obj is source and m.tobytes() == b"delegated"
    after = refcount(exporter), refcount(source)
    assert after == base and not locked(source)


class Careless(BufferMixin):
    """Sets the fields it is given, over eight bytes and two small arrays that it keeps; the rest stay as the
    bridge gave them. A field given as a string gets the address of the attribute of that name."""

    def __init__(self, **fields):
        self.data = ctypes.create_string_buffer(b"careless", 8)
        self.extents = (ctypes.c_ssize_t * 2)(2, 4)
        self.negative = (ctypes.c_ssize_t * 2)(-1, 4)
        self.steps = (ctypes.c_ssize_t * 2)(1, 2)  # not C-contiguous for shape (2, 4) of bytes
        self.ones = (ctypes.c_ssize_t * 64)(*[1] * 64)  # 64 extents of 1: the most dimensions a view may have
        self.double = ctypes.create_string_buffer(b"d")
        self.fields = {name: ctypes.addressof(getattr(self, value)) if isinstance(value, str) else value
                       for name, value in fields.items()}

    def _get_buffer(self, view, flags):
        view.obj = self
        for name, value in self.fields.items():
            setattr(view, name, value)


SOUND = dict(buf="data", len=8, itemsize=1, ndim=1)


@pytest.mark.parametrize("fields, flags, field", [
    ({}, pv.PyBUF_FULL_RO, "itemsize"),
    (SOUND | dict(itemsize=0), pv.PyBUF_FULL_RO, "itemsize"),
    (SOUND | dict(ndim=2), pv.PyBUF_FULL_RO, "shape"),
    (SOUND | dict(ndim=-1), pv.PyBUF_FULL_RO, "ndim"),
    (SOUND | dict(ndim=65), pv.PyBUF_FULL_RO, "ndim"),
    (SOUND | dict(len=-5), pv.PyBUF_SIMPLE, "len"),
    (SOUND | dict(buf=None), pv.PyBUF_SIMPLE, "buf"),
    (SOUND | dict(ndim=0), pv.PyBUF_FULL_RO, "len"),
    (SOUND | dict(ndim=0, itemsize=8, len=4, format="double"), pv.PyBUF_FULL_RO, "len"),  # a scalar short of its item
    (SOUND | dict(ndim=0, len=1, shape="extents"), pv.PyBUF_FULL_RO, "shape"),
    (SOUND | dict(ndim=2, shape="negative"), pv.PyBUF_FULL_RO, "shape"),
    (SOUND | dict(ndim=2, shape="extents", len=9), pv.PyBUF_FULL_RO, "len"),
    (SOUND | dict(strides="steps"), pv.PyBUF_FULL_RO, "strides"),
    (SOUND | dict(ndim=2, shape="extents", strides="steps"), pv.PyBUF_SIMPLE, "strides"),
    (SOUND | dict(ndim=2, shape="extents", strides="steps"), pv.PyBUF_C_CONTIGUOUS, "strides"),
    (SOUND | dict(ndim=2, shape="extents", strides="steps", suboffsets="steps"), pv.PyBUF_STRIDES,
     "suboffsets"),
    # Suboffsets are applied along strides: without strides a consumer would index memory by guesswork.
    (SOUND | dict(ndim=2, shape="extents", suboffsets="steps"), pv.PyBUF_FULL_RO, "suboffsets"),
    (SOUND | dict(ndim=2, shape="extents", suboffsets="steps"), pv.PyBUF_INDIRECT, "suboffsets"),
    (SOUND | dict(ndim=0, len=1, suboffsets="steps"), pv.PyBUF_INDIRECT, "suboffsets"),  # ndim 0
    (SOUND | dict(ndim=0, len=1, suboffsets="steps"), pv.PyBUF_SIMPLE, "suboffsets"),
    (SOUND | dict(readonly=True), pv.PyBUF_WRITABLE, "readonly"),
])
def test_careless_view_is_refused_naming_the_field(struct, fields, flags, field):
    exporter = Careless(**fields)
    base = refcount(exporter)
    kind, message = failure(lambda: c_get_buffer(exporter, struct.address, flags))
    assert kind is BufferError
    assert message.startswith("_get_buffer method left an invalid view: " + field + " ")
    after = refcount(exporter)
    assert after == base and struct.raw.obj is None


@pytest.mark.parametrize("fields, flags", [
    (SOUND | dict(readonly=False), pv.PyBUF_FULL),
    (SOUND | dict(ndim=0, len=1), pv.PyBUF_FULL_RO),
    (SOUND | dict(ndim=2, shape="extents", len=8), pv.PyBUF_C_CONTIGUOUS),
    (SOUND | dict(ndim=2, shape="extents", strides="steps"), pv.PyBUF_STRIDES),
    (SOUND | dict(len=0, buf=None), pv.PyBUF_SIMPLE),
    (SOUND | dict(ndim=64, shape="ones", len=1), pv.PyBUF_FULL_RO),
])
def test_sound_views_pass_the_checks(struct, fields, flags):
    assert c_get_buffer(Careless(**fields), struct.address, flags) == 0
    c_release(struct.address)


@pytest.mark.parametrize("make", [
    pytest.param(lambda: np.zeros((1,) * 64, dtype=np.uint8), id="numpy"),
    pytest.param(lambda: Careless(**SOUND | dict(ndim=64, shape="ones", len=1)), id="by hand"),
    pytest.param(lambda: Delegating(np.zeros((1,) * 64, dtype=np.uint8)), id="delegated"),
])
def test_view_of_the_most_dimensions_reaches_memoryview(make):
    # memoryview takes as many dimensions as a view may have; a bridge that stopped one short would refuse
    # arrays numpy makes every day in code that reshapes to the limit
    with memoryview(make()) as m:
        assert m.ndim == 64 and m.shape == (1,) * 64 and len(m.tobytes()) == 1


WRITABLE_REQUESTS = ["PyBUF_WRITABLE", "PyBUF_CONTIG", "PyBUF_STRIDED", "PyBUF_RECORDS", "PyBUF_FULL"]


@pytest.mark.parametrize("name", WRITABLE_REQUESTS)
def test_read_only_view_is_refused_to_each_writable_request_as_its_peers_refuse_it(struct, name):
    # Consumers that write (Cython's typed memoryviews ask PyBUF_RECORDS or PyBUF_FULL, not the bare flag) must
    # never get memory the exporter marked read-only; what bytes and a read-only numpy array refuse, we refuse.
    flags = getattr(pv, name)
    for peer in (bytes(bytearray(b"peer")), np.frombuffer(b"peer", dtype=np.uint8), memoryview(b"peer")):
        assert failure(c_get_buffer, peer, struct.address, flags)[0] in (BufferError, ValueError), peer
        assert c_get_buffer(peer, struct.address, flags & ~pv.PyBUF_WRITABLE) == 0, peer
        c_release(struct.address)
    exporter = Counting(readonly=True)
    assert failure(c_get_buffer, exporter, struct.address, flags) == (
        BufferError, "_get_buffer method left an invalid view: readonly is set for a writable request")
    assert exporter.exports == 0 and struct.raw.obj is None
    assert c_get_buffer(exporter, struct.address, flags & ~pv.PyBUF_WRITABLE) == 0
    assert struct.raw.readonly == 1
    c_release(struct.address)
    assert exporter.exports == 0


@pytest.mark.parametrize("consumer", [
    lambda x: memoryview(x).tolist(), bytes, lambda x: io.BytesIO(b"overwrite").readinto(x), np.asarray,
])
@pytest.mark.parametrize("fields", [{}, SOUND | dict(itemsize=0), SOUND | dict(ndim=2), SOUND | dict(len=-5)])
def test_careless_views_never_reach_the_consumers(consumer, fields):
    exporter = Careless(**fields)
    try:
        result = consumer(exporter)
    except (BufferError, TypeError):  # readinto turns the refusal into its own TypeError
        return
    assert isinstance(result, np.ndarray) and result.dtype == object  # numpy wraps what it cannot view


def test_delegated_read_only_export_is_refused_to_a_writing_consumer(struct):
    frozen = bytes(bytearray(b"frozen"))

    released = []

    class Simple(BufferMixin):
        def _get_buffer(self, view, flags):
            view.get_buffer(frozen)  # whatever the consumer asked for

        def _release_buffer(self, view):
            released.append(view)  # never: the view was the other exporter's

    assert failure(c_get_buffer, Simple(), struct.address, pv.PyBUF_WRITABLE) == (
        BufferError, "_get_buffer method left an invalid view: readonly is set for a writable request")
    assert failure(io.BytesIO(b"XXXXXX").readinto, Simple())[0] is TypeError
    assert frozen == b"frozen" and struct.raw.obj is None and released == []


# ---------------------------------------------------------------------------------------------------------------
# allocation failures


class NoMemory:
    """Makes allocations fail through _testcapi: fail(start, stop) fails numbers start+1..stop from now on,
    stop 0 meaning all; stop() ends it."""

    def __init__(self, testcapi):
        self.fail = testcapi.set_nomemory
        self.stop = testcapi.remove_mem_hooks


@pytest.fixture
def nomemory():
    testcapi = pytest.importorskip("_testcapi")
    yield NoMemory(testcapi)
    testcapi.remove_mem_hooks()


class Lean(BufferMixin):
    """A field-by-field exporter whose methods make no closures: on 3.11 a frame whose cell cannot be allocated
    leaks its arguments, which would blur what these tests look at."""

    def __init__(self):
        self.data = ctypes.create_string_buffer(b"lean", 4)
        self.releases = []

    def _get_buffer(self, view, flags):
        view.obj = self
        view.buf = ctypes.addressof(self.data)
        view.len = 4
        view.readonly = True
        view.itemsize = 1
        view.ndim = 1

    def _release_buffer(self, view):
        self.releases.append(view.len)


@pytest.mark.parametrize("make", [Lean, lambda: Delegating(bytearray(b"delegated"))])
@pytest.mark.parametrize("consumer", [memoryview, filled_from])
def test_every_allocation_failure_of_a_request_and_release_is_clean(nomemory, make, consumer):
    # fail the first, the second, ... allocation until one round runs through whole
    exporter = make()
    source = getattr(exporter, "source", None)
    releases = getattr(exporter, "releases", None)
    base = refcount(exporter)
    outcomes = []
    for k in range(5000):
        gc.collect()
        released = len(releases or ())
        nomemory.fail(k, k + 1)
        try:
            view = consumer(exporter)
            del view
            outcome = "done"
        except MemoryError:
            outcome = "MemoryError"
        finally:
            nomemory.stop()
        if outcome == "done" and releases is not None and len(releases) == released:
            outcome = "release method skipped"
        outcomes.append(outcome)
        after = refcount(exporter)
        assert after == base, k
        assert source is None or not locked(source)
        if outcome == "done":
            break
    assert outcomes[-1] == "done" and "MemoryError" in outcomes
    # the release's wrapper is made with the grant: no release is skipped for lack of memory
    assert "release method skipped" not in outcomes


@pytest.mark.parametrize("consumer", [memoryview, filled_from])
def test_release_completes_when_nothing_can_be_allocated(nomemory, consumer):
    # the method cannot run without memory for its frame; the release still ends whole
    exporter = Lean()
    base = refcount(exporter)
    view = consumer(exporter)
    nomemory.fail(0, 0)
    del view
    nomemory.stop()
    assert exporter.releases in ([], [4])
    after = refcount(exporter)
    assert after == base


# ---------------------------------------------------------------------------------------------------------------
# obj: the exporter that filled a view by hand, and the release that goes back to it


class Counting(BufferMixin):
    """Counts its exports: one up for each _get_buffer that returns, one down for each _release_buffer. Fills
    eight bytes by hand with the fields given (obj the instance unless given; None leaves it unset)."""

    def __init__(self, **fields):
        self.data = ctypes.create_string_buffer(b"exported", 8)
        self.format_text = ctypes.create_string_buffer(b"B")
        self.fields = dict(obj=self, buf=ctypes.addressof(self.data), len=8, readonly=True, itemsize=1,
                           format=ctypes.addressof(self.format_text), ndim=1) | fields
        self.exports = 0
        self.released = []  # the obj of each view given back, as _release_buffer reads it, by id

    def _get_buffer(self, view, flags):
        for name, value in self.fields.items():
            if value is not None:
                setattr(view, name, value)
        self.exports += 1

    def _release_buffer(self, view):
        self.exports -= 1
        self.released.append(id(view.obj))


def _victim_bytearray():
    return bytearray(b"victim data " * 4)


def _victim_array():
    return array.array("i", range(12))


VICTIMS = {"bytearray": _victim_bytearray, "array.array": _victim_array, "BufferMixin": Counting}
HAND_CONSUMERS = {
    "memoryview": lambda x, struct: memoryview(x).tobytes(),
    "bytes": lambda x, struct: bytes(x),
    "Py_buffer": lambda x, struct: filled_from(x, pv.PyBUF_FULL_RO),
    "struct": lambda x, struct: c_get_buffer(x, struct.address, pv.PyBUF_RECORDS_RO),
}


@pytest.mark.parametrize("victim", VICTIMS)
@pytest.mark.parametrize("consumer", HAND_CONSUMERS)
def test_obj_set_to_an_object_that_never_granted_the_view_is_refused(struct, victim, consumer):
    target = VICTIMS[victim]()
    exporter = Counting(obj=target)
    base = refcount(target), refcount(exporter)
    assert failure(HAND_CONSUMERS[consumer], exporter, struct) == (
        BufferError, "_get_buffer method left an invalid view: obj is not the exporter")
    after = refcount(target), refcount(exporter)
    assert after == base and struct.raw.obj is None
    # the grant was the exporter's: it is given back to it, and to nothing else
    assert exporter.exports == 0 and exporter.released == [id(target)]
    if victim == "BufferMixin":
        assert target.exports == 0 and target.released == []
    else:
        with memoryview(target) as m:
            assert locked(target)  # its export count was never taken below the real exports
            assert m.tobytes() == bytes(target)
        assert not locked(target)


def test_obj_of_another_exporter_never_reaches_its_release_from_a_consumer():
    victim = _victim_bytearray()

    class Careless(BufferMixin):
        def __init__(self):
            self.data = ctypes.create_string_buffer(b"exported", 8)

        def _get_buffer(self, view, flags):
            view.obj = victim
            view.buf = ctypes.addressof(self.data)
            view.len = 8
            view.readonly = True
            view.itemsize = 1
            view.ndim = 1

    assert failure(memoryview, Careless())[0] is BufferError
    m2 = memoryview(victim)
    with pytest.raises(BufferError):
        victim.extend(b"z" * 100000)
    assert m2.tobytes() == b"victim data " * 4
    m2.release()


@pytest.mark.parametrize("consumer", ["memoryview", "numpy", "struct"])
def test_obj_left_none_is_the_exporter(struct, consumer):
    exporter = Counting(obj=None)
    base = refcount(exporter)
    if consumer == "memoryview":
        with memoryview(exporter) as m:
            assert exporter_of(m.obj) is exporter and m.tobytes() == b"exported"
            held = refcount(exporter)
    elif consumer == "numpy":
        arr = np.asarray(exporter)
        assert arr.tobytes() == b"exported"
        held = refcount(exporter)
        del arr
    else:
        assert c_get_buffer(exporter, struct.address, pv.PyBUF_SIMPLE) == 0
        assert exporter_of(obj_at(struct.raw.obj)) is exporter
        held = refcount(exporter)
        c_release(struct.address)
    assert held > base  # the consumer's reference, given by the bridge
    assert exporter.exports == 0 and exporter.released == [id(exporter)]
    after = refcount(exporter)
    assert after == base


def test_obj_left_none_keeps_the_exporter_alive_for_the_consumer():
    released = []

    class Forgetful(BufferMixin):
        def __init__(self):
            self.data = ctypes.create_string_buffer(b"forgetful", 9)

        def _get_buffer(self, view, flags):
            view.buf = ctypes.addressof(self.data)
            view.len = 9
            view.readonly = True
            view.itemsize = 1
            view.ndim = 1

        def _release_buffer(self, view):
            released.append(view.obj is self)

    m = memoryview(Forgetful())  # the exporter's only owner is the view
    gc.collect()
    assert m.tobytes() == b"forgetful"
    m.release()
    assert released == [True]


WIDE_FORMAT = ctypes.create_string_buffer(b"q")  # eight-byte items over Counting's one-byte ones

# Views that a documented check refuses for the request given, as the method left them.
REFUSED = [
    (dict(readonly=True), pv.PyBUF_WRITABLE, "readonly"),
    (dict(len=-5), pv.PyBUF_SIMPLE, "len"),
    (dict(buf=0), pv.PyBUF_SIMPLE, "buf"),
    (dict(buf=0, len=0, ndim=0), pv.PyBUF_SIMPLE, "buf"),  # one item at NULL, whatever len says
    (dict(ndim=70), pv.PyBUF_ND, "ndim"),
    (dict(ndim=2), pv.PyBUF_ND, "shape"),
    (dict(ndim=0), pv.PyBUF_ND, "len"),
    (dict(itemsize=0, format=None), pv.PyBUF_ND, "itemsize"),
    (dict(itemsize=-1, ndim=0, len=0), pv.PyBUF_ND, "itemsize"),
    (dict(format=ctypes.addressof(WIDE_FORMAT)), pv.PyBUF_SIMPLE, "format"),
    (dict(itemsize=0, format=None), pv.PyBUF_SIMPLE, "itemsize"),
    (dict(suboffsets=1), pv.PyBUF_STRIDES, "suboffsets"),
    (dict(obj=None, readonly=True), pv.PyBUF_WRITABLE, "readonly"),
]


@pytest.mark.parametrize("fields, flags, field", REFUSED)
@pytest.mark.parametrize("consumer", ["Py_buffer", "struct"])
def test_refused_view_is_given_back_to_the_exporter_once(struct, fields, flags, field, consumer):
    exporter = Counting(**fields)
    base = refcount(exporter)
    call = filled_from if consumer == "Py_buffer" else lambda x, f: c_get_buffer(x, struct.address, f)
    kind, message = failure(call, exporter, flags)
    assert kind is BufferError
    assert message.startswith("_get_buffer method left an invalid view: " + field + " ")
    assert exporter.exports == 0 and exporter.released == [id(exporter)]
    after = refcount(exporter)
    assert after == base and struct.raw.obj is None


@pytest.mark.parametrize("fields", [dict(readonly=True), dict(obj=None, readonly=True)])
def test_read_only_view_refused_to_readinto_is_given_back(fields):
    exporter = Counting(**fields)
    assert failure(io.BytesIO(b"new").readinto, exporter)[0] is TypeError
    assert exporter.exports == 0 and exporter.released == [id(exporter)]


def test_release_that_refills_the_refused_struct_is_given_back_too(struct):
    source = bytearray(b"refilled")

    class Refilling(Counting):
        def _release_buffer(self, view):
            super()._release_buffer(view)
            # Attaching a wrapper by address resets the struct, obj and all: the reference it held to this
            # exporter is the caller's to give up.
            Py_buffer(struct.address, filled=False, preserve=True).get_buffer(source)
            ctypes.pythonapi.Py_DecRef(ctypes.py_object(self))

    exporter = Refilling(readonly=True)
    base = refcount(exporter)
    assert failure(c_get_buffer, exporter, struct.address, pv.PyBUF_WRITABLE)[0] is BufferError
    assert exporter.exports == 0 and not locked(source) and struct.raw.obj is None
    after = refcount(exporter)
    assert after == base


# ---------------------------------------------------------------------------------------------------------------
# the consumer's struct filled and emptied through other wrappers inside a request: the bridge goes by what the
# struct holds, whichever wrapper did it


class Mortal(Counting):
    """Counting, obj left for the bridge to set (so that no cycle keeps it alive), whose __del__ runs the code
    given: the last reference to it is the consumer's struct, so that code runs inside PyBuffer_Release, after
    the struct's obj was cleared."""

    def __init__(self, on_del):
        super().__init__(obj=None)
        self.on_del = on_del

    def __del__(self):
        self.on_del()


def test_fill_by_hand_after_a_release_inside_the_request_is_held_to_its_obj(struct):
    source, victim = bytearray(b"source"), bytearray(b"victim")
    data = ctypes.create_string_buffer(b"by hand", 7)

    class Refilled(Counting):
        def _get_buffer(self, view, flags):
            other = Py_buffer(struct.address)
            other.get_buffer(source)
            other.release_buffer()  # the struct is empty again, and free to be filled by hand
            del other
            view.obj = victim  # an object that granted nothing
            view.buf = ctypes.addressof(data)
            view.len = 7
            view.readonly = True
            view.itemsize = 1
            view.ndim = 1
            self.exports += 1

    exporter = Refilled()
    with memoryview(victim) as m:
        assert failure(c_get_buffer, exporter, struct.address, pv.PyBUF_SIMPLE) == (
            BufferError, "_get_buffer method left an invalid view: obj is not the exporter")
        assert locked(victim) and m.tobytes() == b"victim"  # its one real export still counted
    assert not locked(victim) and not locked(source)
    assert exporter.exports == 0 and struct.raw.obj is None


def test_get_buffer_refuses_a_struct_another_wrapper_filled_inside_the_request(struct):
    first, second = bytearray(b"first"), bytearray(b"second")
    refusals = []

    class Twice(BufferMixin):
        def _get_buffer(self, view, flags):
            Py_buffer(struct.address, preserve=True).get_buffer(first, flags)
            try:
                view.get_buffer(second, flags)
            except ValueError as exc:
                refusals.append(str(exc))

    assert c_get_buffer(Twice(), struct.address, pv.PyBUF_SIMPLE) == 0
    assert refusals == ["The Py_buffer struct is already filled in"]
    assert struct.raw.obj == id(first) and ctypes.string_at(struct.raw.buf, struct.raw.len) == b"first"
    assert locked(first) and not locked(second)
    c_release(struct.address)
    assert not locked(first)  # released once, by the consumer


def test_struct_refilled_while_its_wrapper_lets_go_holds_the_new_export(struct):
    refill = bytearray(b"refill")

    class Handing(BufferMixin):
        def _get_buffer(self, view, flags):
            w = Py_buffer(struct.address)
            # the Mortal's last reference is the struct's obj: letting go of w releases it, then its __del__
            # fills the struct again from another exporter
            w.get_buffer(Mortal(lambda: Py_buffer(struct.address, preserve=True).get_buffer(refill)))
            del w

    assert c_get_buffer(Handing(), struct.address, pv.PyBUF_SIMPLE) == 0
    assert struct.raw.obj == id(refill) and ctypes.string_at(struct.raw.buf, struct.raw.len) == b"refill"
    assert locked(refill)
    c_release(struct.address)
    assert not locked(refill)


def test_refusal_drops_an_obj_set_by_hand_during_its_release_without_releasing_it(struct):
    victim = bytearray(b"victim")
    base = refcount(victim)
    ran = []

    def set_obj():
        # runs inside the refusal's PyBuffer_Release, once the struct's obj was cleared
        Py_buffer(struct.address, preserve=True).obj = victim
        ran.append(True)

    class Refused(BufferMixin):
        def _get_buffer(self, view, flags):
            view.get_buffer(Mortal(set_obj), flags)
            raise KeyError("refused")

    with memoryview(victim) as m:
        assert failure(c_get_buffer, Refused(), struct.address, pv.PyBUF_SIMPLE) == (KeyError, "'refused'")
        assert locked(victim) and m.tobytes() == b"victim"  # no release it never granted
    assert ran == [True] and not locked(victim) and struct.raw.obj is None
    after = refcount(victim)
    assert after == base


def test_requests_of_two_threads_may_end_in_either_order():
    """Two requests under way at once in two threads, the one started first ending first or last: each must still
    see the fills made on its own struct."""
    for first_ends_first in (True, False):
        sources = {name: bytearray(name.encode() * 3) for name in ("a", "b")}
        entered = {name: threading.Event() for name in sources}
        go = {name: threading.Event() for name in sources}
        results = {}

        class Waiting(BufferMixin):
            def __init__(self, name):
                self.name = name

            def _get_buffer(self, view, flags):
                entered[self.name].set()
                assert go[self.name].wait(10)  # the interpreter lock is free meanwhile
                view.get_buffer(sources[self.name], flags)

        def consume(name):
            try:
                with memoryview(Waiting(name)) as m:
                    results[name] = (m.tobytes(), m.obj is sources[name], locked(sources[name]))
            except Exception as exc:  # reported by the main thread
                results[name] = exc

        threads = {name: threading.Thread(target=consume, args=(name,)) for name in sources}
        threads["a"].start()
        assert entered["a"].wait(10)
        threads["b"].start()
        assert entered["b"].wait(10)  # b's request is linked in front of a's
        for name in ("a", "b") if first_ends_first else ("b", "a"):
            go[name].set()
            threads[name].join(10)
            assert not threads[name].is_alive()
        for name, source in sources.items():
            assert results[name] == (bytes(source), True, True), (first_ends_first, name)
            assert not locked(source)


# ---------------------------------------------------------------------------------------------------------------
# the checks, held to the requests whose consumers rely on them


class Whole(BufferMixin):
    """numpy's view of 64 bytes for a request without PyBUF_ND: ndim 0, no shape, len the whole buffer; or, with
    minimal, only obj, buf, len and itemsize set."""

    def __init__(self, minimal=False):
        self.data = ctypes.create_string_buffer(bytes(range(64)), 64)
        self.format_text = ctypes.create_string_buffer(b"d")
        self.minimal = minimal
        self.released = 0

    def _get_buffer(self, view, flags):
        view.obj = self
        view.buf = ctypes.addressof(self.data)
        view.len = 64
        view.itemsize = 1 if self.minimal else 8
        if not self.minimal:
            view.readonly = False
            if flags & pv.PyBUF_FORMAT:
                view.format = ctypes.addressof(self.format_text)

    def _release_buffer(self, view):
        self.released += 1


@pytest.mark.parametrize("minimal", [False, True], ids=["numpy-like", "minimal"])
@pytest.mark.parametrize("consumer, expected", [
    pytest.param(lambda x: hashlib.sha256(x).digest(), hashlib.sha256(bytes(range(64))).digest(), id="hashlib"),
    pytest.param(zlib.crc32, zlib.crc32(bytes(range(64))), id="zlib"),
    pytest.param(lambda x: b"".join([x]), bytes(range(64)), id="bytes.join"),
    pytest.param(lambda x: len(bytearray().__iadd__(x)), 64, id="bytearray +="),
    pytest.param(lambda x: filled_from(x, pv.PyBUF_FORMAT).len, 64, id="PyBUF_FORMAT"),
    pytest.param(lambda x: filled_from(x, pv.PyBUF_SIMPLE | pv.PyBUF_WRITABLE).ndim, 0, id="PyBUF_WRITABLE"),
    pytest.param(lambda x: (lambda m: (m.tolist(), m.tobytes()))(x.__buffer__(pv.PyBUF_SIMPLE)),
                 (0, bytes(range(64))), id="__buffer__",
                 marks=pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ is 3.12's")),
])
def test_view_without_shape_serves_consumers_that_ask_for_none(minimal, consumer, expected):
    exporter = Whole(minimal)
    try:
        got = consumer(exporter)
    except BufferError:
        if minimal:  # read-only: refused to the writable request, given back
            assert exporter.released == 1
            return
        raise
    assert got == expected
    gc.collect()
    assert exporter.released == 1


class Formatted(BufferMixin):
    """Two items of itemsize bytes, one-dimensional, with the format given."""

    def __init__(self, text, itemsize):
        self.data = ctypes.create_string_buffer(16)
        self.text = ctypes.create_string_buffer(text)
        self.extent = (ctypes.c_ssize_t * 1)(2)
        self.itemsize = itemsize

    def _get_buffer(self, view, flags):
        view.obj = self
        view.buf = ctypes.addressof(self.data)
        view.len = 2 * self.itemsize
        view.readonly = False
        view.itemsize = self.itemsize
        view.format = ctypes.addressof(self.text)
        view.ndim = 1
        view.shape = ctypes.addressof(self.extent)


# memoryview unpacks each item by the format at the item's start, whatever was requested (3.12's __buffer__ reads
# a SIMPLE grant so): a narrower format stays inside the item (ctypes' unions: B over 8 bytes), a wider one reads
# past the last.
@pytest.mark.parametrize("text, itemsize, flags, granted", [
    (b"d", 1, pv.PyBUF_FULL, False),
    (b"d", 1, pv.PyBUF_FORMAT, False),
    (b"d", 1, pv.PyBUF_STRIDED, False),
    (b"d", 1, pv.PyBUF_SIMPLE, False),
    (b"d", 8, pv.PyBUF_FULL, True),
    (b"<d", 1, pv.PyBUF_FULL, False),
    (b"@i", 8, pv.PyBUF_FULL, True),
    (b"B", 8, pv.PyBUF_FULL, True),
    (b"B", 8, pv.PyBUF_SIMPLE, True),
    (b"i", 4, pv.PyBUF_FULL, True),
    (b"l", 4, pv.PyBUF_FULL, ctypes.sizeof(ctypes.c_long) == 4),
    (b"<l", 8, pv.PyBUF_FULL, True),  # standard size 4, as C exporters spell a native long
    (b"<l", 4, pv.PyBUF_FULL, True),
    (b"<l", 2, pv.PyBUF_FULL, False),
    (b"<q", 8, pv.PyBUF_FULL, True),
    (b"<l", 4, pv.PyBUF_FORMAT, True),  # a little-endian standard long: 4 bytes, what memoryview unpacks
    (b"ii", 8, pv.PyBUF_FULL, True),  # two codes: an item of 8 bytes
    (b">h", 1, pv.PyBUF_FULL, False),
    (b"?", 2, pv.PyBUF_FULL, True),
    (b"e", 2, pv.PyBUF_FULL, True),
    (b"Zd", 1, pv.PyBUF_FULL, True),  # not one struct code: memoryview does not unpack it
    (b"T{d}", 1, pv.PyBUF_FULL, True),
    (b"2d", 1, pv.PyBUF_FULL, True),
    (b"w", 4, pv.PyBUF_FULL, True),
])
def test_format_names_items_no_wider_than_itemsize_for_every_request(struct, text, itemsize, flags, granted):
    exporter = Formatted(text, itemsize)
    if granted:
        assert c_get_buffer(exporter, struct.address, flags) == 0
        c_release(struct.address)
    else:
        assert failure(c_get_buffer, exporter, struct.address, flags) == (
            BufferError, "_get_buffer method left an invalid view: format names items wider than itemsize")


def test_format_wider_than_itemsize_never_reaches_memoryview():
    data = (ctypes.c_char * 64)()
    text = ctypes.create_string_buffer(b"d")
    extent = (ctypes.c_ssize_t * 1)(64)

    class Narrow(BufferMixin):
        def _get_buffer(self, view, flags):
            view.obj = self
            view.buf = ctypes.addressof(data)
            view.len = 64
            view.readonly = False
            view.itemsize = 1
            view.format = ctypes.addressof(text)
            view.ndim = 1
            view.shape = ctypes.addressof(extent)

    assert failure(memoryview, Narrow())[0] is BufferError
    assert failure(hashlib.sha256, Narrow())[0] is BufferError
    if sys.version_info >= (3, 12):
        # granted, m[63] = 1.5 would write eight bytes at the last of 64
        assert failure(Narrow().__buffer__, pv.PyBUF_SIMPLE | pv.PyBUF_WRITABLE)[0] is BufferError


# What CPython's memoryview reads of any grant, whatever was requested: on 3.12 and later x.__buffer__(flags)
# wraps the grant in one, and a Python __release_buffer__ makes every consumer's release do so. Each view below
# was once granted to a SIMPLE request and crashed there (a division by itemsize 0, a NULL shape read, an item
# unpacked past the buffer).
LOOSE = [
    pytest.param(dict(ndim=1), "itemsize", id="ndim 1, itemsize 0, no shape"),
    pytest.param(dict(ndim=2, itemsize=1), "shape", id="ndim 2, no shape"),
    pytest.param(dict(ndim=1, itemsize=1, shape="extent", len=4), "len", id="shape counting 8 of len 4"),
    pytest.param(dict(ndim=0, itemsize=1, buf=None, len=1), "buf", id="ndim 0, one item at NULL"),
    pytest.param(dict(ndim=1, itemsize=1, format="double"), "format", id="format d over 1-byte items"),
    pytest.param(dict(ndim=1, itemsize=0, shape="extent", len=0, buf=None), "buf", id="0-byte items at NULL"),
]


class Loose(BufferMixin):
    """Eight bytes, with the fields given (names of its buffers for addresses), the rest as the bridge left them."""

    def __init__(self, **fields):
        self.data = ctypes.create_string_buffer(64)
        self.extent = (ctypes.c_ssize_t * 1)(8)
        self.double = ctypes.create_string_buffer(b"d")
        self.fields = dict(buf="data", len=8, readonly=False) | fields
        self.exports = 0

    def _get_buffer(self, view, flags):
        for name, value in self.fields.items():
            setattr(view, name, ctypes.addressof(getattr(self, value)) if isinstance(value, str) else value)
        self.exports += 1

    def _release_buffer(self, view):
        self.exports -= 1


class LooseWithRelease(Loose):
    def __release_buffer__(self, view):
        pass


CONSUMERS_OF_SIMPLE = {
    "hashlib": hashlib.sha256,
    "zlib": zlib.crc32,
    "BytesIO.write": lambda x: io.BytesIO().write(x),
    "__buffer__": lambda x: x.__buffer__(pv.PyBUF_SIMPLE),
    "__buffer__ writable": lambda x: x.__buffer__(pv.PyBUF_SIMPLE | pv.PyBUF_WRITABLE),
}


@pytest.mark.parametrize("fields, field", LOOSE)
@pytest.mark.parametrize("cls", [Loose, LooseWithRelease])
@pytest.mark.parametrize("consumer", CONSUMERS_OF_SIMPLE)
def test_view_memoryview_cannot_read_whole_is_refused_to_every_request(fields, field, cls, consumer):
    if consumer.startswith("__buffer__") and sys.version_info < (3, 12):
        pytest.skip("__buffer__ is 3.12's")
    exporter = cls(**fields)
    kind, message = failure(CONSUMERS_OF_SIMPLE[consumer], exporter)
    assert kind is BufferError
    assert message.startswith("_get_buffer method left an invalid view: " + field + " ")
    assert exporter.exports == 0


@pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ and __release_buffer__ are 3.12's")
@pytest.mark.parametrize("cls", [Loose, LooseWithRelease])
def test_view_narrower_format_is_read_and_written_whole(cls):
    exporter = cls(itemsize=8, ndim=1, len=64, shape=None)
    exporter.fields["len"] = 64
    ulong = ctypes.create_string_buffer(b"B")
    exporter.ulong = ulong
    exporter.fields["format"] = "ulong"
    m = exporter.__buffer__(pv.PyBUF_SIMPLE | pv.PyBUF_WRITABLE)
    assert (m.format, m.itemsize, m.shape, m.nbytes) == ("B", 8, (8,), 64)
    m[7] = 200
    assert m.tolist() == [0] * 7 + [200] and m.tobytes()[56] == 200
    m.release()
    assert hashlib.sha256(exporter).digest() == hashlib.sha256(bytes(56) + b"\xc8" + bytes(7)).digest()
    assert exporter.exports == 0


# ctypes' unions are unsigned bytes over the widest member; _pack_ structures on 3.11 are B over their packed size.
class Union(ctypes.Union):
    _fields_ = [("d", ctypes.c_double), ("c", ctypes.c_char)]


class Packed(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("c", ctypes.c_char), ("i", ctypes.c_int32)]


class Handing(BufferMixin):
    def __init__(self, real):
        self.real = real

    def _get_buffer(self, view, flags):
        view.get_buffer(self.real, flags)


@pytest.mark.filterwarnings("ignore:A builtin ctypes object gave a PEP3118 format string:RuntimeWarning")
@pytest.mark.parametrize("make", [lambda: (Union * 4)(), Union, lambda: (Packed * 2)(), Packed])
def test_ctypes_unions_and_packed_structures_are_granted_as_ctypes_grants_them(make):
    real = make()
    with memoryview(real) as expected:
        want = (expected.format, expected.itemsize, expected.shape, expected.tobytes())
    with memoryview(Handing(real)) as m:
        assert (m.format, m.itemsize, m.shape, m.tobytes()) == want
    assert bytes(Handing(real)) == want[3]


class Swapped(BufferMixin, bytearray):
    def _get_buffer(self, view, flags):
        self.data = ctypes.create_string_buffer(b"granted by hand", 15)
        view.buf = ctypes.addressof(self.data)
        view.len = 15
        view.itemsize = 1
        view.ndim = 1

    def _release_buffer(self, view):
        self.released.append(view.obj is self)


class PlainBytearray(bytearray):
    pass


class OtherMixin(BufferMixin, bytearray):
    def _release_buffer(self, view):
        self.released.append("other")


@pytest.mark.parametrize("to, expected", [
    (PlainBytearray, [True]),  # the class that granted the view releases it
    (OtherMixin, ["other"]),  # still a BufferMixin: its own method, looked up as any attribute is
])
@pytest.mark.parametrize("consumer", ["memoryview", "numpy"])
def test_release_reaches_the_grant_whatever_the_exporters_class_becomes(to, expected, consumer):
    exporter = Swapped(b"abc")
    exporter.released = []
    m = memoryview(exporter) if consumer == "memoryview" else np.asarray(exporter)
    exporter.__class__ = to
    del m
    gc.collect()
    assert exporter.released == expected
    # bytearray's count of its own exports was never touched: a resize is allowed and reads back whole
    exporter.extend(b"B" * 100000)
    assert exporter[:] == b"abc" + b"B" * 100000


def test_grant_behind_a_view_cannot_change_class_or_be_made():
    exporter = Swapped(b"abc")
    exporter.released = []
    m = memoryview(exporter)
    with pytest.raises(TypeError):
        m.obj.__class__ = PlainBytearray
    with pytest.raises(TypeError):
        type(m.obj)()
    m.release()
    assert exporter.released == [True]


@pytest.mark.parametrize("error", [RuntimeError, KeyboardInterrupt])
@pytest.mark.parametrize("consumer", [memoryview, filled_from, hashlib.sha256])
def test_exception_in_release_method_reaches_the_unraisable_hook(unraisable, error, consumer):
    class Failing(Counting):
        def _release_buffer(self, view):
            super()._release_buffer(view)
            raise error("release refused")

    exporter = Failing()
    got = consumer(exporter)
    if isinstance(got, memoryview):
        got.release()
    elif isinstance(got, Py_buffer):
        got.release_buffer()
    assert exporter.exports == 0 and exporter.released == [id(exporter)]
    assert unraisable == [(error, exporter)]


def test_requests_of_two_threads_never_share_a_wrapper():
    # The bridges keep one idle wrapper between calls; with a thread switch inside every method, each request and
    # release still works on its own consumer's struct.
    class Yielding(Counting):
        def _get_buffer(self, view, flags):
            time.sleep(0)
            super()._get_buffer(view, flags)
            time.sleep(0)
            view.buf = ctypes.addressof(self.data)

        def _release_buffer(self, view):
            time.sleep(0)
            assert ctypes.string_at(view.buf, view.len) == self.data.raw
            super()._release_buffer(view)

    def run(exporter, results):
        for _ in range(300):
            with memoryview(exporter) as m:
                results.append(m.tobytes())
            results.append(bytes(Delegating(exporter)))

    exporters = [Yielding(), Yielding()]
    for x, text in zip(exporters, (b"thread 1", b"thread 2")):
        x.data = ctypes.create_string_buffer(text, 8)
    results = [[], []]
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=run, args=pair) for pair in zip(exporters, results)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert results == [[b"thread 1"] * 600, [b"thread 2"] * 600]
    assert [x.exports for x in exporters] == [0, 0]
    assert [x.released for x in exporters] == [[id(x)] * 600 for x in exporters]


@pytest.mark.parametrize("flags", [pv.PyBUF_FULL_RO, pv.PyBUF_INDIRECT, 0x400 | pv.PyBUF_ND])
def test_request_flags_reach_the_method_with_no_reference_left_behind(struct, flags):
    # The ints of every flag combination above the interpreter's small ones are made once and kept (memoryview's
    # 284 among them); others are made per request. Either way each request leaves the int as it found it.
    counts = []

    class Flagged(Counting):
        def _get_buffer(self, view, flags):
            counts.append(sys.getrefcount(flags))
            super()._get_buffer(view, flags)

    exporter = Flagged(readonly=False)
    for _ in range(5):
        assert c_get_buffer(exporter, struct.address, flags) == 0
        c_release(struct.address)
    assert len(set(counts[1:])) == 1



def test_class_changed_inside_get_buffer_is_released_by_the_class_that_ran_it():
    class Turning(Swapped):
        def _get_buffer(self, view, flags):
            super()._get_buffer(view, flags)
            self.__class__ = PlainBytearray

    exporter = Turning(b"abc")
    exporter.released = []
    with memoryview(exporter) as m:
        assert m.tobytes() == b"granted by hand"
    assert type(exporter) is PlainBytearray and exporter.released == [True]


DAEMON_AT_EXIT = """
import ctypes, sys, threading, time
from gorlix.plexaview import BufferMixin
data = ctypes.create_string_buffer(b"daemon", 6)

class ByHand(BufferMixin):
    def _get_buffer(self, view, flags):
        view.buf = ctypes.addressof(data)
        view.len = 6
        view.itemsize = 1
        view.ndim = 1

class Handing(BufferMixin):
    def _get_buffer(self, view, flags):
        view.get_buffer(b"handed", flags)

def run():
    x, y = ByHand(), Handing()
    while True:
        with memoryview(x) as m:
            m.tobytes()
        bytes(y)

sys.setswitchinterval(1e-6)
for _ in range(2):
    threading.Thread(target=run, daemon=True).start()
time.sleep(float(sys.argv[1]))
print("exit")
"""


@pytest.mark.in_child_processes
@pytest.mark.parametrize("delay", [0.0, 0.01, 0.05])
def test_daemon_threads_inside_requests_at_interpreter_exit(delay):
    # What the bridges keep between calls is let go of at exit while these threads are inside requests and
    # releases; they go on without it until the interpreter stops them.
    # The interpreter never frees what its daemon threads hold when it stops them: under the sanitizers the child
    # checks memory errors, not leaks.
    env = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))
    done = subprocess.run([sys.executable, "-c", DAEMON_AT_EXIT, str(delay)], capture_output=True, text=True,
                          timeout=120, env=env)
    assert (done.returncode, done.stdout, done.stderr) == (0, "exit\n", "")
