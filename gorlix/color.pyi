from collections.abc import Sequence

def to_rgba(color: str | Sequence[int], min_components: int = 3) -> tuple[int, int, int, int]: ...

_GORLIX_C_API: object
