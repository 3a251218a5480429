"""Re-entrancy sweep of gorlix.plexaview: every point where it runs Python code, crossed with hostile actions.

A point is a place where a call of ours hands control to Python code (a setter's conversion, the two methods of
an exporter, an exporter's release reached through PyBuffer_Release, a finalizer set off by dropping obj, an
__index__ of the argument parser); an action is what that code does there to the state the call relies on. Each
cell runs one point with one action through real consumers (memoryview, bytes, numpy, io.BytesIO.readinto and
PyObject_GetBuffer through ctypes), then checks: no SystemError, every export released (bytearrays resizable,
exporters freed, never more releases than grants), each view an exporter filled by hand given back to that
exporter once, granted or refused, and to no other, reference counts back, immutable bytes unchanged, and no call
that keeps running the hostile code without end.
"""

import ctypes
import gc
import io
import itertools
import sys
import weakref

import numpy as np
import pytest

from views import RawView, c_get_buffer, c_release, locked
from gorlix import plexaview as pv
from gorlix.plexaview import BufferMixin, Py_buffer

RUNAWAY = 200  # firings of one cell's hostile code: a call that reaches this many never stops by itself

# Consumers' structs and structs given by address; never freed, since a stored wrapper may still point at one.
_structs = [ctypes.create_string_buffer(80) for _ in range(256)]
_turn = itertools.count()


def fresh_struct():
    mem = _structs[next(_turn) % len(_structs)]
    ctypes.memset(mem, 0, 80)
    return ctypes.addressof(mem)


class Hostile(Exception):
    pass


class Cell:
    """One run of a point with an action, and what it must leave as it found."""

    def __init__(self, point, action):
        self.point, self.action = point, action
        self.frozen = bytes(bytearray(b"frozen bytes"))  # made at run time: shared with nothing else
        self.resizable = bytearray(b"resizable")
        self.inner = Exporter(self, releases_hook=True)  # kept by the test: its count is checked
        self.holders = {}  # the references "drop" actions give up: the wrapper and the exporter of the run
        self.stored = []
        self.address = None  # the consumer's struct while a ctypes consumer's request is under way
        self.fired = 0
        self.busy = False
        self.errors = []  # types of every exception seen: raised to a consumer or unraisable
        self.fills = self.releases = 0
        self.balance = {}  # by exporter: _get_buffer calls that returned a view filled by hand, less releases
        self.refilled = False  # hostile code filled a struct with get_buffer: a grant filled by hand was replaced
        self.exporters = []  # weak references to every exporter made for the cell

    def hook(self, wrapper):
        """The hostile code, run at the point; not nested in itself, and not past RUNAWAY firings."""
        if self.busy or self.fired >= RUNAWAY:
            return
        self.fired += 1
        self.busy = True
        try:
            ACTIONS[self.action](self, wrapper)
        finally:
            self.busy = False

    def target(self, default=None):
        return self.holders.get("wrapper", default)

    def exporter(self, **options):
        x = Exporter(self, **options)
        self.exporters.append(weakref.ref(x))
        return x


class Exporter(BufferMixin):
    """Fills field by field over memory of its own and counts its grants and releases in the cell. What its
    methods do besides depends on the cell's point."""

    def __init__(self, cell, releases_hook=False, fill=None):
        self.cell = cell
        self.key = next(_turn)
        self.releases_hook = releases_hook
        self.fill = fill or self.fill_fields
        self.data = ctypes.create_string_buffer(b"exported", 8)
        self.format = ctypes.create_string_buffer(b"B")

    def fill_fields(self, view, flags=0, readonly=False):
        self.cell.fills += 1  # first: a release may come while the fields are being set
        view.obj = self
        view.buf = ctypes.addressof(self.data)
        view.len = 8
        if readonly is not None:
            view.readonly = readonly
        view.itemsize = 1
        view.format = ctypes.addressof(self.format)
        view.ndim = 1
        self.cell.fills += 1
        self.by_hand = True

    def _get_buffer(self, view, flags):
        self.by_hand = False
        self.fill(view, flags)
        if self.by_hand:
            self.cell.balance[self.key] = self.cell.balance.get(self.key, 0) + 1

    def _release_buffer(self, view):
        self.cell.releases += 1
        self.cell.balance[self.key] = self.cell.balance.get(self.key, 0) - 1
        if self.releases_hook:
            self.cell.hook(self.cell.target(view))


