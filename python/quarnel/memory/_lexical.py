"""The catalog's keyword index: BM25 over the memories' texts, built at its
first use and kept in step with every change of the catalog.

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

Until the first keyword search nothing is indexed: the opening hands over
the texts it has parsed anyway (``pending``), kept in step with the writes
since, or the texts are read from the file then. The build runs once under
its own lock, so readers that arrive together build it once; ``added`` and
``removed`` run under the layer's exclusive lock, never beside a search.
"""

from __future__ import annotations

import threading
from collections.abc import Callable

from ._keywords import KeywordIndex

__all__ = ["Lexical", "TextReader"]

TextReader = Callable[[list[int]], list[str]]


class Lexical:
    """The keyword index of one catalog, built lazily."""

    def __init__(self, read_texts: TextReader | None = None,
                 pending: dict[int, str] | None = None) -> None:
        self._read = read_texts
        self._pending = pending
        self._index: KeywordIndex | None = None
        self._lock = threading.Lock()

    @property
    def built(self) -> bool:
        return self._index is not None

    def added(self, offset: int, text: str | None) -> None:
        """A memory's node joined the catalog; text None: read it when needed."""
        if self._index is not None:
            self._index.add(offset, text if text is not None else self._texts([offset])[0])
        elif self._pending is not None:
            if text is None:
                self._pending = None  # read everything at the build instead
            else:
                self._pending[offset] = text

    def removed(self, offset: int) -> None:
        """A memory's node left the catalog."""
        if self._index is not None:
            self._index.remove(offset)
        elif self._pending is not None:
            self._pending.pop(offset, None)

    def _texts(self, offsets: list[int]) -> list[str]:
        if self._read is None:
            raise RuntimeError("this catalog has no reader of texts for its keyword index")
        return self._read(offsets)

    def index(self, live: Callable[[], list[int]]) -> KeywordIndex:
        """The index, built first from the pending texts or from the texts
        of the live offsets (live() gives them)."""
        index = self._index
        if index is not None:
            return index
        with self._lock:
            if self._index is None:
                index = KeywordIndex()
                if self._pending is not None:
                    index.build(self._pending.items())
                else:
                    offsets = live()
                    index.build(zip(offsets, self._texts(offsets)))
                self._index, self._pending = index, None
            return self._index
