"""The catalog: which node holds each memory, kept in memory.

Maps a memory's key to its current node's offset and back, its identity (the
node's 64-bit id, kept across updates) to the current node, holds the
metadata index (_postings.py: metadata, times, expiry), the keyword index
(_lexical.py) and, for the memories that expire, when (``expires``).
``add``, ``remove`` and ``replace`` keep them all in step: every change of
the catalog is a change of each. Built from the file's nodes at every opening
(``Catalog.build``, called by _recovery.py); changed by the layer after each
engine write succeeds, and by the catch-up with other processes' writes
(_catch_up.py: ``take`` and ``drop``), never assigned from outside. Every
change goes through ``add``, ``remove`` and ``replace``, so that what hangs
off the catalog follows it.

The rule for a node read from the file (the catch-up's, and the opening's
for an update a crash cut short): a node whose key the catalog has at an
older node is that memory's newer version, and the key moves to it; a node
older than the key's current one changes nothing.

The identity maps (``id_to_off``, ``off_to_id``) of a built catalog are
made at their first use (the first write or catch-up, not the first
recall): ``build`` keeps its identity and offset columns until then.

Not thread-safe: changed under the layer's exclusive lock, read under its
shared lock (the metadata index serialises its own lookups; the identity
maps are made once, under either lock: two readers making them at once
each assign a whole, equal map).
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence

import numpy as np

from ._lexical import Lexical, TextReader
from ._postings import Postings, Stamps, expiring

_UNTIMED: Stamps = (None, None, None)
Entry = tuple[Mapping[str, object], Stamps]  # a held node's metadata and stamps

__all__ = ["Catalog"]


class Catalog:
    """key <-> offset <-> identity of the live memories, and their metadata index."""

    def __init__(self, read_texts: TextReader | None = None,
                 texts: dict[int, str] | None = None) -> None:
        self.key_to_off: dict[str, int] = {}
        self.off_to_key: dict[int, str] = {}
        self._id_to_off: dict[int, int] | None = {}
        self._off_to_id: dict[int, int] | None = {}
        # build's identities and offsets, until the identity maps are made
        self._identities: tuple[Sequence[int] | np.ndarray, Sequence[int]] | None = None
        self.postings = Postings()
        self.expires: dict[int, int] = {}  # offset -> microseconds, for those that expire
        self.keywords = Lexical(read_texts, texts)

    @property
    def id_to_off(self) -> dict[int, int]:
        """identity -> offset of the live memories."""
        if self._id_to_off is None:
            self._make_identity_maps()
        return self._id_to_off  # type: ignore[return-value]

    @property
    def off_to_id(self) -> dict[int, int]:
        """offset -> identity of the live memories."""
        if self._off_to_id is None:
            self._make_identity_maps()
        return self._off_to_id  # type: ignore[return-value]

    def _make_identity_maps(self) -> None:
        """The identity maps made from build's columns, at their first use."""
        identities = self._identities
        if identities is None:  # made meanwhile by another reader
            return
        ids, offsets = identities
        ids = ids.tolist() if isinstance(ids, np.ndarray) else ids
        self._off_to_id = dict(zip(offsets, ids))
        self._id_to_off = dict(zip(ids, offsets))
        self._identities = None

    @classmethod
    def build(cls, offsets: Sequence[int] | np.ndarray, keys: Sequence[str],
              ids: Sequence[int] | np.ndarray,
              metadatas: Sequence[Mapping[str, object]],
              stamps: Sequence[Stamps] | None = None, *, read_texts: TextReader | None = None,
              texts: Sequence[str] | None = None, keywords: Lexical | None = None) -> Catalog:
        """The catalog of the live memories given as columns, one row per
        node: offsets ascending (a list, or a uint64 array), each key and
        each identity (a list, or a uint64 array) in one row;
        stamps (created, updated, expires) per row, None: none has any.
        read_texts(offsets) gives memories' texts to the keyword index;
        texts, when given, are the rows' texts (indexed from them, not read
        again: many at once in the background, _lexical.py); keywords: a
        keyword index already started on the rows' texts (Lexical.start
        with these offsets), taken instead.

        Raises:
            ValueError: the columns are not of one length.
        """
        if not len(offsets) == len(keys) == len(ids) == len(metadatas):
            raise ValueError(f"{len(offsets)} offsets, {len(keys)} keys, {len(ids)} identities "
                             f"and {len(metadatas)} metadatas: they must be as many")
        if stamps is not None and len(stamps) != len(offsets):
            raise ValueError(f"{len(offsets)} offsets and {len(stamps)} stamps")
        array = offsets if isinstance(offsets, np.ndarray) else None
        offsets = offsets.tolist() if array is not None else offsets
        catalog = cls(read_texts)
        if keywords is not None:
            catalog.keywords = keywords
        elif texts is not None:
            catalog.keywords.start(array if array is not None else offsets, texts)
        catalog.key_to_off = dict(zip(keys, offsets))
        catalog.off_to_key = dict(zip(offsets, keys))
        catalog._id_to_off = catalog._off_to_id = None
        catalog._identities = (ids, offsets)
        catalog.postings = Postings.from_columns(offsets, metadatas, stamps, array=array)
        if stamps is not None:
            catalog.expires = expiring(offsets, stamps)
        return catalog

    def identities_distinct(self) -> bool:
        """Whether no identity is that of two live memories."""
        if self._identities is None:
            return len(self.id_to_off) == len(self.off_to_key)
        ids = self._identities[0]
        if not isinstance(ids, np.ndarray):
            return len(set(ids)) == len(ids)
        ordered = np.sort(ids)
        return not bool((ordered[1:] == ordered[:-1]).any())

    def __len__(self) -> int:
        return len(self.key_to_off)

    def add(self, key: str, ident: int, offset: int, metadata: Mapping[str, object],
            stamps: Stamps = _UNTIMED, text: str | None = None) -> None:
        """A new memory (or a new node of one, after replace's removal);
        text: the memory's text (None: the keyword index reads it)."""
        self.key_to_off[key] = offset
        self.off_to_key[offset] = key
        self.id_to_off[ident] = offset
        self.off_to_id[offset] = ident
        self.postings.add(offset, metadata, stamps)
        self.keywords.added(offset, text)
        if stamps[2] is not None:
            self.expires[offset] = stamps[2]

    def remove(self, key: str, metadata: Mapping[str, object],
               stamps: Stamps = _UNTIMED) -> tuple[int, int]:
        """Drops a memory (its metadata and stamps as the catalog has them);
        returns (offset, identity) of the node it had."""
        offset = self.key_to_off.pop(key)
        del self.off_to_key[offset]
        ident = self.off_to_id.pop(offset)
        del self.id_to_off[ident]
        self.postings.remove(offset, metadata, stamps)
        self.expires.pop(offset, None)
        self.keywords.removed(offset)
        return offset, ident

    def replace(self, key: str, offset: int, old_metadata: Mapping[str, object],
                metadata: Mapping[str, object], old_stamps: Stamps = _UNTIMED,
                stamps: Stamps = _UNTIMED, text: str | None = None) -> int:
        """Moves a memory to a new node (update); returns the old offset."""
        old, ident = self.remove(key, old_metadata, old_stamps)
        self.add(key, ident, offset, metadata, stamps, text)
        return old

    def live_offsets(self) -> list[int]:
        """The live memories' offsets, ascending (oldest node first)."""
        return sorted(self.off_to_key)

    def keyword_index(self):
        """The keyword index (_keywords.KeywordIndex), built at its first use."""
        return self.keywords.index(self.live_offsets)

    def is_expired(self, offset: int, now: int) -> bool:
        """Whether the memory at offset is expired at now (microseconds)."""
        expires = self.expires.get(offset)
        return expires is not None and expires <= now

    def take(self, key: str, ident: int, offset: int, metadata: Mapping[str, object],
             stamps: Stamps, entry_of: Callable[[int], Entry]) -> bool:
        """A committed node read from the file, as the newest version of key
        unless the catalog knows it or a newer node of key already.
        entry_of(offset) gives (metadata, stamps) of a node the catalog holds
        (to take it out of the indexes). Returns whether the catalog changed."""
        if offset in self.off_to_key:
            return False
        current = self.key_to_off.get(key)
        if current is not None and current > offset:
            return False
        if current is not None and self.off_to_id[current] == ident:
            old_metadata, old_stamps = entry_of(current)
            self.replace(key, offset, old_metadata, metadata, old_stamps, stamps)
            return True
        if current is not None:  # forgotten and remembered again meanwhile
            self.remove(key, *entry_of(current))
        holder = self.id_to_off.get(ident)
        if holder is not None:  # the identity under another key: that node is gone
            self.remove(self.off_to_key[holder], *entry_of(holder))
        self.add(key, ident, offset, metadata, stamps)
        return True

    def drop(self, offset: int, entry_of: Callable[[int], Entry]) -> bool:
        """A node tombstoned in the file: its memory leaves when the node is
        its key's current one. Returns whether the catalog changed."""
        key = self.off_to_key.get(offset)
        if key is None:
            return False
        self.remove(key, *entry_of(offset))
        return True

    def current(self, ident: int) -> int | None:
        """The live node of an identity, None when it was forgotten."""
        return self.id_to_off.get(ident)

