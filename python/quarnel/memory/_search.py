"""Nearest memories, plain or restricted to those whose metadata matches.

Plain: the engine's HNSW search with breadth at least k (the engine returns
at most ef_search results, whatever k is), widened while the graph gives
fewer than k.

Filtered: the metadata index gives the sorted offsets of the m matching
memories (a share s = m / n of the store), and the search is picked by
cost:

* an exact scan of just those (``search_exact``), whose cost grows with m:
  when m <= EXACT_MAX, or when m * s <= EXACT_PRODUCT;
* otherwise ``search_knn_allowed``: the graph walk returns only allowed
  nodes, and its cost grows with 1 / s (the walk passes by the others).

The two costs cross where m * s is about constant (measured on 100,000
real 256-dim sentence embeddings: at 10% the scan takes 1.5 ms and the walk
2.4 ms, at 25% 2.3 ms against 0.7 ms); the scan is always right, the walk
needs a wider breadth than a plain search for the same recall
(FILTERED_EF). A plain search filtered afterwards costs as much as the
allowed walk at every share measured, so the layer does not use one.

Whenever a graph search returns fewer than k hits while at least k memories
match, its breadth is quadrupled and it runs again; past the number of
matches the exact scan answers. So a filtered search gives k hits whenever k
memories match, at any selectivity.
"""

from __future__ import annotations

import numpy as np
import quarnel_core as q

__all__ = ["search", "default_ef", "EXACT_MAX", "EXACT_PRODUCT", "FILTERED_EF"]

EXACT_MAX = 4096
EXACT_PRODUCT = 1500
FILTERED_EF = 100
Found = tuple[list[int], list[float]]


def default_ef(k: int, filtered: bool = False) -> int:
    """The search breadth used when the caller gives none."""
    return max(FILTERED_EF if filtered else 64, 2 * k)


def _knn(engine: q.KVEngine, query: np.ndarray, k: int, ef: int) -> Found:
    found = engine.search_knn(query, k, max(ef, k))
    return ([o for o, _ in found], [d for _, d in found])


def _lists(arrays: tuple[np.ndarray, np.ndarray]) -> Found:
    return arrays[0].tolist(), arrays[1].tolist()


def search(engine: q.KVEngine, query: np.ndarray, k: int, ef: int | None, live: int,
           allowed: np.ndarray | None = None) -> Found:
    """(offsets, distances) of the k nearest live memories, nearest first;
    with allowed (sorted uint64 offsets), only among those."""
    if allowed is None:
        ef = max(ef or default_ef(k), k)
        want = min(k, live)
        offsets, distances = _knn(engine, query, k, ef)
        while len(offsets) < want and ef < live:
            ef *= 4
            offsets, distances = _knn(engine, query, k, ef)
        return offsets, distances

    matches = len(allowed)
    if matches == 0:
        return [], []
    if matches <= EXACT_MAX or matches * matches / max(live, 1) <= EXACT_PRODUCT:
        return _lists(engine.search_exact(query, allowed, k))
    ef = max(ef or default_ef(k, filtered=True), k)
    want = min(k, matches)
    while ef < matches:
        offsets, distances = _lists(engine.search_knn_allowed(query, k, allowed, ef))
        if len(offsets) >= want:
            return offsets, distances
        ef *= 4
    return _lists(engine.search_exact(query, allowed, k))
