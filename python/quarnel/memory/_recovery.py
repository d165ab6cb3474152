"""Opening a memory store: the catalog rebuilt from the file, damage refused,
and an update or a removal of many memories (_forget_where.py) that a crash
interrupted finished.

Every live node is one memory (_envelope.py): one readable envelope, a vector
of the store's one dimension, a key no other memory has and an identity (the
node's id) no other memory has, with one exception. ``update`` writes a
memory's new node first, then copies its links to it, then tombstones the
old node. A crash in between leaves two live nodes with the same key and the
same identity: the newer one (the larger offset: the engine allocates
upwards) is the update's result, so the links are copied again (the copy
adds only what is missing) and the older node is tombstoned. Running this
again after a crash during it is harmless.

Anything else is damage, and the opening refuses the file before it writes
anything: a file none of whose nodes holds an envelope is not a memory store
(ValueError); one where only some memories cannot be read (a text that is not
UTF-8 among them) is a damaged memory file (RuntimeError naming the salvage
command), never opened with those memories silently left out or replaced.

A file that was not closed cleanly is rolled back and repaired by the
engine's opening, which writes to it: ``refuse_before_rollback`` makes the
same checks first, on the nodes the rollback keeps as the file's bytes
show them (_rollback_view.py), so that such a file too is refused unchanged.
"""

from __future__ import annotations

import gc
import mmap
import os
import shlex
from collections import Counter, defaultdict
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field

import numpy as np

from quarnel._layout import NODE_RECORD_OFFSETS, VECTOR_HEAD_OFFSETS

from ._catalog import Catalog
from ._links import copy_edges
from ._engine_file import EngineFile
from ._envelope import Stamps, decode_fields, read_keys
from ._forget_where import finish as finish_forgets, pending as forgets_pending
from ._lexical import Lexical
from ._live_read import read_live
from ._rollback_view import kept_nodes

__all__ = ["Loaded", "load", "refuse_before_rollback", "damaged_file_error", "DAMAGED"]

DAMAGED = "Damaged memory file: "
NOT_MEMORIES = "holds nodes that are not memories (a database written through KVEngine directly?)"


@dataclass
class Loaded:
    """What the opening found: the catalog, the store's dimension (None
    when there is no memory) and the updates it finished."""

    catalog: Catalog
    dim: int | None
    updates_finished: int = 0


@dataclass
class _Damage:
    """The nodes that are not one sound memory, each with why."""

    total: int
    nodes: dict[int, str] = field(default_factory=dict)

    def add(self, indexes, reason: str) -> None:
        for i in indexes:
            self.nodes.setdefault(i, reason)


def damaged_file_error(path: str, bad: int, total: int, reasons: list[str]) -> RuntimeError:
    """The opening's refusal of a damaged memory file."""
    why = "; ".join(reasons)
    return RuntimeError(
        f"{DAMAGED}{path}: {bad} of {total} memories could not be read ({why}). The file was "
        f"not changed; copy out the readable memories with "
        f"`quarnel-check --salvage {shlex.quote(path)} OUT`")


@contextmanager
def _collector_paused() -> Iterator[None]:
    """The cyclic garbage collector off while the catalog's many small,
    acyclic objects are made (it would otherwise walk them again and again)."""
    was = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was:
            gc.enable()


