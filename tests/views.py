"""What the buffer tests share: CPython's Py_buffer struct as ctypes sees it, its fields as the wrapper's
properties name them, the consumer's calls and a probe for a live export."""

import ctypes
import gc


class RawView(ctypes.Structure):
    """CPython's Py_buffer, field for field; obj is read as a raw address."""

    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_void_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


# The consumer's side of the protocol, on a struct given by address.
c_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
c_get_buffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
c_get_buffer.restype = ctypes.c_int
c_release = ctypes.pythonapi.PyBuffer_Release
c_release.argtypes = [ctypes.c_void_p]
c_release.restype = None

# In the order of the wrapper's properties.
FIELDS = ("obj", "buf", "len", "readonly", "format", "ndim", "shape", "strides", "suboffsets", "itemsize",
          "internal")
POINTERS = ("buf", "format", "shape", "strides", "suboffsets", "internal")
INTEGERS = ("len", "itemsize", "ndim")
EMPTY_FIELDS = dict(buf=None, obj=None, len=0, itemsize=0, readonly=1, ndim=0, format=None, shape=None,
                    strides=None, suboffsets=None, internal=None)


def locked(exporter):
    """True while a bytearray or array.array is exported: both refuse to resize then."""
    try:
        exporter.append(0)
    except BufferError:
        return True
    exporter.pop()
    return False


def exporter_of(obj):
    """The exporter behind a granted view's obj: a view that a BufferMixin filled field by field holds a grant,
    which holds the exporter (first of what the collector is shown)."""
    if type(obj).__name__ == "_Grant":
        return gc.get_referents(obj)[0]
    return obj


def obj_at(address):
    """The object a raw struct's obj field points at."""
    return None if address is None else ctypes.cast(address, ctypes.py_object).value
