"""Helpers shared by the framework adapters (``quarnel.langchain``, ``quarnel.langgraph``)."""

from __future__ import annotations

import json
from typing import Any, Self

import numpy as np

from quarnel.memory._envelope import MAX_TEXT_BYTES, check_count, check_text

__all__ = ["as_rows", "as_vector", "to_json", "check_count", "check_text", "MAX_TEXT_BYTES",
           "OwnsMemory"]


def as_rows(vectors: Any, count: int, what: str = "embeddings") -> np.ndarray:
    """``vectors`` (lists of floats or an array) as a float32 ``(count, dim)`` array.

    Raises ValueError when there are not ``count`` rows of one length, or a
    value is not finite.
    """
    try:
        rows = np.asarray(vectors, dtype=np.float32)
    except (TypeError, ValueError) as err:
        raise ValueError(f"{what}: expected {count} vectors of one length ({err})") from None
    if count == 0:
        return rows.reshape(0, rows.shape[-1] if rows.ndim == 2 else 0)
    if rows.ndim != 2 or rows.shape[0] != count or rows.shape[1] == 0:
        raise ValueError(f"{what}: expected {count} vectors of one length, got shape {rows.shape}")
    if not np.isfinite(rows).all():
        raise ValueError(f"{what}: a vector holds NaN or infinity")
    return np.ascontiguousarray(rows)


def as_vector(vector: Any, what: str = "query embedding") -> np.ndarray:
    """One vector as a float32 1-D array; ValueError when empty or not finite."""
    return as_rows([vector], 1, what)[0]


def to_json(value: Any, what: str) -> str:
    """Compact JSON text of ``value``; TypeError naming ``what`` when it is not JSON."""
    try:
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    except (TypeError, ValueError) as err:
        raise TypeError(f"{what} must be JSON-serializable: {err}") from None


class OwnsMemory:
    """``close()`` and ``with`` for an adapter whose ``_memory`` is its open ``quarnel.Memory``.

    After ``close()`` every method, ``with`` included, raises the memory's
    RuntimeError("Memory is closed").
    """

    _memory: Any

    def close(self) -> None:
        """Closes the memory file; the adapter is unusable afterwards."""
        close = getattr(self._memory, "close", None)
        if close is not None:
            close()
        else:
            self._memory.__exit__(None, None, None)

    def __enter__(self) -> Self:
        self._memory.__enter__()  # RuntimeError("Memory is closed") after close()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
