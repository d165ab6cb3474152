"""Hit: one memory as the layer hands it back."""

from __future__ import annotations

from dataclasses import dataclass, field

__all__ = ["Hit"]


@dataclass(frozen=True, slots=True)
class Hit:
    """A memory found by ``recall``, ``focus`` or ``get``.

    ``score`` is a similarity, higher is closer: for cosine ``1 - distance``
    (the dot of unit vectors), for L2 ``-distance`` (squared), for inner
    product the dot. ``get`` gives 1.0 (the memory matches itself); ``focus``
    gives each memory's similarity to the focused one.
    """

    key: str
    text: str
    score: float
    metadata: dict[str, str] = field(default_factory=dict)
