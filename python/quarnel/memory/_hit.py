"""Hit: one memory as the layer hands it back."""

from __future__ import annotations

from dataclasses import dataclass, field
from datetime import datetime

__all__ = ["Hit"]


@dataclass(frozen=True, slots=True)
class Hit:
    """A memory found by ``recall``, ``focus`` or ``get``.

    ``score`` is a similarity, higher is closer: for cosine ``1 - distance``
    (the dot of unit vectors), for L2 ``-distance`` (squared), for inner
    product the dot. ``get`` gives 1.0 (the memory matches itself); ``focus``
    gives each memory's similarity to the focused one; with
    ``recall(half_life=...)`` recency is blended in (_clock.py).

    ``metadata`` values are str, int, float or bool, as stored.
    ``created_at`` and ``updated_at`` are aware UTC datetimes (None for a
    memory written before times were kept), ``expires_at`` when a ttl makes
    it expire (None: never). Two Hits are equal when key, text, score and
    metadata are: the times take no part.
    """

    key: str
    text: str
    score: float
    metadata: dict[str, str | int | float | bool] = field(default_factory=dict)
    created_at: datetime | None = field(default=None, compare=False)
    updated_at: datetime | None = field(default=None, compare=False)
    expires_at: datetime | None = field(default=None, compare=False)