class Mortal:
    """An obj whose finalizer runs the hostile code on the wrapper it was stored through."""

    def __init__(self, cell, wrapper=None):
        self.cell, self.wrapper = cell, wrapper

    def __del__(self):
        self.cell.hook(self.wrapper if self.wrapper is not None else self.cell.target())


class Truth:
    def __init__(self, cell, wrapper):
        self.cell, self.wrapper = cell, wrapper

    def __bool__(self):
        self.cell.hook(self.wrapper)
        return False


class Index:
    def __init__(self, cell, value):
        self.cell, self.value = cell, value

    def __index__(self):
        self.cell.hook(self.cell.target())
        return self.value


# ---------------------------------------------------------------------------------------------------------------
# actions: what the hostile code does to the wrapper it is given (None: the wrapper is out of its reach)


def _reinitialise(cell, wrapper):
    if wrapper is not None:
        wrapper.__init__()


def _release(cell, wrapper):
    if wrapper is not None:
        wrapper.release_buffer()


def _store(cell, wrapper):
    if wrapper is not None:
        cell.stored.append(wrapper)


def _drop_wrapper(cell, wrapper):
    cell.holders.pop("wrapper", None)


def _drop_exporter(cell, wrapper):
    cell.holders.pop("exporter", None)


def _collect_garbage(cell, wrapper):
    gc.collect()


def _raise(cell, wrapper):
    raise Hostile("hostile")


def _fill_elsewhere(cell, wrapper):
    # Through the struct's address, while it is empty: attaching a wrapper resets it and filling it overwrites
    # obj, which would lose what it held (the address is the caller's word, not ours to check).
    if cell.address is not None and not RawView.from_address(cell.address).obj:
        Py_buffer(cell.address, preserve=True).get_buffer(cell.resizable)
        cell.refilled = True


def _request_into(cell, wrapper, exporter):
    if wrapper is not None:
        wrapper.get_buffer(exporter)
        cell.refilled = True


def _request_bytes(cell, wrapper):
    _request_into(cell, wrapper, cell.frozen)


def _request_an_exporter(cell, wrapper):
    _request_into(cell, wrapper, cell.inner)


def _set(name, value):
    """Sets one field of the wrapper; value(cell) gives the value."""
    def set_field(cell, wrapper):
        if wrapper is not None:
            setattr(wrapper, name, value(cell))
    return set_field


_steps = (ctypes.c_ssize_t * 1)(2)  # a stride for a view that has no shape
_double = ctypes.create_string_buffer(b"d")  # a format of 8-byte items, for a view of 1-byte items

# One field each that breaks a check the README documents, for the exporter's one-dimensional byte view.
CHECKS = [
    ("readonly", lambda: True),
    ("len", lambda: -1),
    ("buf", lambda: None),
    ("ndim", lambda: 70),
    ("ndim", lambda: 2),  # no shape for two dimensions
    ("format", lambda: ctypes.addressof(_double)),
    ("strides", lambda: ctypes.addressof(_steps)),
    ("suboffsets", lambda: ctypes.addressof(_steps)),
]


def _break_a_check(cell, wrapper):
    # A different check at each firing (one a consumer, mostly), starting at a different one for each point: the
    # checks meet different consumers across the sweep in one cell per point, not eight.
    name, value = CHECKS[(cell.fired - 1 + 5 * list(POINTS).index(cell.point)) % len(CHECKS)]
    if wrapper is not None:
        setattr(wrapper, name, value())


