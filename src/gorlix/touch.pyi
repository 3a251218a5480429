from typing import TypedDict

__all__ = ["get_device", "get_finger", "get_num_devices", "get_num_fingers"]

class _Finger(TypedDict):
    id: int
    x: float
    y: float
    pressure: float

def get_num_devices() -> int: ...
def get_device(index: int, /) -> int: ...
def get_num_fingers(touchid: int, /) -> int: ...
def get_finger(touchid: int, index: int) -> _Finger | None: ...
