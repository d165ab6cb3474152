"""Links between memories: engine edges read and written through identities.

A link is an engine edge from the source memory's current node. Its target
is whatever node the target memory had when the link was made; it is
resolved through that node's id (the memory's identity): an edge to a
superseded node counts for the current node of the same memory, an edge to
a forgotten memory does not count at all. Linking a pair again sets a new
weight: the latest edge's weight wins, the first edge's position stays.

The engine removes no edge: ``unlink`` adds one more edge to the pair with
the weight NaN (UNLINKED), which ``link`` never writes (it refuses weights
that are not finite), and a pair whose latest weight is NaN has no link.
Linking the pair again after that makes a link anew (the latest weight
wins), placed where the pair was first linked.
"""

from __future__ import annotations

import numpy as np
import quarnel_core as q

from ._catalog import Catalog

__all__ = ["resolved_edges", "copy_edges", "UNLINKED"]

UNLINKED = float("nan")


def resolved_edges(engine: q.KVEngine, catalog: Catalog, offset: int) -> list[tuple[int, float]]:
    """The node's links as (current target offset, weight): one per target
    memory, the latest weight, in the order first linked, forgotten targets
    left out."""
    edges = engine.get_edges(offset)
    if not edges:
        return []
    ids = engine.get_ids(np.fromiter((t for t, _ in edges), np.uint64, len(edges)))
    out: dict[int, float] = {}
    for (_, weight), ident in zip(edges, ids.tolist()):
        current = catalog.current(ident)
        if current is not None:
            out[current] = weight
    return [(t, w) for t, w in out.items() if w == w]  # NaN: unlinked


def copy_edges(add_edge, engine: q.KVEngine, catalog: Catalog, source: int, dest: int) -> int:
    """Gives dest every resolved link of source that dest does not have with
    the same weight yet (so that running it again after a crash finishes the
    copy and adds nothing twice). add_edge(src, dst, weight) writes one edge
    (growing the file when needed). Returns the number of edges written."""
    have = dict(resolved_edges(engine, catalog, dest))
    written = 0
    for target, weight in resolved_edges(engine, catalog, source):
        if have.get(target) != weight:
            add_edge(dest, target, weight)
            have[target] = weight
            written += 1
    return written