ACTIONS = {
    "re-initialise": _reinitialise,
    "request bytes into it": _request_bytes,
    "request an exporter into it": _request_an_exporter,
    "release it": _release,
    "fill the consumer's struct elsewhere": _fill_elsewhere,
    "drop the wrapper": _drop_wrapper,
    "drop the exporter": _drop_exporter,
    "collect garbage": _collect_garbage,
    "store it": _store,
    "raise": _raise,
    # A view filled by hand that names an object that never granted it, or none, or that breaks one documented
    # check for some request: every release must reach the exporter that filled it, and only that one.
    "set obj to another exporter": _set("obj", lambda cell: cell.inner),
    "set obj to a bytearray": _set("obj", lambda cell: cell.resizable),
    "leave obj None": _set("obj", lambda cell: None),
    "break a documented check": _break_a_check,
}


# ---------------------------------------------------------------------------------------------------------------
# consumers


def _write(view):
    if not view.readonly and view.nbytes:
        view.cast("B")[0] = ord("#")


def _memoryview(cell, x):
    with memoryview(x) as m:
        m.tolist()
        _write(m)


def _numpy(cell, x):
    arr = np.asarray(x)
    if arr.dtype != object and arr.flags.writeable and arr.size:
        arr.reshape(-1).view(np.uint8)[0] = ord("#")


def _struct(cell, x):
    cell.address = address = fresh_struct()
    try:
        filled = c_get_buffer(x, address, pv.PyBUF_RECORDS) == 0
    finally:
        cell.address = None
    if filled:
        c_release(address)


CONSUMERS = [
    _memoryview,
    lambda cell, x: bytes(x),
    _numpy,
    lambda cell, x: io.BytesIO(b"#").readinto(x),
    _struct,
]


def consume(cell, make_fill):
    """Each consumer in turn on an exporter of the cell whose _get_buffer is make_fill(exporter)."""
    for consumer in CONSUMERS:
        x = cell.exporter()
        x.fill = make_fill(x)
        cell.holders["exporter"] = x
        del x
        exporter = cell.holders.get("exporter")
        if exporter is not None:
            attempt(cell, consumer, cell, exporter)
        del exporter
        cell.holders.clear()


def attempt(cell, call, *args):
    try:
        call(*args)
    except Exception as exc:
        cell.errors.append(type(exc))


# ---------------------------------------------------------------------------------------------------------------
# points: each runs its consumers or calls so that the hostile code runs at that point


def _through_truth(cell):
    def make(x):
        def fill(view, flags):
            view.readonly = Truth(cell, view)
            x.fill_fields(view, flags, readonly=None)
        return fill
    consume(cell, make)


def _through_replaced_obj(cell):
    def make(x):
        def fill(view, flags):
            view.obj = Mortal(cell, view)
            x.fill_fields(view)  # its obj = self drops the mortal
        return fill
    consume(cell, make)


def _in_get_buffer_filling(cell):
    def make(x):
        def fill(view, flags):
            x.fill_fields(view)
            cell.hook(view)
        return fill
    consume(cell, make)


def _in_get_buffer_delegating(cell):
    def make(x):
        def fill(view, flags):
            view.get_buffer(cell.frozen, flags & ~pv.PyBUF_WRITABLE)  # careless: ignores a writable request
            cell.hook(view)
        return fill
    consume(cell, make)


def _through_obj_dropped_by_get_buffer(cell):
    def make(x):
        def fill(view, flags):
            view.obj = Mortal(cell, view)
            view.get_buffer(cell.resizable, flags)
        return fill
    consume(cell, make)


def _in_release_buffer(cell):
    def make(x):
        x.releases_hook = True
        return lambda view, flags: x.fill_fields(view)
    consume(cell, make)


def _through_refused_request(cell):
    # the bridge gives back what the refused request delegated: the inner exporter's release runs
    def make(x):
        def fill(view, flags):
            cell.holders["wrapper"] = view
            view.get_buffer(cell.inner, flags)
            raise KeyError("refused")
        return fill
    consume(cell, make)


def _through_obj_dropped_by_refusal(cell):
    def make(x):
        def fill(view, flags):
            view.obj = Mortal(cell, view)
            raise KeyError("refused")
        return fill
    consume(cell, make)


def _held_export(cell):
    """A wrapper of the cell's holding a grant of the inner exporter, whose release runs the hostile code."""
    cell.holders["wrapper"] = Py_buffer()
    cell.holders["wrapper"].get_buffer(cell.inner)


