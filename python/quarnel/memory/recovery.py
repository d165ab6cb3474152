"""Opening a memory store: the catalog rebuilt from the file, and an update
that a crash interrupted finished.

Every live node is one memory (envelope.py). ``update`` writes a memory's new
node first, then copies its links to it, then tombstones the old node. A
crash in between leaves two live nodes with the same key and identity: the
newer one (the larger offset: the engine allocates upwards) is the update's
result, so the links are copied again (the copy adds only what is missing)
and the older node is tombstoned. Running this again after a crash during
it is harmless.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .catalog import Catalog
from .engine_file import EngineFile
from .envelope import decode_keys
from .links import copy_edges
from .postings import Postings

__all__ = ["Loaded", "load"]


@dataclass
class Loaded:
    """What the opening found: the catalog, the store's dimension (None
    when there is no memory) and the updates it finished."""

    catalog: Catalog
    dim: int | None
    updates_finished: int = 0


def load(file: EngineFile) -> Loaded:
    """Reads every live node's envelope into a new catalog; finishes
    interrupted updates. ValueError when a node is not a memory."""
    engine = file.engine
    offsets = np.array(sorted(engine.get_all_node_offsets()), np.uint64)
    if not len(offsets):
        return Loaded(Catalog(), None)
    ids = engine.get_ids(offsets).tolist()
    offs = offsets.tolist()
    get_text = engine.get_text
    try:
        keys, metas = decode_keys([get_text(o) for o in offs])
    except ValueError:
        raise ValueError(f"{file.path} holds nodes that are not memories (a database written "
                         f"through KVEngine directly?)") from None
    dim = int(engine.get_vector(offs[-1]).shape[0])

    newest = dict(zip(keys, range(len(keys))))  # key -> index of its newest node
    older: list[int] = []  # indexes of older nodes of a key (an update under way)
    if len(newest) != len(keys):
        keep = sorted(newest.values())
        kept = set(keep)
        older = [i for i in range(len(keys)) if i not in kept]
        offs_kept, ids_kept, keys_kept, metas_kept = (
            [column[i] for i in keep] for column in (offs, ids, keys, metas))
    else:
        offs_kept, ids_kept, keys_kept, metas_kept = offs, ids, keys, metas

    catalog = Catalog()
    catalog.key_to_off = dict(zip(keys_kept, offs_kept))
    catalog.off_to_key = dict(zip(offs_kept, keys_kept))
    catalog.id_to_off = dict(zip(ids_kept, offs_kept))
    catalog.off_to_id = dict(zip(offs_kept, ids_kept))
    catalog.postings = Postings.build(zip(offs_kept, metas_kept))

    finished = 0
    for i in older:
        finished += _finish_update(file, catalog, offs[i], ids[i], keys[i])
    return Loaded(catalog, dim, finished)


def _finish_update(file: EngineFile, catalog: Catalog, old: int, ident: int, key: str) -> int:
    """The older node of a key: its links go to the key's current node
    (when it is the same memory), then it is tombstoned."""
    new = catalog.key_to_off[key]
    same = catalog.off_to_id[new] == ident
    if same:
        copy_edges(lambda s, t, w: file.call(lambda e: e.add_edge(s, t, w)),
                   file.engine, catalog, old, new)
    file.engine.delete_node(old)
    return int(same)
