"""Catching a catalog up with the writes other engines (in this process or
others) committed to the same file since it last looked.

``Marks`` holds the engine's commit token as of the catalog's last look.
``unchanged`` compares it with the engine's (one header read, no system
call): the price of an operation when nothing happened. ``apply`` asks the
engine for the nodes created and tombstoned since (``changes_since``),
reads the new nodes' identities and envelopes, and feeds them to the
catalog oldest first (``Catalog.take``: a known key at an older node moves
to the newer one), then the tombstones (``Catalog.drop``: only a key's
current node takes its key away). The cost grows with the changes, not with
the store. The catalog's own writes are among the changes too and change
nothing (``take`` knows their offsets already).

A token of None from the engine (a repair after a killed writer, a file
replaced, a token of another file) cannot be followed: the caller reloads
the catalog in full.

Not thread-safe: the caller holds the layer's exclusive lock.
"""

from __future__ import annotations

import logging
from collections.abc import Callable

import numpy as np
import quarnel_core as q

from ._catalog import Catalog, Entry
from ._envelope import read_keys
from ._forget_where import INTENT_PREFIX


__all__ = ["Marks", "apply"]

log = logging.getLogger("quarnel.memory")


class Marks:
    """The engine's commit token as of the catalog's last look."""

    __slots__ = ("token",)

    def __init__(self, engine: q.KVEngine) -> None:
        self.token = engine.commit_token()

    def unchanged(self, engine: q.KVEngine) -> bool:
        return engine.commit_token() == self.token


def _entry_reader(engine: q.KVEngine) -> Callable[[int], Entry]:
    """entry_of(offset) for the catalog: the metadata and stamps of a node it
    holds, read from the node's envelope (a tombstoned node keeps its text)."""
    def entry_of(offset: int) -> Entry:
        _, metas, unreadable, stamps = read_keys([engine.get_text(offset)])
        return ({}, (None, None, None)) if unreadable else (metas[0], stamps[0])
    return entry_of


def apply(engine: q.KVEngine, catalog: Catalog, marks: Marks) -> bool:
    """Brings catalog up to the engine's last commit; False when the engine
    cannot tell the changes (reload in full, then take new Marks).
    Returns True when the catalog is current."""
    new, deleted, token = engine.changes_since(marks.token)
    if token is None:
        return False
    entry_of = _entry_reader(engine)
    gone = set(deleted.tolist())
    # A node both made and tombstoned since the last look takes no part:
    # the tombstone of the version it replaced came with it.
    fresh = [o for o in new.tolist() if o not in gone and o not in catalog.off_to_key]
    if fresh:
        ids = engine.get_ids(np.array(fresh, np.uint64)).tolist()
        keys, metas, unreadable, stamps = read_keys([engine.get_text(o) for o in fresh])
        if unreadable:
            log.warning("%d new nodes of %s are not memories: left out of the catalog",
                        len(unreadable), engine)
        for offset, ident, key, meta, st in zip(fresh, ids, keys, metas, stamps):
            # A removal's intent is the writer's own business (_forget_where.py).
            if key is not None and not key.startswith(INTENT_PREFIX):
                catalog.take(key, ident, offset, meta, st, entry_of)
    for offset in gone:
        catalog.drop(offset, entry_of)
    marks.token = token
    return True
