"""The catalog's keyword index: BM25 over the memories' texts, built at
opening (in the background) or at its first use, and kept in step with
every change of the catalog.

The catalog (_catalog.py) calls ``added`` and ``removed`` from its own
``add``, ``remove`` and ``replace``, so whatever changes the catalog (this
process's writes, the opening's finished updates, another process's writes
caught up with) changes the keyword index too, and a catalog rebuilt (at
opening, after compaction) starts a new one. Doc ids are node offsets, the
ids the vector side ranks by, so the two rankings fuse without a lookup.

Why an index of our own (_keywords.py) rather than bm25s or tantivy: the
memory file is the only thing on disk; the keyword index is rebuilt from
the file's texts at opening and never written anywhere, which a library
keeping its own segments (tantivy) or building a static index that a change
rebuilds whole (bm25s) does not fit.

The opening hands over the texts it has parsed anyway. Many of them
(``BACKGROUND_MIN`` and more) are indexed at once on a thread of their own
(``start``), whose tokenising and sorting run in C++ without the
interpreter lock, beside the rest of the opening; the first keyword search,
and the first write, waits for it. Fewer wait, as ``pending`` texts kept in
step with the writes, for the first keyword search; without texts handed
over, the texts are read from the file then. The build runs once under the
index's own lock, so readers that arrive together build it (or wait for it)
once; ``added`` and ``removed`` run under the layer's exclusive lock, never
beside a search. A build that failed, or that a fork left behind in another
process, is made again from the file's texts at the first keyword search.
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Sequence

import numpy as np

from ._keywords import KeywordIndex

__all__ = ["Lexical", "TextReader", "BACKGROUND_MIN"]

TextReader = Callable[[list[int]], list[str]]

# Texts handed over at once that are indexed on a thread of their own.
BACKGROUND_MIN = 4096


class _Build:
    """One build of a keyword index on a thread of its own. Its start waits
    until the thread's work in Python is done, so that the thread does not
    wait for the interpreter lock behind the opening's long calls."""

    def __init__(self, offsets: Sequence[int], texts: Sequence[str]) -> None:
        self.index: KeywordIndex | None = None
        started = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(offsets, texts, started),
                                         name="quarnel-keyword-build")
        self._thread.start()
        started.wait()

    def _run(self, offsets: Sequence[int], texts: Sequence[str],
             started: threading.Event) -> None:
        index = KeywordIndex()
        try:
            index.build_columns(offsets, texts, on_start=started.set)
        except Exception:  # made again from the file's texts at the first search
            return
        finally:
            started.set()
        self.index = index

    def result(self) -> KeywordIndex | None:
        """The index once built; None when the build failed."""
        self._thread.join()
        return self.index


class Lexical:
    """The keyword index of one catalog, built lazily or in the background."""

    def __init__(self, read_texts: TextReader | None = None,
                 pending: dict[int, str] | None = None) -> None:
        self._read = read_texts
        self._pending = pending
        self._index: KeywordIndex | None = None
        self._building: _Build | None = None
        self._lock = threading.Lock()

    @property
    def built(self) -> bool:
        return self._index is not None

    def start(self, offsets: Sequence[int] | np.ndarray, texts: Sequence[str]) -> None:
        """Hands over the texts of every memory (texts[i] at offsets[i];
        offsets a list or a uint64 array):
        indexed now on a thread of their own when there are many, else
        kept pending for the first keyword search."""
        with self._lock:
            self._index = self._building = None
            self._pending = None
            if len(offsets) >= BACKGROUND_MIN:
                try:
                    self._building = _Build(offsets, texts)
                except RuntimeError:  # no thread to be had: built at the first search
                    pass
            if self._building is None:
                keys = offsets.tolist() if isinstance(offsets, np.ndarray) else offsets
                self._pending = dict(zip(keys, texts))

    def _join(self) -> None:
        """Waits for a build under way (the caller holds self._lock)."""
        if self._building is not None:
            self._index, self._building = self._building.result(), None

    def added(self, offset: int, text: str | None) -> None:
        """A memory's node joined the catalog; text None: read it when needed."""
        with self._lock:
            self._join()
        if self._index is not None:
            self._index.add(offset, text if text is not None else self._texts([offset])[0])
        elif self._pending is not None:
            if text is None:
                self._pending = None  # read everything at the build instead
            else:
                self._pending[offset] = text

    def removed(self, offset: int) -> None:
        """A memory's node left the catalog."""
        with self._lock:
            self._join()
        if self._index is not None:
            self._index.remove(offset)
        elif self._pending is not None:
            self._pending.pop(offset, None)

    def _texts(self, offsets: list[int]) -> list[str]:
        if self._read is None:
            raise RuntimeError("this catalog has no reader of texts for its keyword index")
        return self._read(offsets)

    def index(self, live: Callable[[], list[int]]) -> KeywordIndex:
        """The index: the one built in the background (waited for), else
        built now from the pending texts or from the texts of the live
        offsets (live() gives them)."""
        index = self._index
        if index is not None:
            return index
        with self._lock:
            self._join()
            if self._index is None:
                index = KeywordIndex()
                if self._pending is not None:
                    index.build(self._pending.items())
                else:
                    offsets = live()
                    index.build(zip(offsets, self._texts(offsets)))
                self._index, self._pending = index, None
            return self._index
