"""Merging the shards' answers: a recall's global top k, a listing's order.

Tie rule: hits of equal score are ordered by key, then by shard, so that a
merged answer never depends on which shard answered first (nor on how many
shards there are, unless one key is on two shards). A shard's own order is
kept otherwise: its hits come sorted by score, best first.

Pure functions; thread-safe.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

__all__ = ["top_k", "concatenated"]


def top_k(answers: Sequence[tuple[int, Sequence[Sequence[Any]]]], k: int) -> list[Any]:
    """The k best of the shards' hits, by score (higher first), ties by key
    then shard. answers: (shard, rows) pairs, a row (key, text, score,
    metadata) as a shard sends a hit."""
    ranked = [(-float(row[2]), row[0], shard, rank, row)
              for shard, rows in answers for rank, row in enumerate(rows)]
    ranked.sort(key=lambda r: r[:4])
    return [r[4] for r in ranked[:k]]


def concatenated(answers: Sequence[tuple[int, Sequence[Any]]], offset: int,
                 limit: int | None) -> list[Any]:
    """A listing's items in shard order (each shard's in its own stable
    order), from offset, at most limit of them."""
    items = [item for _, part in sorted(answers, key=lambda a: a[0]) for item in part]
    end = None if limit is None else offset + limit
    return items[offset:end]
