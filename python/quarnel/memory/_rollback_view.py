"""The nodes that the engine's rollback of a crashed file keeps, read from
the file's bytes before the engine opens it: read-only.

A file not closed cleanly (clean_shutdown clear, or a stale header
checksum) is rolled back and repaired by the engine's opening, which
writes to it. The layer must refuse a damaged memory file before that, so
the nodes the rollback will keep are found here the way the repair finds
them: the node chain from last_node, read with quarnel.check's node rule
against the header's file_size; where a link of the chain is not a node,
or the chain's length is not node_count, every 64-byte slot below the
write_offset as found instead. The kept nodes are those below the recovery
point (checkpoint_write_offset, when it lies inside [4096, file_size]).
Records that fail the node rule are not nodes: the engine's repair, or its
refusal, deals with them.

Each kept live node gives its id and its text, decoded as UTF-8 strictly,
as the engine's get_text does (None, with the place of the first bad byte,
where that fails). Nothing here raises on the file's content; a file that
cannot be mapped gives no nodes (the engine's opening then says why).
Thread safety: no shared state; each call maps the file read-only, reads
it and unmaps it.
"""

from __future__ import annotations

import mmap
import os
from dataclasses import dataclass, field

import numpy as np

from quarnel._layout import HEADER_SIZE, NODE_ALIGNMENT, NODE_RECORD_OFFSETS, TOMBSTONE
from quarnel.check import NODE_SIZE, FileImage, Node

__all__ = ["Kept", "kept_nodes"]


@dataclass
class Kept:
    """The live nodes the rollback keeps, in ascending offsets: their ids,
    their texts (None where not UTF-8) and, for each of those, the place of
    its first byte that is not UTF-8."""

    offsets: list[int] = field(default_factory=list)
    ids: list[int] = field(default_factory=list)
    texts: list[str | None] = field(default_factory=list)
    undecodable: dict[int, int] = field(default_factory=dict)  # index -> byte


def _rollback_point(image: FileImage) -> int:
    """Where the rollback puts write_offset: the recovery point when it lies
    inside [4096, file_size], else write_offset as found."""
    h = image.header
    if HEADER_SIZE <= h.checkpoint_write_offset <= h.file_size:
        return h.checkpoint_write_offset
    return h.write_offset


def _found_write_offset(image: FileImage, point: int) -> int:
    """The write_offset the repair takes as found: as found when it lies in
    [point, file_size], else point."""
    h = image.header
    return h.write_offset if point <= h.write_offset <= h.file_size else point


def _chain(image: FileImage) -> list[Node] | None:
    """The chain's nodes, newest first; None when a link is not a node or
    the chain's length is not node_count (the repair then scans)."""
    nodes, broken_at = image.chain_walk()
    return nodes if broken_at == 0 and len(nodes) == image.header.node_count else None


def _scan(image: FileImage, top: int) -> list[Node]:
    """Every slot from top (aligned down) to the first after the header that
    passes the node rule, newest first. A numpy pass keeps the slots whose
    reserved word and flags, and vector field, can belong to a node; the
    node rule decides on those."""
    last = min(top, image.limit - NODE_SIZE) // NODE_ALIGNMENT  # slots [first, last]
    first = (HEADER_SIZE + NODE_ALIGNMENT) // NODE_ALIGNMENT
    if last < first:
        return []
    rows = np.frombuffer(image.data, "<u8", count=(last + 1) * 8).reshape(-1, 8)[first:]
    x = np.arange(first, last + 1, dtype=np.uint64) * np.uint64(NODE_ALIGNMENT)
    flags_word = rows[:, NODE_RECORD_OFFSETS["flags"] // 8]
    vector = rows[:, NODE_RECORD_OFFSETS["vector"] // 8]
    maybe = (flags_word <= TOMBSTONE) & (vector >= HEADER_SIZE) & (vector < x) \
        & (vector % np.uint64(64) == 0)
    del rows, flags_word, vector
    found = (image.node_at(int(at)) for at in x[maybe][::-1])
    return [node for node in found if node is not None]


def _text(image: FileImage, node: Node) -> tuple[str | None, int | None]:
    """(text, None), or (None, the first bad byte) when the text is not UTF-8."""
    try:
        return image.text_bytes(node).decode("utf-8"), None
    except UnicodeDecodeError as err:
        return None, err.start


def _read(image: FileImage) -> Kept:
    h = image.header
    point = _rollback_point(image)
    image.limit = min(h.file_size, len(image.data))  # the repair reads up to file_size
    nodes = _chain(image)
    if nodes is None:
        nodes = _scan(image, _found_write_offset(image, point))
    kept = Kept()
    for node in reversed(nodes):  # ascending offsets
        if node.offset >= point or node.flags & TOMBSTONE:
            continue
        text, bad = _text(image, node)
        if bad is not None:
            kept.undecodable[len(kept.offsets)] = bad
        kept.offsets.append(node.offset)
        kept.ids.append(image.record_id(node))
        kept.texts.append(text)
    return kept


def kept_nodes(path: str) -> Kept:
    """The live nodes that the rollback of the file at path keeps, read-only;
    none when the file cannot be mapped or holds no database header."""
    try:
        with open(path, "rb") as f:
            if os.fstat(f.fileno()).st_size < HEADER_SIZE:
                return Kept()
            view_of_file = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    except (OSError, ValueError):
        return Kept()
    try:
        with memoryview(view_of_file) as data:
            image = FileImage(data)
            if image.header is None:
                return Kept()
            try:
                return _read(image)
            finally:
                image.data = b""  # no view of the mapping is left behind
    finally:
        view_of_file.close()
