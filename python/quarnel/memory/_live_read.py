"""Every live memory of a file read in two calls, for the opening.

``KVEngine.live_nodes`` gives the live nodes' offsets, ids, vector
dimensions and text bytes (in place, in the file's mapping) in one walk of
the node chain; ``quarnel_core._scan_envelopes`` reads the
envelopes among them that are in the encoder's own form (nearly all: every
envelope this layer writes) in one pass of C++, the memories' texts joined
in one str (_keywords.TextColumn, which the keyword index reads in place).
The texts are made first, and handed to ``on_texts`` when every envelope
was read so (the keyword index starts on them while the keys and the
metadata are made). A text it leaves (another
JSON form, bytes that are not UTF-8, a text that is no envelope) is decoded
here one by one, as a text read with ``get_text`` and ``decode`` always was:
so the opening accepts, reads and refuses exactly what it did when it read
each node on its own, faster.

Thread-safety: reads only; the caller holds whatever keeps the file still.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

import quarnel_core

from ._envelope import Value, decode
from ._keywords import TextColumn
from ._postings import StampColumns

__all__ = ["LiveRead", "read_live"]


@dataclass
class LiveRead:
    """The live nodes, one row each, offsets ascending. A row whose text is
    not an envelope has None for key, text and metadata (no stamps) and
    its reason in ``unreadable`` (a text that is not UTF-8: its first bad
    byte in ``undecodable`` instead)."""

    offsets: np.ndarray  # uint64
    ids: np.ndarray  # uint64
    dims: np.ndarray  # int64: each node's vector dimension
    keys: list[str | None]
    texts: TextColumn
    metadatas: list[dict[str, Value] | None]
    stamps: StampColumns
    unreadable: dict[int, str]
    undecodable: dict[int, int]


def read_live(engine: quarnel_core.KVEngine,
              on_texts: Callable[[np.ndarray, TextColumn], object] | None = None) -> LiveRead:
    """Reads every live node of engine's file and its envelope;
    on_texts(offsets, texts), when given, is called with the rows' texts
    as soon as they are made, if every row's envelope was read in C++
    (else not at all: the caller indexes the texts LiveRead gives)."""
    offsets, ids, dims, view, starts, ends = engine.live_nodes()
    scan = quarnel_core._scan_envelopes(view, starts, ends)
    read, joined, text_bounds, ascii = scan.texts()
    texts = TextColumn(joined, text_bounds, ascii)
    left = np.flatnonzero(read == 0)
    if on_texts is not None and len(offsets) and not len(left):
        on_texts(offsets, texts)
    keys, metas, created, updated, expires = scan.objects()
    del scan
    live = LiveRead(offsets, ids, dims.astype(np.int64), keys, texts, metas,
                    StampColumns(created, updated, expires), {}, {})
    if len(left):
        _decode_left(live, view, starts, ends, left.tolist())
    return live


def _decode_left(live: LiveRead, view: np.ndarray, starts: np.ndarray, ends: np.ndarray,
                 rows: list[int]) -> None:
    """The rows the C++ reader left, decoded one by one."""
    stamps = live.stamps
    for i in rows:
        live.texts.given[i] = None
        try:
            raw = view[int(starts[i]):int(ends[i])].tobytes().decode("utf-8")
        except UnicodeDecodeError as err:
            live.undecodable[i] = err.start
            continue
        try:
            env = decode(raw)
        except ValueError as err:
            live.unreadable[i] = str(err)
            continue
        live.keys[i], live.texts.given[i], live.metadatas[i] = env.key, env.text, env.metadata
        for column, t in zip(stamps.columns(), env.stamps):
            column[i] = -1 if t is None else t
