"""Nearest memories, plain or restricted to those whose metadata matches.

Plain: the engine's HNSW search with breadth DEFAULT_EF (at least k: the
engine returns at most ef_search results, whatever k is), widened while the
graph gives fewer than k. The index links each node to its 16 nearest on
every level, so it needs a wider breadth than an index with more links on
level 0 for the same recall: measured on real 256-dim sentence embeddings
(bench/results/filtered_recall.md), breadth 64 finds 0.93 of the exact top
10 at 20,000 memories and 0.91 at 100,000, breadth 384 finds 0.989 and 0.974,
at least what chromadb's defaults find on the same vectors, at a third of
its query time.

Filtered: the metadata index gives the sorted offsets of the m matching
memories (a share s = m / n of the store), and the search is picked by
cost:

* an exact scan of just those (``search_exact``), whose cost grows with m:
  when m <= EXACT_MAX, or when m * s <= EXACT_PRODUCT (scaled by the
  breadth against FILTERED_EF);
* otherwise ``search_knn_allowed``: the graph walk returns only allowed
  nodes, and its cost grows with ef / s (it measures the others it passes).

The two costs cross where m * s is about constant (measured at 100,000
memories: at 10% the scan takes 0.6 ms and the walk 1.7 ms, at 25% 3.5 ms
against 0.7 ms; at 20,000, at 50%, 0.5 ms against 0.3 ms). The scan is
always right; the walk at FILTERED_EF finds 0.96 of the exact top 10 at 50%
and 25% of 100,000, at most 1.2 times a plain recall at DEFAULT_EF. A plain
search filtered afterwards costs as much as the allowed walk at every share
measured, and a walk of the matches alone (two hops past the others) found
less than the allowed walk for its time at every share, so the layer uses
neither.

Whenever a graph search returns fewer than k hits while at least k memories
match, its breadth is quadrupled and it runs again; past the number of
matches the exact scan answers. So a filtered search gives k hits whenever k
memories match, at any selectivity.
"""

from __future__ import annotations

import numpy as np
import quarnel_core as q

__all__ = ["search", "default_ef", "scans_exactly", "DEFAULT_EF", "EXACT_MAX", "EXACT_PRODUCT", "FILTERED_EF"]

DEFAULT_EF = 384
EXACT_MAX = 4096
EXACT_PRODUCT = 3000
FILTERED_EF = 100
Found = tuple[list[int], list[float]]


def default_ef(k: int, filtered: bool = False) -> int:
    """The search breadth used when the caller gives none."""
    return max(FILTERED_EF if filtered else DEFAULT_EF, 2 * k)


def scans_exactly(matches: int, live: int, ef: int) -> bool:
    """Whether an exact scan of the matches costs less than the allowed walk
    of breadth ef, for matches of live memories."""
    return matches <= EXACT_MAX or \
        matches * matches / max(live, 1) <= EXACT_PRODUCT * ef / FILTERED_EF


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
    ef = max(ef or default_ef(k, filtered=True), k)
    if scans_exactly(matches, live, ef):
        return _lists(engine.search_exact(query, allowed, k))
    want = min(k, matches)
    while ef < matches:
        offsets, distances = _lists(engine.search_knn_allowed(query, k, allowed, ef))
        if len(offsets) >= want:
            return offsets, distances
        ef *= 4
    return _lists(engine.search_exact(query, allowed, k))
