"""gorlix.plexaview against exporters nobody here wrote: numpy arrays of many layouts, array.array, bytes,
bytearray, memoryviews and ctypes arrays, each crossed with every request a consumer can make.

For each exporter and request, three routes to a view: the real exporter itself, a BufferMixin that copies the
fields the real one granted for that request into the consumer's view (field by field, obj its own), and one that
hands the request on with get_buffer. The copy must be granted with the same fields and released once; the
delegation must grant and refuse as the real one does; memoryview, bytes and numpy must read the same through
all three. A request the real exporter grants with a view that breaks it (ctypes ignores the contiguity flags)
may be refused through the bridge: a refusal is as sound as that grant.
"""

import array
import ctypes
import itertools
import sys

import numpy as np
import pytest

from views import FIELDS, exporter_of, locked
from gorlix import plexaview as pv
from gorlix.plexaview import BufferMixin, Py_buffer

BASES = ["PyBUF_SIMPLE", "PyBUF_ND", "PyBUF_STRIDES", "PyBUF_C_CONTIGUOUS", "PyBUF_F_CONTIGUOUS",
         "PyBUF_ANY_CONTIGUOUS", "PyBUF_INDIRECT"]
REQUESTS = [(" | ".join([base] + [extra for extra, on in zip(("PyBUF_WRITABLE", "PyBUF_FORMAT"), more) if on]),
             getattr(pv, base) | (pv.PyBUF_WRITABLE if more[0] else 0) | (pv.PyBUF_FORMAT if more[1] else 0))
            for base in BASES for more in itertools.product((False, True), repeat=2)]


CTYPES = (ctypes.Array, ctypes.Structure, ctypes.Union, ctypes._SimpleCData)


class Record(ctypes.Structure):
    _fields_ = [("a", ctypes.c_int16), ("b", ctypes.c_double)]


class Union(ctypes.Union):  # unsigned bytes over the widest member
    _fields_ = [("d", ctypes.c_double), ("c", ctypes.c_char * 3)]


class Packed(ctypes.Structure):  # before 3.12: unsigned bytes over 5 bytes
    _pack_ = 1
    _fields_ = [("c", ctypes.c_char), ("i", ctypes.c_int32)]


class PackedWide(ctypes.Structure):  # before 3.12: unsigned bytes over 11 bytes
    _pack_ = 1
    _fields_ = [("c", ctypes.c_char), ("i", ctypes.c_int16), ("d", ctypes.c_double)]


def _read_only(arr):
    arr.flags.writeable = False
    return arr


def _record():
    arr = np.zeros(3, dtype=[("a", "<i4"), ("b", "<f8"), ("c", "S2")])
    arr["a"], arr["b"], arr["c"] = [1, 2, 3], [0.5, 1.5, 2.5], [b"x", b"yz", b""]
    return arr


# name -> a fresh real exporter
LAYOUTS = {
    "numpy 1-d": lambda: np.arange(12, dtype=np.int32),
    "numpy 4-d": lambda: np.arange(120, dtype=np.int16).reshape(2, 3, 4, 5),
    "numpy 0-d": lambda: np.array(2.5),
    "numpy reversed": lambda: np.arange(10.0)[::-1],
    "numpy stepped": lambda: np.arange(30, dtype=np.int64)[::3],
    "numpy transposed": lambda: np.arange(12.0).reshape(3, 4).T,
    "numpy Fortran order": lambda: np.asfortranarray(np.arange(6, dtype=np.uint16).reshape(2, 3)),
    "numpy sliced": lambda: np.arange(60, dtype=np.uint8).reshape(6, 10)[1:5, 2:7],
    "numpy size-1 dimensions": lambda: np.arange(6.0).reshape(1, 6, 1),
    "numpy new axis": lambda: np.arange(5, dtype=np.int32)[:, None, np.newaxis],
    "numpy zero-size": lambda: np.zeros((3, 0, 2)),
    "numpy zero-size stepped": lambda: np.zeros((4, 0))[::2],
    "numpy broadcast (stride 0)": lambda: np.broadcast_to(np.arange(4.0), (3, 4)),
    "numpy read-only": lambda: _read_only(np.arange(8, dtype=np.uint32)),
    "numpy big-endian": lambda: np.arange(6, dtype=">i8"),
    "numpy big-endian float": lambda: np.arange(4, dtype=">f4"),
    "numpy complex": lambda: np.arange(4) * (1 + 2j),
    "numpy bool": lambda: np.array([True, False, True]),
    "numpy float16": lambda: np.arange(3, dtype=np.float16),
    "numpy bytes S3": lambda: np.array([b"ab", b"cde"]),
    "numpy str U2": lambda: np.array(["ab", "c"]),
    "numpy record": _record,
    "numpy empty record (itemsize 0)": lambda: np.zeros(3, dtype=[]),
    "numpy 8 dimensions": lambda: np.arange(256, dtype=np.uint8).reshape((2,) * 8),
    "array.array d": lambda: array.array("d", [1.5, -2.0, 3.25]),
    "array.array b": lambda: array.array("b", [-1, 0, 1, 2]),
    "array.array L (empty)": lambda: array.array("L"),
    "bytes": lambda: b"immutable bytes",
    "bytes (empty)": lambda: b"",
    "bytearray": lambda: bytearray(b"resizable"),
    "memoryview strided": lambda: memoryview(bytearray(range(16)))[::3],
    "memoryview reversed": lambda: memoryview(bytearray(range(8)))[::-1],
    "memoryview cast 2-d": lambda: memoryview(bytearray(range(24))).cast("i", (2, 3)),
    "memoryview cast d": lambda: memoryview(bytes(16)).cast("d"),
    "memoryview read-only": lambda: memoryview(b"read only"),
    "ctypes 2-d double": lambda: ((ctypes.c_double * 3) * 2)((1, 2, 3), (4, 5, 6)),
    "ctypes long": lambda: (ctypes.c_long * 3)(7, 8, 9),
    "ctypes int scalar": lambda: ctypes.c_int(42),
    "ctypes structure": lambda: (Record * 2)((1, 0.5), (2, 1.5)),
    "ctypes union array": lambda: (Union * 4)(),
    "ctypes union": lambda: Union(2.5),
    "ctypes packed structure": lambda: (Packed * 3)((b"a", 1), (b"b", 2), (b"c", 3)),
    "ctypes packed structure (11 bytes)": lambda: PackedWide(b"x", 7, 0.25),
}


