from typing import Final

from typing_extensions import Buffer, disjoint_base

__all__ = [
    "BufferMixin",
    "PyBUFFER_SIZEOF",
    "PyBUF_ANY_CONTIGUOUS",
    "PyBUF_CONTIG",
    "PyBUF_CONTIG_RO",
    "PyBUF_C_CONTIGUOUS",
    "PyBUF_FORMAT",
    "PyBUF_FULL",
    "PyBUF_FULL_RO",
    "PyBUF_F_CONTIGUOUS",
    "PyBUF_INDIRECT",
    "PyBUF_ND",
    "PyBUF_RECORDS",
    "PyBUF_RECORDS_RO",
    "PyBUF_SIMPLE",
    "PyBUF_STRIDED",
    "PyBUF_STRIDED_RO",
    "PyBUF_STRIDES",
    "PyBUF_WRITABLE",
    "Py_buffer",
]

# No __new__ here: the type's own accepts any arguments for a subclass's
# __init__, which is what checkers then take as the constructor.
class BufferMixin:
    """Python level new buffer protocol exporter"""
    # Declared for every version, as the standard library's buffer types are:
    # before 3.12 the interpreter serves the C slots, and checkers match
    # Buffer by this method.
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...
    def _get_buffer(self, view: Py_buffer, flags: int, /) -> None: ...
    def _release_buffer(self, view: Py_buffer, /) -> None: ...

@disjoint_base
class Py_buffer:
    """Python level Py_buffer struct wrapper"""
    def __init__(
        self, buffer_address: int | None = None, filled: int = False, preserve: int = False
    ) -> None: ...
    def get_buffer(self, obj: Buffer, flags: int = 0) -> None: ...
    def release_buffer(self) -> None: ...
    def __bool__(self) -> bool: ...
    @property
    def obj(self) -> object | None: ...
    @obj.setter
    def obj(self, value: object | None) -> None: ...
    @property
    def buf(self) -> int | None: ...
    @buf.setter
    def buf(self, value: int | None) -> None: ...
    @property
    def len(self) -> int: ...
    @len.setter
    def len(self, value: int) -> None: ...
    @property
    def readonly(self) -> bool: ...
    @readonly.setter
    def readonly(self, value: object) -> None: ...
    @property
    def format(self) -> int | None: ...
    @format.setter
    def format(self, value: int | None) -> None: ...
    @property
    def ndim(self) -> int: ...
    @ndim.setter
    def ndim(self, value: int) -> None: ...
    @property
    def shape(self) -> int | None: ...
    @shape.setter
    def shape(self, value: int | None) -> None: ...
    @property
    def strides(self) -> int | None: ...
    @strides.setter
    def strides(self, value: int | None) -> None: ...
    @property
    def suboffsets(self) -> int | None: ...
    @suboffsets.setter
    def suboffsets(self, value: int | None) -> None: ...
    @property
    def itemsize(self) -> int: ...
    @itemsize.setter
    def itemsize(self, value: int) -> None: ...
    @property
    def internal(self) -> int | None: ...
    @internal.setter
    def internal(self, value: int | None) -> None: ...

PyBUFFER_SIZEOF: Final[int]
PyBUF_SIMPLE: Final = 0
PyBUF_WRITABLE: Final = 1
PyBUF_STRIDES: Final = 24
PyBUF_ND: Final = 8
PyBUF_C_CONTIGUOUS: Final = 56
PyBUF_F_CONTIGUOUS: Final = 88
PyBUF_ANY_CONTIGUOUS: Final = 152
PyBUF_INDIRECT: Final = 280
PyBUF_FORMAT: Final = 4
PyBUF_STRIDED: Final = 25
PyBUF_STRIDED_RO: Final = 24
PyBUF_RECORDS: Final = 29
PyBUF_RECORDS_RO: Final = 28
PyBUF_FULL: Final = 285
PyBUF_FULL_RO: Final = 284
PyBUF_CONTIG: Final = 9
PyBUF_CONTIG_RO: Final = 8
