"""Finding the nodes of a damaged database file, read-only.

Damage may cut the node chain, so the nodes are found by scanning the file
for records that pass ``FileImage``'s node rule: every 64-byte slot is tested
at once with numpy, and the slots that pass are read again through
``FileImage.node_at``, whose rule is the word. A record found this way inside
the blocks of a higher node (a text that holds the bytes of a record) is not
a node: the vector block, text block and record of one node are allocated
back to back, so real nodes never lie inside each other's blocks.

When the chain from ``last_node`` is whole (it ends at 0 and agrees with
node_count and deleted_count) its nodes are the nodes. Otherwise the nodes
are the chain's and the scan's together.

Slots that held a node but no longer pass the rule are counted as suspects:
those shaped like a record (a vector field whose block places the record
exactly there), and links of the chain (a node's ``next``) and edge targets
that are not nodes. Records a repair
took off the chain (reserved word ROLLED_BACK) and tombstoned records are not
suspects. Runs of destroyed records leave no trace of all but the newest
one: where the chain is broken, ``live_expected`` (the header's counters,
when they can be right) says how many live nodes there were.

Reads bound every offset by ``limit``: the header's write_offset when no node
lies above it, else the file's length (a damaged write_offset). Nothing here
writes; the file is mapped read-only.
"""

from __future__ import annotations

import bisect
import mmap
import os
from dataclasses import dataclass, field

import numpy as np

from quarnel._layout import (
    HEADER,
    HEADER_SIZE,
    MAGIC,
    NODE_ALIGNMENT,
    NODE_RECORD_OFFSETS,
    ROLLED_BACK,
    TOMBSTONE,
)
from quarnel.check import NODE_SIZE, FileImage, Node

__all__ = ["Scan", "NotADatabase", "open_image", "scan"]

ROWS_PER_PASS = 1 << 20  # 64 MiB of the file per numpy pass
_ALIGN64 = np.uint64(0xFFFFFFFFFFFFFFC0)
_ALIGN8 = np.uint64(0xFFFFFFFFFFFFFFF8)
_FLAGS_AT = NODE_RECORD_OFFSETS["flags"]  # the flags word, then the reserved word


class NotADatabase(ValueError):
    """The file does not start with a database header."""


@dataclass
class Scan:
    """What the scan found: the nodes (ascending offsets, tombstoned ones
    included), their ids, and the offsets that held a node that no longer
    reads (suspects)."""

    image: FileImage
    nodes: list[Node]
    ids: dict[int, int]  # node offset -> id
    suspects: set[int] = field(default_factory=set)
    chain_whole: bool = False
    chain_broken: bool = False  # a link of the chain (or last_node) is not a node
    notes: list[str] = field(default_factory=list)

    def live_expected(self) -> int | None:
        """node_count - deleted_count when the chain is broken and the
        counters fit the file (each node takes 128 bytes at least), else None."""
        h = self.image.header
        if not self.chain_broken or h.deleted_count > h.node_count:
            return None
        if h.node_count > (self.image.limit - HEADER_SIZE) // 128:
            return None
        return h.node_count - h.deleted_count

    def spans(self) -> tuple[list[int], list[int]]:
        """(starts, ends) of the nodes' own blocks (vector block to record end), ascending."""
        return [n.vector for n in self.nodes], [n.offset + NODE_SIZE for n in self.nodes]

    def add_suspect(self, x: int) -> None:
        """x held a node (something refers to it as one) that no longer
        reads; left out when its flags word still says tombstoned."""
        if (x % NODE_ALIGNMENT == 0 and HEADER_SIZE + NODE_SIZE <= x
                and x + NODE_SIZE <= self.image.limit and x not in self.ids):
            flags_word = int.from_bytes(self.image.data[x + _FLAGS_AT : x + _FLAGS_AT + 8], "little")
            if flags_word != TOMBSTONE:
                self.suspects.add(x)


def open_image(path: str | os.PathLike) -> tuple[object, int]:
    """(read-only mapping of the whole file, its length). OSError when the
    file cannot be read; NotADatabase when it has no database header."""
    with open(path, "rb") as f:
        length = os.fstat(f.fileno()).st_size
        head = f.read(HEADER.size)
        if len(head) < HEADER.size or HEADER.unpack_from(head, 0)[0] != MAGIC:
            raise NotADatabase(f"{os.fspath(path)} is not a database (no QRNL magic)")
        return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ), length


