"""Spreading activation over the memories' links, for ``Memory.focus``.

The engine's context manager's rule, walked over the links as the layer
resolves them (_links.py: through identities, the latest weight of a pair,
forgotten and unlinked targets left out), with its defaults: two steps,
five memories. An item is a (memory's node, activation, depth); from the
start (activation 1.0, depth 0) every item of depth below ``depth`` whose
activation is at least the threshold 0.1 passes ``activation * weight *
0.8`` (float32, in that order) to each link's target that it raises, in a
first-in first-out order. The memories raised are ranked by their best
activation, highest first (ties: first reached first); the start is left
out.

Reads only; runs under the layer's shared lock.
"""

from __future__ import annotations

from collections import deque

import numpy as np
import quarnel_core as q

from ._catalog import Catalog
from ._links import resolved_edges

__all__ = ["spread", "DECAY", "THRESHOLD"]

DECAY = np.float32(0.8)
THRESHOLD = np.float32(0.1)


def spread(engine: q.KVEngine, catalog: Catalog, start: int, depth: int, limit: int
           ) -> list[int]:
    """The current offsets of at most limit memories reached from start, most active first."""
    best: dict[int, np.float32] = {start: np.float32(1.0)}
    order: dict[int, int] = {}
    queue = deque([(start, np.float32(1.0), 0)])
    edges_of: dict[int, list[tuple[int, float]]] = {}
    while queue:
        node, activation, d = queue.popleft()
        if d >= depth or THRESHOLD > activation:
            continue
        edges = edges_of.get(node)
        if edges is None:
            edges = edges_of[node] = resolved_edges(engine, catalog, node)
        for target, weight in edges:
            new = np.float32(activation * np.float32(weight)) * DECAY
            old = best.get(target)
            if old is None or new > old:
                best[target] = new
                order.setdefault(target, len(order))
                queue.append((target, new, d + 1))
    found = [o for o in order if o != start]
    found.sort(key=lambda o: (-float(best[o]), order[o]))
    return found[:limit]
