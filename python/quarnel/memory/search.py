"""Nearest memories, plain or restricted to those whose metadata matches.

Plain: the engine's HNSW search with breadth at least k (the engine returns
at most ef_search results, whatever k is), widened once if the graph gave
fewer than k.

Filtered: the metadata index gives the sorted offsets of the matching
memories, and their count picks the search:

* few (at most EXACT_MAX): an exact scan of just those (``search_exact``);
  always right, and cheaper than a graph walk that must pass by thousands
  of non-matching nodes to meet a few matching ones;
* most of the store (a share of at least POST_FILTER_SHARE): a plain search
  wide enough that k matches are expected among its results, filtered
  afterwards;
* in between: ``search_knn_allowed`` (the graph walk returns only allowed
  nodes).

Whenever a graph search returns fewer than k hits while at least k memories
match, its breadth is quadrupled and it runs again; past the number of
matches the exact scan answers. So a filtered search gives k hits whenever k
memories match, at any selectivity.
"""

from __future__ import annotations

import numpy as np
import quarnel_core as q

__all__ = ["search", "default_ef", "EXACT_MAX", "POST_FILTER_SHARE"]

EXACT_MAX = 4096
POST_FILTER_SHARE = 0.5



def default_ef(k: int) -> int:
    """The search breadth used when the caller gives none."""
    return max(64, 2 * k)


Found = tuple[list[int], list[float]]


def _knn(engine: q.KVEngine, query: np.ndarray, k: int, ef: int) -> Found:
    found = engine.search_knn(query, k, max(ef, k))
    return ([o for o, _ in found], [d for _, d in found])


def _lists(arrays: tuple[np.ndarray, np.ndarray]) -> Found:
    return arrays[0].tolist(), arrays[1].tolist()


def search(engine: q.KVEngine, query: np.ndarray, k: int, ef: int | None, live: int,
           allowed: np.ndarray | None = None) -> Found:
    """(offsets, distances) of the k nearest live memories, nearest first;
    with allowed (sorted uint64 offsets), only among those."""
    ef = max(ef or default_ef(k), k)
    if allowed is None:
        want = min(k, live)
        offsets, distances = _knn(engine, query, k, ef)
        while len(offsets) < want and ef < live:
            ef *= 4
            offsets, distances = _knn(engine, query, k, ef)
        return offsets, distances

    matches = len(allowed)
    want = min(k, matches)
    if want == 0:
        return [], []
    if matches <= EXACT_MAX:
        return _lists(engine.search_exact(query, allowed, k))
    share = matches / max(live, 1)
    if share >= POST_FILTER_SHARE:
        wide = int(np.ceil(ef / share))
        offsets, distances = _knn(engine, query, wide, wide)
        keep = np.isin(np.array(offsets, np.uint64), allowed, assume_unique=True).tolist()
        found = [(o, d) for o, d, kept in zip(offsets, distances, keep) if kept][:k]
        if len(found) >= want:
            return [o for o, _ in found], [d for _, d in found]
    while ef < matches:
        offsets, distances = _lists(engine.search_knn_allowed(query, k, allowed, ef))
        if len(offsets) >= want:
            return offsets, distances
        ef *= 4
    return _lists(engine.search_exact(query, allowed, k))