def _dimensions(path: str, offsets: np.ndarray) -> np.ndarray:
    """The vector dimension of each node, read from the file's bytes (a
    read-only mapping: the records the engine listed, their vector heads);
    -1 where a record's vector lies outside the file."""
    vector_field = NODE_RECORD_OFFSETS["vector"]
    dimension_field = VECTOR_HEAD_OFFSETS["dimension"]
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as view:
        words = np.frombuffer(view, np.uint64, len(view) // 8)
        halves = np.frombuffer(view, np.uint32, len(view) // 4)
        try:
            vectors = words[(offsets + vector_field) // 8]
            sound = (vectors % 4 == 0) & (vectors + dimension_field + 4 <= len(view))
            dims = np.full(len(offsets), -1, np.int64)
            dims[sound] = halves[(vectors[sound] + dimension_field) // 4]
        finally:
            del words, halves
    return dims


def _check_dimensions(dims: np.ndarray, readable: np.ndarray, damage: _Damage) -> int:
    """The store's dimension: that of most readable memories; the others are damage."""
    mine = dims[readable]
    if mine[0] >= 1 and (mine == mine[0]).all():
        return int(mine[0])
    values, counts = np.unique(mine, return_counts=True)
    dim = int(values[np.argmax(counts)])
    if len(values) > 1 or dim < 1:
        others = np.flatnonzero(readable & (dims != dim)).tolist()
        damage.add(others, f"vectors of {len(values) - 1} other dimensions than {dim}")
    return dim


def _check_keys(keys: list[str | None], ids: list[int] | np.ndarray, distinct: bool,
                damage: _Damage) -> list[int]:
    """The indexes of older nodes of a key that are the newer node's update
    under way (same key, same identity); nodes sharing a key across
    identities, or an identity across keys, are damage. distinct: every
    key and every identity is known to appear once."""
    if distinct and not damage.nodes:
        return []  # the common case, without a look at each node
    ids = ids.tolist() if isinstance(ids, np.ndarray) else ids
    by_key: defaultdict[str, list[int]] = defaultdict(list)
    for i, key in enumerate(keys):
        if key is not None and i not in damage.nodes:
            by_key[key].append(i)
    older: list[int] = []
    kept: list[int] = []
    for nodes in by_key.values():
        if len(nodes) > 1:
            if len({ids[i] for i in nodes}) != 1:
                damage.add(nodes, "memories sharing a key with other identities")
                continue
            older.extend(nodes[:-1])
        kept.append(nodes[-1])
    owners = Counter(ids[i] for i in kept)
    if len(owners) != len(kept):
        damage.add((i for i in kept if owners[ids[i]] > 1),
                   "memories sharing an identity with other keys")
    return older


def _find_damage(path: str, offsets: np.ndarray, ids: list[int] | np.ndarray,
                 keys: list[str | None],
                 unreadable: dict[int, str], distinct: bool,
                 dims: np.ndarray | None = None) -> tuple[int, list[int]]:
    """The store's dimension and the older nodes of updates under way;
    ValueError or RuntimeError when the file is not a sound memory store.
    dims: the nodes' vector dimensions as the engine found them (None: read
    from the file's bytes)."""
    total = len(keys)
    if len(unreadable) == total:
        raise ValueError(f"{path} {NOT_MEMORIES}")
    damage = _Damage(total)
    damage.add(unreadable, "texts that are not memory envelopes")
    example = next(iter(unreadable.values()), None)
    readable = np.ones(total, bool)
    readable[list(unreadable)] = False
    dim = _check_dimensions(_dimensions(path, offsets) if dims is None else dims, readable,
                            damage)
    older = _check_keys(keys, ids, distinct, damage)
    if damage.nodes:
        reasons = Counter(damage.nodes.values())
        listed = [f"{n} {reason}" for reason, n in reasons.items()]
        if example is not None:
            listed.append(f"the first says: {example}")
        raise damaged_file_error(path, len(damage.nodes), total, listed)
    return dim, older


def _not_utf8(byte: int) -> str:
    return f"not a memory envelope: the text is not UTF-8 (byte {byte})"


def _read_envelopes(raws: list[str | None], undecodable: dict[int, str]
                    ) -> tuple[list[str | None], list[dict[str, object] | None], dict[int, str],
                               list[Stamps]]:
    """read_keys of the texts, with the ones that are not UTF-8 unreadable."""
    keys, metas, unreadable, stamps = read_keys(raws)
    unreadable.update(undecodable)
    return keys, metas, unreadable, stamps


def refuse_before_rollback(path: str) -> None:
    """The opening's checks on the memories that the engine's rollback of
    the crashed file at path will keep, read-only, before the engine opens it.

    Raises:
        ValueError: no kept node is a memory (an engine's file).
        RuntimeError: some kept memories cannot be read ("Damaged memory
            file: "); nothing was written.
    """
    kept = kept_nodes(path)
    if not kept.offsets:
        return
    with _collector_paused():
        undecodable = {i: _not_utf8(byte) for i, byte in kept.undecodable.items()}
        keys, _, unreadable, _ = _read_envelopes(kept.texts, undecodable)
        distinct = len(set(keys)) == len(set(kept.ids)) == len(keys)
        _find_damage(path, np.array(kept.offsets, np.uint64), kept.ids, keys, unreadable,
                     distinct)


def load(file: EngineFile) -> Loaded:
    """Reads every live node's envelope into a new catalog (in a few calls
    of the extension, _live_read.py; the keyword index starts on the texts
    once they are read); finishes interrupted updates.

    Raises:
        ValueError: no node of the file is a memory (an engine's file).
        RuntimeError: some memories cannot be read ("Damaged memory file: ");
            nothing was written (a crashed file is checked first, by
            refuse_before_rollback).
    """
    reader = _text_reader(file)
    keywords = Lexical(reader)
    started: list[bool] = []

    def start_keywords(offsets: np.ndarray, texts: Sequence[str]) -> None:
        keywords.start(offsets, texts)
        started.append(True)

    with _collector_paused():
        live = read_live(file.reads, start_keywords)
        if not len(live.offsets):
            return Loaded(Catalog(reader, {}), None)
        offsets, keys, metas, texts, stamps = (live.offsets, live.keys, live.metadatas,
                                               live.texts, live.stamps)
        unreadable = live.unreadable
        unreadable.update((i, _not_utf8(byte)) for i, byte in live.undecodable.items())
        # Built at once in the common case (every node readable, each key and
        # identity once); a file with an unreadable node is refused below.
        # The keyword index was started on the texts as soon as they were read.
        catalog = None if unreadable else Catalog.build(
            offsets, keys, live.ids, metas, stamps, read_texts=reader,
            texts=None if started else texts, keywords=keywords if started else None)
        distinct = (catalog is not None and len(catalog) == len(offsets)
                    and catalog.identities_distinct())
        dim, older = _find_damage(os.fspath(file.path), offsets, live.ids, keys, unreadable,
                                  distinct, live.dims)
        olders = [(int(offsets[i]), keys[i]) for i in older]
        if older or catalog is None:
            gone = set(older)
            keep = [i for i in range(len(keys)) if i not in gone]
            offs, ids, keys, metas, stamps, texts = (
                [column[i] for i in keep]
                for column in (offsets.tolist(), live.ids.tolist(), keys, metas, stamps, texts))
            catalog = Catalog.build(offs, keys, ids, metas, stamps, read_texts=reader,
                                    texts=texts)

    if file.shared and (olders or forgets_pending(catalog)):
        # Another process may be finishing them too: under the write lock,
        # and only what is still undone.
        with file.write_scope():
            olders = [(old, key) for old, key in olders if not file.reads.is_deleted(old)]
            for old, key in olders:
                _finish_update(file, catalog, old, key)
            finish_forgets(file, catalog)
    else:
        for old, key in olders:
            _finish_update(file, catalog, old, key)
        finish_forgets(file, catalog)
    return Loaded(catalog, dim, len(olders))


def _text_reader(file: EngineFile) -> Callable[[list[int]], list[str]]:
    """Reads memories' texts by node offset from the file as it is when called."""
    def read(offsets: list[int]) -> list[str]:
        get_text = file.reads.get_text
        return [text for _, text, _, _ in decode_fields([get_text(o) for o in offsets])]
    return read


def _finish_update(file: EngineFile, catalog: Catalog, old: int, key: str) -> None:
    """The older node of a key, the same memory as its current node: its
    links go to the current node, then it is tombstoned."""
    new = catalog.key_to_off[key]
    copy_edges(file.add_edge, file.reads, catalog, old, new)
    file.delete_node(old)
