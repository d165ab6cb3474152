"""The metadata index: which live memories hold which metadata, and when
they were made, updated and expire.

Three kinds of list, each answering in sorted uint64 offsets:

* (key, value) -> the offsets whose metadata holds that pair, for str and
  bool values (``equal``);
* key -> a column of the numeric (int and float) values under key, sorted
  by value with their offsets (``between``: ranges, and equality of numbers,
  1 == 1.0); the memories' times are two more columns, under the names
  ``created_at`` and ``updated_at`` (microseconds), which metadata may not use;
* the expiry column (``expired``: the offsets expired at a time), and the
  offsets of every live memory (``every``).

Kept in memory and rebuilt at open from the envelopes. Each list is its
settled arrays plus the changes since (offsets added, offsets removed); a
lookup folds the changes in first, so a run of single writes costs O(1)
each and the next lookup pays one merge. New nodes always get larger
offsets than every older node of the file, so additions to offset lists
usually just append.

Changed under the layer's exclusive lock; lookups run under its shared
lock, concurrently, and serialise the folding in of changes themselves.
"""

from __future__ import annotations

import threading
from collections import defaultdict
from collections.abc import Iterable, Mapping, Sequence
from itertools import compress

import numpy as np

__all__ = ["Postings", "StampColumns", "expiring", "TIME_COLUMNS", "EMPTY"]

EMPTY = np.zeros(0, np.uint64)
_NO_VALUES = np.zeros(0, np.float64)
TIME_COLUMNS = ("created_at", "updated_at")
Stamps = tuple[int | None, int | None, int | None]


def _is_number(value: object) -> bool:
    return type(value) is int or type(value) is float


class _List:
    """Sorted offsets and the changes since they were sorted."""

    __slots__ = ("array", "added", "removed")

    def __init__(self, array: np.ndarray = EMPTY) -> None:
        self.array = array
        self.added: list[int] = []
        self.removed: set[int] = set()

    def add(self, offset: int) -> None:
        if offset in self.removed:
            self.removed.discard(offset)
        else:
            self.added.append(offset)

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


class _Column:
    """Numeric values sorted, with their offsets, and the changes since."""

    __slots__ = ("values", "offsets", "added", "removed")

    def __init__(self, values: np.ndarray = _NO_VALUES, offsets: np.ndarray = EMPTY) -> None:
        self.values = values
        self.offsets = offsets
        self.added: dict[int, float] = {}
        self.removed: set[int] = set()

    def add(self, offset: int, value: float) -> None:
        self.added[offset] = value

    def remove(self, offset: int) -> None:
        if self.added.pop(offset, None) is None:
            self.removed.add(offset)

    def settle(self) -> tuple[np.ndarray, np.ndarray]:
        if self.added or self.removed:
            values, offsets = self.values, self.offsets
            if self.removed:
                gone = np.fromiter(self.removed, np.uint64, len(self.removed))
                keep = ~np.isin(offsets, gone)
                values, offsets = values[keep], offsets[keep]
            if self.added:
                new_off = np.fromiter(self.added, np.uint64, len(self.added))
                new_val = np.fromiter(self.added.values(), np.float64, len(self.added))
                order = np.argsort(new_val, kind="stable")
                new_val, new_off = new_val[order], new_off[order]
                at = np.searchsorted(values, new_val, side="right")
                values, offsets = np.insert(values, at, new_val), np.insert(offsets, at, new_off)
            self.values, self.offsets = values, offsets
            self.added, self.removed = {}, set()
        return self.values, self.offsets

    def between(self, low: float | None, high: float | None, low_in: bool,
                high_in: bool) -> np.ndarray:
        """The sorted offsets whose value lies between low and high (None: unbounded)."""
        values, offsets = self.settle()
        start = 0 if low is None else np.searchsorted(values, low, "left" if low_in else "right")
        end = len(values) if high is None else np.searchsorted(values, high,
                                                               "right" if high_in else "left")
        return np.sort(offsets[start:end]) if end > start else EMPTY