def fields_of(view):
    """A granted view, as a consumer reads it: the pointed-to shape, strides and format, not the addresses."""
    got = {name: getattr(view, name) for name in FIELDS if name not in ("shape", "strides", "suboffsets",
                                                                        "format")}
    got["format"] = ctypes.string_at(view.format) if view.format else None
    for name in ("shape", "strides", "suboffsets"):
        address = getattr(view, name)
        got[name] = None if address is None else tuple((ctypes.c_ssize_t * view.ndim).from_address(address))
    return got


def contiguous(fields, order):
    """Whether a granted view is contiguous in order "C" or "F", as PyBuffer_IsContiguous judges it."""
    if fields["len"] == 0 or fields["suboffsets"] is not None:
        return fields["suboffsets"] is None
    shape, strides = fields["shape"], fields["strides"]
    if strides is None:
        return order == "C" or fields["ndim"] <= 1 or sum(n > 1 for n in shape or ()) <= 1
    dims = range(fields["ndim"] - 1, -1, -1) if order == "C" else range(fields["ndim"])
    step = fields["itemsize"]
    for i in dims:
        if shape[i] > 1 and strides[i] != step:
            return False
        step *= shape[i]
    return True


def breaks(fields, flags):
    """Whether a view granted for a request breaks it: not contiguous as asked, or strides it did not ask for."""
    def asks(flag):
        return flags & flag == flag
    return ((asks(pv.PyBUF_C_CONTIGUOUS) and not contiguous(fields, "C"))
            or (asks(pv.PyBUF_F_CONTIGUOUS) and not contiguous(fields, "F"))
            or (asks(pv.PyBUF_ANY_CONTIGUOUS) and not (contiguous(fields, "C") or contiguous(fields, "F")))
            or (not asks(pv.PyBUF_STRIDES) and fields["strides"] is not None and not contiguous(fields, "C")))


class Copying(BufferMixin):
    """Asks the real exporter for each request and copies every field of its grant into the consumer's view, obj
    its own; the real grant is released with the copy."""

    def __init__(self, real):
        self.real = real
        self.held = {}  # buf of the copy -> the real grants behind it
        self.grants = self.releases = 0

    def _get_buffer(self, view, flags):
        inner = Py_buffer()
        inner.get_buffer(self.real, flags)  # the real refusal is the copy's
        for name in FIELDS:
            setattr(view, name, self if name == "obj" else getattr(inner, name))
        self.held.setdefault(inner.buf, []).append(inner)
        self.grants += 1

    def _release_buffer(self, view):
        self.releases += 1
        self.held[view.buf].pop().release_buffer()


class Delegating(BufferMixin):
    def __init__(self, real):
        self.real = real

    def _get_buffer(self, view, flags):
        view.get_buffer(self.real, flags)


# With a Python __release_buffer__ (PEP 688), a consumer's release may wrap the view it releases in a memoryview.
class CopyingWithRelease(Copying):
    def __release_buffer__(self, view):
        pass


class DelegatingWithRelease(Delegating):
    def __release_buffer__(self, view):
        pass