def _release_by_release_buffer(cell):
    _held_export(cell)
    attempt(cell, lambda: cell.target().release_buffer())


def _release_by_init(cell):
    _held_export(cell)
    attempt(cell, lambda: cell.target().__init__())


def _release_by_deallocation(cell):
    _held_export(cell)
    attempt(cell, cell.holders.pop, "wrapper")


def _obj_held(cell):
    cell.holders["wrapper"] = Py_buffer(fresh_struct())
    cell.holders["wrapper"].obj = Mortal(cell)


def _obj_dropped_by_init(cell):
    _obj_held(cell)
    attempt(cell, lambda: cell.target().__init__())


def _obj_dropped_by_deallocation(cell):
    _obj_held(cell)
    attempt(cell, cell.holders.pop, "wrapper")


def _flags_index(cell):
    cell.holders["wrapper"] = Py_buffer()
    attempt(cell, lambda: cell.target().get_buffer(cell.inner, Index(cell, pv.PyBUF_RECORDS_RO)))


def _init_index(cell):
    _held_export(cell)
    attempt(cell, lambda: cell.target().__init__(None, Index(cell, 0)))


POINTS = {
    "readonly's truth test": _through_truth,
    "obj replaced by its setter": _through_replaced_obj,
    "_get_buffer filling": _in_get_buffer_filling,
    "_get_buffer delegating": _in_get_buffer_delegating,
    "obj overwritten by get_buffer": _through_obj_dropped_by_get_buffer,
    "_release_buffer": _in_release_buffer,
    "release by a refused request": _through_refused_request,
    "obj dropped by a refused request": _through_obj_dropped_by_refusal,
    "release by release_buffer": _release_by_release_buffer,
    "release by __init__": _release_by_init,
    "release by deallocation": _release_by_deallocation,
    "obj dropped by __init__": _obj_dropped_by_init,
    "obj dropped by deallocation": _obj_dropped_by_deallocation,
    "get_buffer's flags __index__": _flags_index,
    "__init__'s filled __index__": _init_index,
}


def _poke(cell, view):
    """What later code may do with a wrapper it stored: none of it may crash."""
    bool(view)
    attempt(cell, getattr, view, "len")
    attempt(cell, view.release_buffer)
    attempt(cell, view.get_buffer, cell.resizable)
    attempt(cell, view.release_buffer)
    attempt(cell, view.__init__)


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_type))
    return seen


@pytest.mark.parametrize("action", ACTIONS)
@pytest.mark.parametrize("point", POINTS)
def test_hostile_code_at_each_point(point, action, unraisable, tally):
    tally.add("buffer reentry cells")
    # numpy (np.asarray) is among the consumers: its release build moves the debug interpreter's reference
    # total, so the leak hunt judges this test by memory blocks.
    cell = Cell(point, action)
    frozen, resizable, inner = cell.frozen, cell.resizable, cell.inner
    gc.collect()
    base = sys.getrefcount(frozen), sys.getrefcount(resizable), sys.getrefcount(inner)
    POINTS[point](cell)
    cell.holders.clear()
    while cell.stored:
        _poke(cell, cell.stored.pop())
    gc.collect()
    after = sys.getrefcount(frozen), sys.getrefcount(resizable), sys.getrefcount(inner)
    errors = cell.errors + unraisable
    fired, fills, releases = cell.fired, cell.fills, cell.releases
    balanced = cell.refilled or not any(cell.balance.values())
    alive = [ref for ref in cell.exporters if ref() is not None]
    del cell
    assert fired >= 1, "the point was never reached"
    assert fired < RUNAWAY, "a call kept running the hostile code"
    assert SystemError not in errors
    assert frozen == b"frozen bytes"
    assert not locked(resizable)
    with memoryview(resizable):
        assert locked(resizable)  # no release of a grant it never made took its count below the real exports
    assert releases <= fills
    assert balanced, "a view filled by hand was not given back to its exporter once"
    assert alive == []
    assert after == base
