"""The catalog: which node holds each memory, kept in memory.

Maps a memory's key to its current node's offset and back, its identity (the
node's 64-bit id, kept across updates) to the current node, and holds the
metadata index (_postings.py). Built from the file's nodes at every opening
(``Catalog.build``, called by _recovery.py); changed by the layer after each
engine write succeeds, and by the catch-up with other processes' writes
(_catch_up.py: ``take`` and ``drop``), never assigned from outside. Every
change goes through ``add``, ``remove`` and ``replace``, so that what hangs
off the catalog follows it.

The rule for a node read from the file (the catch-up's, and the opening's
for an update a crash cut short): a node whose key the catalog has at an
older node is that memory's newer version, and the key moves to it; a node
older than the key's current one changes nothing.

Not thread-safe: changed under the layer's exclusive lock, read under its
shared lock (the metadata index serialises its own lookups).
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence

from ._postings import Postings

__all__ = ["Catalog"]


class Catalog:
    """key <-> offset <-> identity of the live memories, and their metadata index."""

    def __init__(self) -> None:
        self.key_to_off: dict[str, int] = {}
        self.off_to_key: dict[int, str] = {}
        self.id_to_off: dict[int, int] = {}
        self.off_to_id: dict[int, int] = {}
        self.postings = Postings()

    @classmethod
    def build(cls, offsets: Sequence[int], keys: Sequence[str], ids: Sequence[int],
              metadatas: Sequence[Mapping[str, str]]) -> Catalog:
        """The catalog of the live memories given as columns, one row per
        node: offsets ascending, each key and each identity in one row.

        Raises:
            ValueError: the columns are not of one length.
        """
        if not len(offsets) == len(keys) == len(ids) == len(metadatas):
            raise ValueError(f"{len(offsets)} offsets, {len(keys)} keys, {len(ids)} identities "
                             f"and {len(metadatas)} metadatas: they must be as many")
        catalog = cls()
        catalog.key_to_off = dict(zip(keys, offsets))
        catalog.off_to_key = dict(zip(offsets, keys))
        catalog.id_to_off = dict(zip(ids, offsets))
        catalog.off_to_id = dict(zip(offsets, ids))
        catalog.postings = Postings.build(zip(offsets, metadatas), ascending=True)
        return catalog

    def __len__(self) -> int:
        return len(self.key_to_off)

    def add(self, key: str, ident: int, offset: int, metadata: Mapping[str, str]) -> None:
        """A new memory (or a new node of one, after replace's removal)."""
        self.key_to_off[key] = offset
        self.off_to_key[offset] = key
        self.id_to_off[ident] = offset
        self.off_to_id[offset] = ident
        self.postings.add(offset, metadata)

    def remove(self, key: str, metadata: Mapping[str, str]) -> tuple[int, int]:
        """Drops a memory; returns (offset, identity) of the node it had."""
        offset = self.key_to_off.pop(key)
        del self.off_to_key[offset]
        ident = self.off_to_id.pop(offset)
        del self.id_to_off[ident]
        self.postings.remove(offset, metadata)
        return offset, ident

    def replace(self, key: str, offset: int, old_metadata: Mapping[str, str],
                metadata: Mapping[str, str]) -> int:
        """Moves a memory to a new node (update); returns the old offset."""
        old, ident = self.remove(key, old_metadata)
        self.add(key, ident, offset, metadata)
        return old

    def take(self, key: str, ident: int, offset: int, metadata: Mapping[str, str],
             metadata_of: Callable[[int], Mapping[str, str]]) -> bool:
        """A committed node read from the file, as the newest version of key
        unless the catalog knows it or a newer node of key already.
        metadata_of(offset) gives the metadata of a node the catalog holds
        (to take it out of the index). Returns whether the catalog changed."""
        if offset in self.off_to_key:
            return False
        current = self.key_to_off.get(key)
        if current is not None and current > offset:
            return False
        if current is not None and self.off_to_id[current] == ident:
            self.replace(key, offset, metadata_of(current), metadata)
            return True
        if current is not None:  # forgotten and remembered again meanwhile
            self.remove(key, metadata_of(current))
        holder = self.id_to_off.get(ident)
        if holder is not None:  # the identity under another key: that node is gone
            self.remove(self.off_to_key[holder], metadata_of(holder))
        self.add(key, ident, offset, metadata)
        return True

    def drop(self, offset: int, metadata_of: Callable[[int], Mapping[str, str]]) -> bool:
        """A node tombstoned in the file: its memory leaves when the node is
        its key's current one. Returns whether the catalog changed."""
        key = self.off_to_key.get(offset)
        if key is None:
            return False
        self.remove(key, metadata_of(offset))
        return True

    def current(self, ident: int) -> int | None:
        """The live node of an identity, None when it was forgotten."""
        return self.id_to_off.get(ident)