def read_whole(exporter, flags):
    """What CPython's own memoryview reads of a grant (3.12's x.__buffer__(flags)): every item by tolist() and
    tobytes(), and one item written back where writable. None for a refusal."""
    try:
        m = exporter.__buffer__(flags)
    except (BufferError, ValueError):
        return None
    with m:
        # A grant of no bytes is not unpacked: numpy's of an empty array is ndim 0 (one item) or has items of 0
        # bytes (read as one byte each), and memoryview reads there, through either route, memory of numpy's
        # allocation that nothing wrote.
        items = outcome(m.tolist) if m.nbytes else None
        data = m.tobytes()
        if not m.readonly and items is not None and items[0] == "value" and m.nbytes and 0 not in m.shape:
            index = (0,) * m.ndim
            m[index] = m[index]
        return m.format, m.itemsize, m.shape, m.readonly, items, data


def request(exporter, flags):
    """(fields, None) for a grant, released at once; (None, exception type) for a refusal."""
    view = Py_buffer()
    try:
        view.get_buffer(exporter, flags)
    except Exception as exc:
        return None, type(exc)
    try:
        return fields_of(view), None
    finally:
        view.release_buffer()


def outcome(call, *args):
    try:
        return "value", call(*args)
    except Exception as exc:
        return "raised", type(exc)


def readings(x):
    """What memoryview, bytes and numpy read through an exporter."""
    def through_memoryview():
        with memoryview(x) as m:
            return m.shape, m.strides, m.format, m.itemsize, m.readonly, outcome(m.tolist)

    def through_numpy():
        arr = np.asarray(x)
        return arr.dtype, arr.shape, arr.tobytes()

    return [outcome(through_memoryview), outcome(bytes, x), outcome(through_numpy)]


@pytest.mark.filterwarnings("ignore:A builtin ctypes object gave a PEP3118 format string:RuntimeWarning")
@pytest.mark.parametrize("layout", LAYOUTS)
def test_bridge_grants_and_refuses_as_the_real_exporter(layout, tally):
    # numpy (np.asarray) reads every layout: its release build moves the debug interpreter's reference total, so
    # the leak hunt judges this test by memory blocks.
    real = LAYOUTS[layout]()
    copying, delegating = Copying(real), Delegating(real)
    for name, flags in REQUESTS:
        granted, refusal = request(real, flags)
        copied, copy_refusal = request(copying, flags)
        delegated, delegated_refusal = request(delegating, flags)
        cell = f"{layout}, {name}"
        if granted is None:
            assert (copied, copy_refusal) == (None, refusal), cell
            assert (delegated, delegated_refusal) == (None, refusal), cell
            continue
        assert granted["obj"] is not None, cell
        for fields, route, refused in [(copied, copying, copy_refusal), (delegated, None, delegated_refusal)]:
            if fields is None:
                assert refused is BufferError and breaks(granted, flags), (cell, refused)
                continue
            assert exporter_of(fields["obj"]) is (route or granted["obj"]), cell
            fields = dict(fields, obj=granted["obj"])
            assert fields == granted, cell
        assert copying.releases == copying.grants, cell
        if sys.version_info >= (3, 12):
            read_every_grant_whole(real, flags, cell, copied is not None, delegated is not None)
    tally.add("buffer differential cells", len(REQUESTS))
    # Through a memoryview of the real exporter: numpy reads bytes and ctypes objects by their type, not their buffer.
    expected = readings(memoryview(real))
    for route in (copying, delegating):
        got = readings(route)
        if isinstance(real, CTYPES) and got[2][0] == "raised":
            # Before 3.12 ctypes gives records a format whose size is not their itemsize; numpy makes a guess from
            # the ctypes type behind a view, and refuses a view with no ctypes object behind it.
            got[2] = expected[2]
        assert got == expected, (layout, type(route).__name__)
    assert copying.releases == copying.grants
    assert not any(copying.held.values())
    if isinstance(real, (bytearray, array.array)):
        assert not locked(real)


def read_every_grant_whole(real, flags, cell, copy_granted, delegation_granted):
    """The column CPython's own reading adds: each route's grant for the request, read whole through __buffer__,
    also from a subclass with a Python __release_buffer__, reads as the real grant does, and is released once."""
    expected = read_whole(real, flags)
    for cls, granted in [(Copying, copy_granted), (CopyingWithRelease, copy_granted),
                         (Delegating, delegation_granted), (DelegatingWithRelease, delegation_granted)]:
        route = cls(real)
        got = read_whole(route, flags)
        assert got == (expected if granted else None), (cell, cls.__name__)
        if isinstance(route, Copying):
            assert route.releases == route.grants and not any(route.held.values()), (cell, cls.__name__)
