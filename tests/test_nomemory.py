"""Allocation failures in the buffer module and in every module's import: each call that allocates is swept
(see nomemory.py), and whatever a failed attempt left behind is checked before the next one."""

import ctypes
import gc
import subprocess
import sys

import numpy as np
import pytest

from nomemory import MODES, sweep
from views import FIELDS, locked
from gorlix import plexaview as pv
from gorlix.plexaview import BufferMixin, Py_buffer


class Lean(BufferMixin):
    """Fills each request field by field; no closures (3.11 leaks the arguments of a frame whose cell cannot be
    allocated, which is the interpreter's fault, not the bridge's)."""

    def __init__(self):
        self.data = ctypes.create_string_buffer(b"lean", 4)
        self.requests = 0
        self.granted = 0  # requests whose method returned, each owed one release
        self.releases = 0

    def _get_buffer(self, view, flags):
        self.requests += 1
        view.obj = self
        view.buf = ctypes.addressof(self.data)
        view.len = 4
        view.itemsize = 1
        view.format = None
        view.ndim = 1
        view.readonly = True
        self.granted += 1

    def _release_buffer(self, view):
        self.releases += 1


class Handing(BufferMixin):
    """Hands each request on to a bytearray."""

    def __init__(self):
        self.source = bytearray(b"handed on")

    def _get_buffer(self, view, flags):
        view.get_buffer(self.source, flags)


STRUCT = ctypes.create_string_buffer(pv.PyBUFFER_SIZEOF)

CALLS = {
    "Py_buffer()": lambda: Py_buffer(),
    "Py_buffer(address)": lambda: Py_buffer(ctypes.addressof(STRUCT), preserve=True),
    "Py_buffer(address) with keywords": lambda: Py_buffer(buffer_address=ctypes.addressof(STRUCT), filled=False),
    "get_buffer and release_buffer": lambda: _fill_and_release(bytearray(b"filled")),
    "get_buffer from numpy": lambda: _fill_and_release(np.arange(6, dtype=np.int16).reshape(2, 3)),
    "property reads": lambda: _read_all(bytearray(b"read")),
}


def _fill_and_release(source):
    v = Py_buffer()
    v.get_buffer(source, pv.PyBUF_FULL_RO)
    v.release_buffer()
    return bool(v)


def _read_all(source):
    v = Py_buffer()
    v.get_buffer(source, pv.PyBUF_RECORDS)
    values = []
    for name in FIELDS:  # a loop: a comprehension would make v a closure cell (see nomemory.py)
        values.append(getattr(v, name))
    return values


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", CALLS)
def test_wrapper_calls(tally, name, mode):
    result, failures = sweep(CALLS[name], tally, mode)
    assert failures > 0 or name.startswith("Py_buffer(address)")
    assert result is not None


def _through_memoryview(exporter):
    with memoryview(exporter) as m:
        return m.tobytes()


def _through_wrapper(exporter):
    v = Py_buffer()
    v.get_buffer(exporter, pv.PyBUF_RECORDS_RO)
    try:
        return ctypes.string_at(v.buf, v.len)
    except ctypes.ArgumentError as e:
        # ctypes wraps a MemoryError of its own argument conversion
        if "MemoryError" not in str(e):
            raise
        raise MemoryError from None
    finally:
        v.release_buffer()


# Each takes a buffer from the exporter, reads it and gives it back.
CONSUMERS = {
    "memoryview": _through_memoryview,
    "bytes": bytes,
    # frombuffer, not asarray: asarray quietly wraps an exporter whose request failed in an object array
    "numpy": lambda x: np.frombuffer(x, dtype=np.uint8).tobytes(),
    "Py_buffer": _through_wrapper,
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("consumer", CONSUMERS)
@pytest.mark.parametrize("make", [Lean, Handing])
def test_bridges(tally, make, consumer, mode):
    # Nothing stays exported and no reference is left over. Every grant meets its release method: what the
    # release needs is made with the grant. Only when every allocation from some point on fails may the method
    # itself not run (its frame cannot be made).
    exporter = make()
    source = getattr(exporter, "source", None)
    base = sys.getrefcount(exporter)

    def check():
        gc.collect()
        assert sys.getrefcount(exporter) == base
        if source is not None:
            assert not locked(source)
        if isinstance(exporter, Lean):
            if mode == "one":
                assert exporter.releases == exporter.granted
            else:
                assert exporter.releases <= exporter.granted

    data, failures = sweep(lambda: CONSUMERS[consumer](exporter), tally, mode, check=check)
    check()
    assert data == (b"lean" if make is Lean else b"handed on")
    assert failures > 0


MODULES = ["base", "color", "joystick", "plexaview", "controller", "touch", "_virtual"]

# Loads the extension module with its k-th allocation failing (or all from the k-th on), for k = 0, 1, ...
# until it loads, then prints the number of failed attempts, its public names and the quit callbacks
# registered. The siblings, atexit and the module's spec come first, so that the allocations swept are those
# of loading this module and running its init function.
IMPORT_SWEEP = """
import sys, _testcapi, _imp, atexit, importlib.util, gorlix
name, mode = sys.argv[1], sys.argv[2]
for sibling in ("base", "color", "joystick"):
    if sibling != name:
        __import__("gorlix." + sibling)
spec = importlib.util.find_spec("gorlix." + name)
quits = sys.modules["gorlix.base"].get_quit_count() if name != "base" else 0
failures = 0
while True:
    _testcapi.set_nomemory(failures, failures + 1 if mode == "one" else 0)
    try:
        module = _imp.create_dynamic(spec)
    except MemoryError:
        _testcapi.remove_mem_hooks()
        failures += 1
        continue
    finally:
        _testcapi.remove_mem_hooks()
    break
base = module if name == "base" else sys.modules["gorlix.base"]
print(failures, base.get_quit_count() - quits, sorted(n for n in vars(module) if not n.startswith("__")))
"""
FRESH_IMPORT = """
import sys, gorlix.base
quits = gorlix.base.get_quit_count()
module = __import__("gorlix." + sys.argv[1], fromlist=["_"])
print(gorlix.base.get_quit_count() - quits if sys.argv[1] != "base" else 0,
      sorted(n for n in vars(module) if not n.startswith("__")))
"""


def run_python(code, *args):
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout


# Only the k-th allocation fails: when every later one fails too, CPython 3.11's own bookkeeping after a
# successful init (_PyImport_FixupExtensionObject) deletes from sys.modules with an exception set, which
# Debian's debug interpreter aborts on.
@pytest.mark.parametrize("mode", ["one"])
@pytest.mark.parametrize("name", MODULES)
def test_import(tally, name, mode):
    # After failed attempts the module still comes up whole: the same names, its quit callback registered once.
    failures, loaded = run_python(IMPORT_SWEEP, name, mode).split(" ", 1)
    assert loaded == run_python(FRESH_IMPORT, name)
    assert int(failures) > 0
    tally.add("nomemory calls")
    tally.add("nomemory paths", int(failures))