class StampColumns(Sequence):
    """The stamps of many rows as three int64 arrays of microseconds
    (created, updated, expires), -1 where a row has none; row i reads as
    the tuple (created, updated, expires) with None for -1."""

    __slots__ = ("created", "updated", "expires")

    def __init__(self, created: np.ndarray, updated: np.ndarray, expires: np.ndarray) -> None:
        if not len(created) == len(updated) == len(expires):
            raise ValueError("the three stamp columns must be as long")
        self.created, self.updated, self.expires = created, updated, expires

    def __len__(self) -> int:
        return len(self.created)

    def __getitem__(self, i):  # type: ignore[override]
        if isinstance(i, slice):
            return [self[j] for j in range(*i.indices(len(self)))]
        return tuple(None if t < 0 else int(t)
                     for t in (self.created[i], self.updated[i], self.expires[i]))

    def columns(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        return self.created, self.updated, self.expires


def expiring(offsets: Sequence[int], stamps: Sequence[Stamps]) -> dict[int, int]:
    """offset -> expiry (microseconds) of the rows that expire."""
    if isinstance(stamps, StampColumns):
        rows = np.flatnonzero(stamps.expires >= 0)
        return {offsets[i]: int(stamps.expires[i]) for i in rows.tolist()}
    return {o: st[2] for o, st in zip(offsets, stamps) if st[2] is not None}


def _column_of(pairs: list[tuple[int, float]]) -> _Column:
    offsets = np.fromiter((o for o, _ in pairs), np.uint64, len(pairs))
    values = np.fromiter((v for _, v in pairs), np.float64, len(pairs))
    order = np.argsort(values, kind="stable")
    return _Column(values[order], offsets[order])


class _Rows:
    """Offsets and their metadata as two columns (Postings.from_columns)."""

    def __init__(self, offsets: Sequence[int], metadatas: Sequence[Mapping[str, object]],
                 array: np.ndarray | None = None) -> None:
        self.offsets, self.metadatas, self.array = offsets, metadatas, array

    def with_metadata(self) -> Iterable[tuple[int, Mapping[str, object]]]:
        """The (offset, metadata) rows whose metadata is not empty."""
        rows = compress(range(len(self.offsets)), self.metadatas)
        return ((self.offsets[i], self.metadatas[i]) for i in rows)


class Postings:
    """The in-memory index of the live memories' metadata and times."""

    def __init__(self) -> None:
        self._lists: dict[tuple[str, object], _List] = {}
        self._columns: dict[str, _Column] = {}
        self._expiry = _Column()
        self._every = _List()
        self._settling = threading.Lock()

    @classmethod
    def build(cls, entries: Iterable[tuple[int, Mapping[str, object]]], *,
              ascending: bool = False, stamps: Iterable[Stamps] | None = None) -> Postings:
        """From (offset, metadata) pairs, all at once, with each one's stamps
        (created, updated, expires in microseconds; a StampColumns, or
        tuples row by row) when given, in the pairs' order. ascending:
        the offsets come in ascending order, each once (no sort needed)."""
        every_array = None
        if isinstance(entries, _Rows):
            every, rows, every_array = entries.offsets, entries.with_metadata(), entries.array
        else:
            rows = list(entries)
            every = [offset for offset, _ in rows]
        groups: defaultdict[tuple[str, object], list[int]] = defaultdict(list)
        numbers: defaultdict[str, list[tuple[int, float]]] = defaultdict(list)
        for offset, metadata in rows:
            for pair in metadata.items():
                if _is_number(pair[1]):
                    numbers[pair[0]].append((offset, pair[1]))
                else:
                    groups[pair].append(offset)
        p = cls()
        for pair, offsets in groups.items():
            array = np.array(offsets, np.uint64)
            p._lists[pair] = _List(array if ascending else np.unique(array))
        for name, pairs in numbers.items():
            p._columns[name] = _column_of(pairs)
        array = np.array(every if every_array is None else every_array, np.uint64)
        p._every = _List(array if ascending else np.unique(array))
        if isinstance(stamps, StampColumns):
            for name, column in zip((*TIME_COLUMNS, None), stamps.columns()):
                timed = column >= 0
                values = column[timed].astype(np.float64)
                order = np.argsort(values, kind="stable")
                built = _Column(values[order], array[timed][order])
                if name is None:
                    p._expiry = built
                else:
                    p._columns[name] = built
        elif stamps is not None:
            times: tuple[list, list, list] = ([], [], [])
            for offset, st in zip(every, stamps):
                for column, t in zip(times, st):
                    if t is not None:
                        column.append((offset, t))
            p._columns[TIME_COLUMNS[0]] = _column_of(times[0])
            p._columns[TIME_COLUMNS[1]] = _column_of(times[1])
            p._expiry = _column_of(times[2])
        return p

    @classmethod
    def from_columns(cls, offsets: Sequence[int], metadatas: Sequence[Mapping[str, object]],
                     stamps: Sequence[Stamps] | None = None, *,
                     array: np.ndarray | None = None) -> Postings:
        """`build` from ascending offsets and their metadata as two columns
        (the rows without metadata are skipped at C speed); array: the
        same offsets as a uint64 array, when the caller has one."""
        return cls.build(_Rows(offsets, metadatas, array), ascending=True, stamps=stamps)

    def add(self, offset: int, metadata: Mapping[str, object],
            stamps: Stamps = (None, None, None)) -> None:
        self._every.add(offset)
        for pair in metadata.items():
            if _is_number(pair[1]):
                self._column(pair[0]).add(offset, pair[1])
                continue
            lst = self._lists.get(pair)
            if lst is None:
                lst = self._lists[pair] = _List()
            lst.add(offset)
        created, updated, expires = stamps
        if created is not None:
            self._column(TIME_COLUMNS[0]).add(offset, created)
        if updated is not None:
            self._column(TIME_COLUMNS[1]).add(offset, updated)
        if expires is not None:
            self._expiry.add(offset, expires)

    def remove(self, offset: int, metadata: Mapping[str, object],
               stamps: Stamps = (None, None, None)) -> None:
        self._every.removed.add(offset)
        for pair in metadata.items():
            if _is_number(pair[1]):
                column = self._columns.get(pair[0])
                if column is not None:
                    column.remove(offset)
                continue
            lst = self._lists.get(pair)
            if lst is not None:
                lst.removed.add(offset)
        for name, t in zip(TIME_COLUMNS, stamps[:2]):
            if t is not None:
                self._columns[name].remove(offset)
        if stamps[2] is not None:
            self._expiry.remove(offset)

    def _column(self, name: str) -> _Column:
        column = self._columns.get(name)
        if column is None:
            column = self._columns[name] = _Column()
        return column

    # --- lookups (under the shared lock) ------------------------------------------

    def every(self) -> np.ndarray:
        """The sorted offsets of every live memory."""
        with self._settling:
            return self._every.settle()

    def equal(self, name: str, value: object) -> np.ndarray:
        """The sorted offsets whose metadata holds name == value (numbers
        compared as numbers, a bool only with a bool, a str with a str)."""
        if _is_number(value):
            return self.between(name, value, value, True, True)
        lst = self._lists.get((name, value))
        if lst is None:
            return EMPTY
        # (name, True) is also (name, 1) to a dict: only bools are stored with bools.
        with self._settling:
            return lst.settle()

    def between(self, name: str, low: float | None, high: float | None,
                low_in: bool = True, high_in: bool = True) -> np.ndarray:
        """The sorted offsets whose number under name lies between low and
        high (None: unbounded; low_in, high_in: the bounds included)."""
        column = self._columns.get(name)
        if column is None:
            return EMPTY
        with self._settling:
            return column.between(low, high, low_in, high_in)

    def expired(self, now: int) -> np.ndarray:
        """The sorted offsets of the memories expired at now (microseconds)."""
        column = self._expiry
        if not len(column.values) and not column.added:
            return EMPTY
        with self._settling:
            return column.between(None, now, True, True)

    def expiring(self) -> int:
        """How many live memories carry an expiry."""
        return len(self._expiry.values) + len(self._expiry.added) - len(self._expiry.removed)

    def lookup(self, where: Mapping[str, object]) -> np.ndarray:
        """The sorted offsets of the memories that hold every pair of where
        (equality; an empty where matches nothing here)."""
        arrays = sorted((self.equal(name, value) for name, value in where.items()), key=len)
        if not arrays:
            return EMPTY
        out = arrays[0]
        for a in arrays[1:]:
            if not len(out):
                break
            out = np.intersect1d(out, a, assume_unique=True)
        return out
