from typing import TypeAlias

__all__ = ["to_rgba"]

# What the colour conversion takes: "#rrggbb", "#rrggbbaa", or 3 or 4 ints 0..255.
_ColorValue: TypeAlias = str | tuple[int, int, int] | tuple[int, int, int, int] | list[int]

def to_rgba(color: _ColorValue, min_components: int = 3) -> tuple[int, int, int, int]: ...

_GORLIX_C_API: object
