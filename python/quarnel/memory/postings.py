"""The metadata index: (key, value) -> the sorted offsets of the live
memories whose metadata holds that pair.

Kept in memory and rebuilt at open from the envelopes. Each pair's offsets
are a sorted numpy uint64 array plus the changes since it was last built
(offsets added, offsets removed); a lookup folds the changes in first, so a
run of single writes costs O(1) each and the next lookup pays one merge.
New nodes always get larger offsets than every older node of the file, so
additions usually just append.
"""

from __future__ import annotations

import threading
from collections.abc import Iterable, Mapping

import numpy as np

__all__ = ["Postings"]

_EMPTY = np.zeros(0, np.uint64)


class _List:
    __slots__ = ("array", "added", "removed")

    def __init__(self) -> None:
        self.array = _EMPTY
        self.added: list[int] = []
        self.removed: set[int] = set()

    def settle(self) -> np.ndarray:
        if self.added or self.removed:
            a = self.array
            if self.removed:
                gone = np.fromiter(self.removed, np.uint64, len(self.removed))
                a = a[~np.isin(a, gone)]
                added = [x for x in self.added if x not in self.removed]
            else:
                added = self.added
            if added:
                extra = np.array(added, np.uint64)
                a = np.concatenate([a, extra])
                if len(a) > 1 and not (a[1:] > a[:-1]).all():
                    a = np.unique(a)
            self.array = a
            self.added, self.removed = [], set()
        return self.array

    def size(self) -> int:
        return len(self.array) + len(self.added) - len(self.removed)


class Postings:
    """The in-memory (key, value) -> offsets index of the live memories."""

    def __init__(self) -> None:
        self._lists: dict[tuple[str, str], _List] = {}
        # Lookups run under the layer's shared lock, concurrently: folding the
        # changes into a list is theirs to serialise.
        self._settling = threading.Lock()

    @classmethod
    def build(cls, entries: Iterable[tuple[int, Mapping[str, str]]]) -> "Postings":
        """From (offset, metadata) pairs, all at once."""
        groups: dict[tuple[str, str], list[int]] = {}
        for offset, metadata in entries:
            for pair in metadata.items():
                groups.setdefault(pair, []).append(offset)
        p = cls()
        for pair, offsets in groups.items():
            lst = _List()
            lst.array = np.unique(np.array(offsets, np.uint64))
            p._lists[pair] = lst
        return p

    def add(self, offset: int, metadata: Mapping[str, str]) -> None:
        for pair in metadata.items():
            lst = self._lists.get(pair)
            if lst is None:
                lst = self._lists[pair] = _List()
            if offset in lst.removed:
                lst.removed.discard(offset)
            else:
                lst.added.append(offset)

    def remove(self, offset: int, metadata: Mapping[str, str]) -> None:
        for pair in metadata.items():
            lst = self._lists.get(pair)
            if lst is not None:
                lst.removed.add(offset)

    def count(self, key: str, value: str) -> int:
        """About how many live memories hold key=value (exact once settled)."""
        lst = self._lists.get((key, value))
        return 0 if lst is None else lst.size()

    def lookup(self, where: Mapping[str, str]) -> np.ndarray:
        """The sorted offsets of the memories that hold every pair of where
        (an empty where matches nothing here: callers search unfiltered)."""
        lists = []
        for pair in where.items():
            lst = self._lists.get(pair)
            if lst is None:
                return _EMPTY
            lists.append(lst)
        if not lists:
            return _EMPTY
        with self._settling:
            arrays = sorted((lst.settle() for lst in lists), key=len)
        out = arrays[0]
        for a in arrays[1:]:
            if not len(out):
                break
            out = np.intersect1d(out, a, assume_unique=True)
        return out

    def settle_all(self) -> None:
        """Folds every list's changes in and drops the empty lists."""
        for lst in self._lists.values():
            lst.settle()
        for pair in [p for p, lst in self._lists.items() if not len(lst.array)]:
            del self._lists[pair]
