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
from collections import defaultdict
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


class Postings:
    """The in-memory (key, value) -> offsets index of the live memories."""

    def __init__(self) -> None:
        self._lists: dict[tuple[str, str], _List] = {}
        # Lookups run under the layer's shared lock, concurrently: folding the
        # changes into a list is theirs to serialise.
        self._settling = threading.Lock()

    @classmethod
    def build(cls, entries: Iterable[tuple[int, Mapping[str, str]]], *,
              ascending: bool = False) -> "Postings":
        """From (offset, metadata) pairs, all at once. ascending: the
        offsets come in ascending order, each once (no sort needed)."""
        groups: defaultdict[tuple[str, str], list[int]] = defaultdict(list)
        for offset, metadata in entries:
            for pair in metadata.items():
                groups[pair].append(offset)
        p = cls()
        for pair, offsets in groups.items():
            lst = _List()
            array = np.array(offsets, np.uint64)
            lst.array = array if ascending else np.unique(array)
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