def _candidates(buf, length: int, limit: int) -> tuple[np.ndarray, np.ndarray]:
    """(offsets of slots that pass the node rule, offsets of slots shaped like
    a record that do not), from a numpy pass over every 64-byte slot."""
    rows_total = length // 64
    u64 = np.frombuffer(buf, dtype="<u8", count=rows_total * 8)
    u32 = np.frombuffer(buf, dtype="<u4", count=length // 4)
    rows = u64.reshape(-1, 8)
    first = (HEADER_SIZE + NODE_SIZE) // 64
    last = min(rows_total, limit // 64)  # slots [first, last) end at or before limit
    passing, shaped = [], []
    lim = np.uint64(limit)
    for start in range(first, last, ROWS_PER_PASS):
        stop = min(last, start + ROWS_PER_PASS)
        r = rows[start:stop]
        x = np.arange(start, stop, dtype=np.uint64) * np.uint64(64)
        end = x + np.uint64(NODE_SIZE)
        vector, text, flags_word = r[:, 3], r[:, 6], r[:, 5]
        vector_ok = (vector >= HEADER_SIZE) & (vector % 64 == 0) & (vector < x)
        dim = u32[np.where(vector_ok, vector // 4, 0)].astype(np.uint64)
        after_vector = vector + np.uint64(64) + np.uint64(4) * dim
        plain = (text == 0) & (((after_vector + np.uint64(63)) & _ALIGN64) == x)
        text_at = (after_vector + np.uint64(7)) & _ALIGN8
        texted = (text != 0) & (text == text_at) & (text < x)
        shape = vector_ok & (plain | texted)
        length_at = u32[np.where(shape & texted, text // 4, 0)].astype(np.uint64)
        text_ok = ((text + np.uint64(9 + 63) + length_at) & _ALIGN64) == x
        placed = shape & (plain | text_ok)
        nxt = r[:, 1]
        ok = placed & (flags_word <= TOMBSTONE)  # reserved word 0, no flag besides the tombstone
        ok &= (nxt == 0) | ((nxt % 64 == 0) & (nxt < x))
        for owned in (r[:, 2], r[:, 4], r[:, 7]):
            ok &= (owned == 0) | ((owned % 8 == 0) & (owned >= end) & (owned < lim))
        passing.append(x[ok])
        reserved = flags_word >> np.uint64(32)
        shaped.append(x[shape & ~ok & (reserved != ROLLED_BACK) & (flags_word != TOMBSTONE)])
    empty = np.zeros(0, np.uint64)
    return (np.concatenate(passing) if passing else empty,
            np.concatenate(shaped) if shaped else empty)


def _outside_each_other(image: FileImage, offsets: np.ndarray) -> list[Node]:
    """The nodes at offsets, newest first, leaving out any that lies inside
    the blocks of a higher one."""
    out: list[Node] = []
    floor = 1 << 64
    for x in sorted(offsets.tolist(), reverse=True):
        node = image.node_at(x)
        if node is None or x + NODE_SIZE > floor:
            continue
        out.append(node)
        floor = node.vector
    return out


def _walk_chain(image: FileImage) -> tuple[list[Node], int]:
    """The chain's nodes, newest first, and the first link that is not a node (0 at its end)."""
    nodes: list[Node] = []
    at = image.header.last_node
    while at:
        node = image.node_at(at)
        if node is None:
            return nodes, at
        nodes.append(node)
        at = node.next
    return nodes, 0


def scan(buf, length: int) -> Scan:
    """The nodes of the image buf (the whole file, length bytes)."""
    image = FileImage(memoryview(buf), length)
    h = image.header
    notes: list[str] = []
    passing, shaped = _candidates(buf, length, length)
    top = int(passing.max()) + NODE_SIZE if len(passing) else HEADER_SIZE
    if HEADER_SIZE <= h.write_offset <= length and top <= h.write_offset:
        limit = h.write_offset
    else:
        limit = length
        notes.append(f"write_offset {h.write_offset} does not cover the node records found "
                     f"(up to {top}): read up to the end of the file")
    image.limit = limit  # before the first node_at, which memoises

    chain, broken_at = _walk_chain(image)
    deleted = sum(1 for n in chain if n.flags & TOMBSTONE)
    whole = broken_at == 0 and len(chain) == h.node_count and deleted == h.deleted_count
    if whole:
        nodes = sorted(chain, key=lambda n: n.offset)
    else:
        found = {n.offset: n for n in _outside_each_other(image, passing[passing + NODE_SIZE <= limit])}
        for n in chain:
            found.setdefault(n.offset, n)
        nodes = [found[x] for x in sorted(found)]
        notes.append(f"the node chain is not whole (it holds {len(chain)} of {h.node_count} "
                     f"nodes): the nodes were found by scanning the file")
    result = Scan(image, nodes, {n.offset: image.record_id(n) for n in nodes},
                  chain_whole=whole, chain_broken=broken_at != 0, notes=notes)
    if broken_at:
        result.add_suspect(broken_at)
    for n in nodes:  # the node created before each one
        if n.next and n.next not in result.ids:
            result.add_suspect(n.next)
    starts, ends = result.spans()
    for x in shaped.tolist():
        i = bisect.bisect_right(starts, x) - 1
        if i < 0 or x >= ends[i]:  # not inside the blocks of a node that reads
            result.add_suspect(x)
    return result
