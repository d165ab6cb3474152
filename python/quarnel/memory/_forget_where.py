"""Forgetting many memories in one step: all of them or none, across a crash.

The engine's tombstone is one bit per node, set by its own store; a kill
between two of them would leave some of a batch forgotten. So a removal of
more than one memory first writes an intent: one engine batch of nodes
(all or none of a batch land, _engine_file.py) whose envelopes are
memories of a reserved key (INTENT_PREFIX and a random suffix) and the
metadata INTENT_MARK: "forget", their texts the identities to forget, in
hex, separated by spaces. Once the batch returns the removal is decided;
the memories' nodes are tombstoned one by one, then the intent's. An
opening that finds an intent (``finish``, from _recovery.py) tombstones
what it names and is still live, then the intent itself; running it again
after a crash during it is harmless.

In a shared file no intent is written: the removal runs inside one engine
write lock, whose bracket a crash rolls back whole, tombstones included.

A key that begins with INTENT_PREFIX is refused to callers (_store.py), so
no memory of theirs is ever taken for an intent.

Not thread-safe: under the layer's exclusive lock.
"""

from __future__ import annotations

import secrets
from collections.abc import Callable

import numpy as np

from . import _envelope as envelope
from ._catalog import Catalog
from ._engine_file import EngineFile

__all__ = ["INTENT_PREFIX", "INTENT_MARK", "forget_nodes", "finish", "pending"]

INTENT_PREFIX = "\x00forget:"
INTENT_MARK = "\x00quarnel"
IDS_PER_INTENT = 200_000  # 17 characters each: 3.4 MB of text


def forget_nodes(file: EngineFile, catalog: Catalog, offsets: list[int],
                 new_ident: Callable[[], int]) -> None:
    """Tombstones the memories at offsets (live nodes of the catalog) and
    drops them from the catalog: all of them, or after a crash none or all."""
    if not offsets:
        return
    engine = file.reads
    envs = [envelope.decode(engine.get_text(o)) for o in offsets]
    intents: list[int] = []
    if len(offsets) > 1 and not file.shared:
        idents = [catalog.off_to_id[o] for o in offsets]
        chunks = [idents[i:i + IDS_PER_INTENT] for i in range(0, len(idents), IDS_PER_INTENT)]
        bodies = [envelope.encode(INTENT_PREFIX + secrets.token_hex(8),
                                  " ".join(f"{i:x}" for i in chunk), {INTENT_MARK: "forget"})
                  for chunk in chunks]
        row = np.array(engine.get_vector(offsets[0]), np.float32)
        ids: list[int] = []
        while len(ids) < len(bodies):
            ident = new_ident()
            if ident not in ids:
                ids.append(ident)
        intents = file.insert_batch(np.array(ids, np.uint64), np.tile(row, (len(bodies), 1)),
                                    bodies, sum(len(b.encode()) + 4 * len(row) + 1024
                                                for b in bodies))
    for offset, env in zip(offsets, envs):
        file.delete_node(offset)
        catalog.remove(catalog.off_to_key[offset], env.metadata, env.stamps)
    for offset in intents:
        file.delete_node(offset)


def pending(catalog: Catalog) -> bool:
    """Whether the catalog holds intents of removals to finish."""
    return len(catalog.postings.lookup({INTENT_MARK: "forget"})) > 0


def finish(file: EngineFile, catalog: Catalog) -> int:
    """Finishes the removals whose intents the catalog holds (the opening's
    step); returns the memories it forgot."""
    intents = catalog.postings.lookup({INTENT_MARK: "forget"}).tolist()
    engine = file.reads
    forgotten = 0
    for intent in intents:
        env = envelope.decode(engine.get_text(intent))
        if not env.key.startswith(INTENT_PREFIX):
            continue
        for word in env.text.split():
            offset = catalog.current(int(word, 16))
            if offset is not None:
                gone = envelope.decode(engine.get_text(offset))
                file.delete_node(offset)
                catalog.remove(catalog.off_to_key[offset], gone.metadata, gone.stamps)
                forgotten += 1
        file.delete_node(intent)
        catalog.remove(env.key, env.metadata)
    return forgotten
