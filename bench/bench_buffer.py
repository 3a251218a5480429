"""The buffer protocol's round trip, memoryview(x) and its release, and the Py_buffer field properties."""

import ctypes
import os
import sys

from gorlix.plexaview import BufferMixin, Py_buffer

from harness import Case, measure

# The suite's declaration of CPython's Py_buffer (tests/views.py): the struct the properties are timed
# against is the one their tests check them on.
sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from views import RawView  # noqa: E402

PAYLOAD = bytes(range(64))


class Delegating(BufferMixin):
    """Hands each request on to a bytes object."""

    def __init__(self, payload):
        self.payload = payload

    def _get_buffer(self, view, flags):
        view.get_buffer(self.payload, flags)


class Filling(BufferMixin):
    """Fills the consumer's view field by field, over memory it keeps; the release reaches the default
    _release_buffer."""

    def __init__(self, size):
        self.data = bytearray(size)
        self.anchor = (ctypes.c_char * size).from_buffer(self.data)  # pins the bytearray's memory
        self.address = ctypes.addressof(self.anchor)
        self.size = size
        self.format = ctypes.create_string_buffer(b"B")
        self.format_address = ctypes.addressof(self.format)

    def _get_buffer(self, view, flags):
        view.obj = self
        view.buf = self.address
        view.len = self.size
        view.readonly = False
        view.itemsize = 1
        view.format = self.format_address
        view.ndim = 1


class Pep688Delegating:
    """What a class does without the mixin, on 3.12 and later: __buffer__ returns a view of the bytes."""

    def __init__(self, payload):
        self.payload = payload

    def __buffer__(self, flags):
        return memoryview(self.payload)


class Pep688Filling:
    """The same memory as Filling, through __buffer__."""

    def __init__(self, size):
        self.data = bytearray(size)

    def __buffer__(self, flags):
        return memoryview(self.data)


def _check_round_trips(has_pep688):
    # Each pair must serve the same bytes, or the comparison compares nothing.
    assert bytes(memoryview(Delegating(PAYLOAD))) == PAYLOAD
    filling = Filling(64)
    filling.data[:] = PAYLOAD
    assert bytes(memoryview(filling)) == PAYLOAD
    if has_pep688:
        assert bytes(memoryview(Pep688Delegating(PAYLOAD))) == PAYLOAD
        pep = Pep688Filling(64)
        pep.data[:] = PAYLOAD
        assert bytes(memoryview(pep)) == PAYLOAD


def run_round_trip(report, mode):
    report.header("memoryview(x) and its release")
    has_pep688 = sys.version_info >= (3, 12)
    _check_round_trips(has_pep688)
    ns = {"delegating": Delegating(PAYLOAD), "filling": Filling(64), "raw": PAYLOAD,
          "pep_delegating": Pep688Delegating(PAYLOAD), "pep_filling": Pep688Filling(64)}
    stmt = "memoryview({}).release()"
    cases = [Case("delegating", stmt.format("delegating"), ns), Case("filling", stmt.format("filling"), ns),
             Case("floor", stmt.format("raw"), ns)]
    if has_pep688:
        cases += [Case("pep_delegating", stmt.format("pep_delegating"), ns),
                  Case("pep_filling", stmt.format("pep_filling"), ns)]
    results, loop = measure(cases, mode)
    t = dict(zip((c.label for c in cases), results))
    report.note(f"empty timing loop: {loop:.1f} ns per iteration, taken off every figure")
    if has_pep688:
        report.compare("round trip: delegating BufferMixin / PEP 688 __buffer__", t["delegating"],
                       t["pep_delegating"], target=1.0)
        report.compare("round trip: filling BufferMixin / PEP 688 (same memory)", t["filling"], t["pep_filling"])
    else:
        for name in ("round trip: delegating BufferMixin / PEP 688 __buffer__",
                     "round trip: filling BufferMixin / PEP 688 (same memory)"):
            report.skip(name, "PEP 688 needs Python 3.12 or later")
    report.compare("round trip: delegating BufferMixin / memoryview(bytes)", t["delegating"], t["floor"])
    report.compare("round trip: filling BufferMixin / memoryview(bytes)", t["filling"], t["floor"])
    if has_pep688:
        report.compare("round trip: PEP 688 __buffer__ / memoryview(bytes)", t["pep_delegating"], t["floor"])


def run_fields(report, mode):
    report.header("Py_buffer properties against a ctypes.Structure over the same struct")
    struct = RawView()
    assert ctypes.sizeof(struct) == 80
    view = Py_buffer(ctypes.addressof(struct))  # unfilled: every field reads and writes
    view.len = 4096
    view.buf = 0x10000
    assert (struct.len, struct.buf) == (view.len, view.buf) == (4096, 0x10000)
    ns = {"view": view, "struct": struct}
    cases = [
        Case("view.len", "view.len", ns), Case("struct.len", "struct.len", ns),
        Case("view.buf", "view.buf", ns), Case("struct.buf", "struct.buf", ns),
        Case("view.len=", "view.len = 4096", ns), Case("struct.len=", "struct.len = 4096", ns),
        Case("view.buf=", "view.buf = 0x10000", ns), Case("struct.buf=", "struct.buf = 0x10000", ns),
    ]
    results, _ = measure(cases, mode)
    t = dict(zip((c.label for c in cases), results))
    report.compare("read len (Py_ssize_t): Py_buffer / ctypes", t["view.len"], t["struct.len"], target=1.0)
    report.compare("read buf (pointer): Py_buffer / ctypes", t["view.buf"], t["struct.buf"], target=1.0)
    report.compare("write len: Py_buffer / ctypes", t["view.len="], t["struct.len="])
    report.compare("write buf: Py_buffer / ctypes", t["view.buf="], t["struct.buf="])
    del view  # detached before the struct it points at goes
