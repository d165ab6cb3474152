"""quarnel-check: an independent reader and checker of quarnel_core database files.

A database file is a 4096-byte header followed by records placed by a bump
allocator: node records with their vector and text blocks, edge lists,
metadata entries, and the link blocks and level lists of the vector index.
Records refer to each other by byte offsets from the start of the file.

This tool reads a file (or an in-memory image) without taking any lock and
without writing, so it can run while an engine has the database open. It
walks everything reachable from the header and reports every rule that is
broken:

* header: the magic and version 4 or 5, 4096 <= write_offset <= file_size <=
  file length, no state bits besides clean_shutdown (0) and write_in_progress
  (1), no share bits besides retired (0), -1 <= max_level <= 63, a metric of
  0..2, max_links in 2..128, ef_construction in 1..4096, reserved words and
  bytes 152..4095 zero,
  entry_point 0 exactly when max_level is -1, and otherwise an entry point
  that is a node with a sound link block;
* deletion log (from last_deletion): 8-aligned entries inside the allocated
  space, each naming a tombstoned node and leading to a smaller offset;
* recovery point: 4096 <= checkpoint_write_offset <= write_offset, a
  checkpoint_max_level of -1..63, a checkpoint_entry_point that is 0 or a
  node; and a header with clean_shutdown set has a valid checksum and a
  recovery point equal to (write_offset, entry_point, max_level), as closing
  leaves them;
* node chain from last_node: every link is a node (the exact node rule of
  ``node_at``), each ``next`` lies strictly below its node, and node_count and
  deleted_count equal the chain's length and its tombstones;
* per node: the text block (reserved word 0, the 0 byte after the text,
  UTF-8), the edge list (aligned, inside the allocated space,
  1 <= count <= capacity, every target a node, every flag 1), the metadata
  chain (aligned entries inside the allocated space, at or above the node's
  record end, strictly descending, UTF-8 keys and values), the link block
  (aligned, top_level >= 0) and each level list (aligned,
  count <= capacity, count <= max_links, every neighbour a node);
* reachable blocks never overlap and all end at or before write_offset.

The header checksum (CRC-32 of header bytes 0..55, nothing else) is reported,
valid or stale. A stale checksum is a violation only beside a set
clean_shutdown: it is stale whenever the database is open and something has
been allocated since the last insertion. A valid checksum says nothing about
the rest of the file: the text output puts the verdict first ("sound", or
"DAMAGED: N violations" and every violation), the figures after it.

Hostile bytes never raise and never loop: every offset is bounds-checked
before it is read and every chain that is followed strictly descends.

Usage: ``quarnel-check [--json] FILE...`` (or ``python -m quarnel.check``).
Exit status 0 when every file is sound, 1 when some file has a violation,
2 when some file cannot be read or is not a database; 141, without a word,
when its output pipe is closed before it is done (``quarnel-check F | head``).

``quarnel-check [--json] --salvage DAMAGED OUT`` copies what is still
readable of DAMAGED into the new file OUT (quarnel.salvage): exit 0 when OUT
was written, 2 when DAMAGED cannot be read or is not a database, or OUT
exists already.
"""

from __future__ import annotations

import argparse
import json
import os
import struct
import sys
import zlib
from dataclasses import dataclass, field
from functools import lru_cache
from collections import namedtuple
from typing import NamedTuple

__all__ = ["FileImage", "Header", "Node", "Report", "check_bytes", "check_file", "main", "read_image"]

# --- File layout (generated from the engine's layout header) -----------------

from quarnel._layout import (  # noqa: E402
    BLOCK_ALIGNMENT,
    CHECKSUMMED_BYTES,
    CLEAN_SHUTDOWN,
    EDGE_ENTRY,
    edge_entry_offset,
    HEADER,
    HEADER_FIELDS,
    HEADER_SIZE,
    LEVEL_ENTRY,
    LINK_HEAD,
    LEVEL_LIST_HEAD,
    MAGIC,
    MAX_LEVEL,
    METADATA_HEAD,
    metadata_bytes_offset,
    NODE_ALIGNMENT,
    NODE_RECORD,
    NODE_RECORD_FIELDS,
    TEXT_HEAD,
    TOMBSTONE,
    VECTOR_ALIGNMENT,
    VECTOR_HEAD,
    DELETION_ENTRY,
    OLDEST_VERSION,
    RETIRED,
    SCOPE_WRITES,
    VERSION,
    WRITE_IN_PROGRESS,
    edge_list_size,
    level_list_size,
    level_slot_offset,
    link_block_size,
    metadata_entry_size,
    record_after_text,
    record_after_vector,
    text_after_vector,
    text_block_size,
    text_bytes_offset,
    values_offset,
    vector_block_size,
)

# Edge lists and level lists share their shape: a (count, capacity) head,
# then capacity 16-byte entries whose first word is an offset.
LIST_HEAD = LEVEL_LIST_HEAD
assert EDGE_ENTRY.size == LEVEL_ENTRY.size and edge_list_size(1) == level_list_size(1)
LIST_ENTRY_SIZE = EDGE_ENTRY.size
NODE_SIZE = NODE_RECORD.size
EDGE_FLAG = 1  # the flag of every edge entry written
# The engine's ranges for the options fixed at creation (src/db/engine.h).
MAX_LINKS_RANGE = (2, 128)
EF_CONSTRUCTION_RANGE = (1, 4096)
METRICS = {0: "cosine", 1: "L2", 2: "inner product"}
HEADER_RESERVED = ("reserved0", "reserved1", "reserved2", "reserved3")


@lru_cache(maxsize=256)
def _offsets_of_entries(count: int) -> struct.Struct:
    """The 16-byte entries of a list as 2 * count u64 words (offsets at even places)."""
    return struct.Struct(f"<{2 * count}Q")


@lru_cache(maxsize=256)
def _edge_entries(count: int) -> struct.Struct:
    """count edge entries: (target, weight, flag) each."""
    return struct.Struct("<" + EDGE_ENTRY.format.lstrip("<") * count)


@lru_cache(maxsize=64)
def _level_slots(levels: int) -> struct.Struct:
    return struct.Struct(f"<{levels}Q")


Header = namedtuple("Header", HEADER_FIELDS)
Header.__doc__ = "The fields of the database header (bytes 0..119)."


class Node(NamedTuple):
    """A record that passed the node rule, with the fields the checks use."""

    offset: int
    next: int
    edges: int
    vector: int
    links: int
    flags: int
    text: int
    metadata: int
    dimension: int
    text_length: int


# --- Report ------------------------------------------------------------------


@dataclass
class Report:
    """What a check found. ``ok`` is true when there is no violation."""

    violations: list[str] = field(default_factory=list)
    live_nodes: int = 0
    deleted_nodes: int = 0
    nodes_per_top_level: dict[int, int] = field(default_factory=dict)
    bytes_allocated: int = 0  # write_offset - 4096
    bytes_reachable: int = 0  # in blocks reachable from the header
    # Live indexed nodes that no walk of the level-0 lists from the entry
    # point reaches: a figure of search quality (such a node is found only
    # when a search's descent stops on it), not a violation.
    unreachable_nodes: int = 0
    checksum_valid: bool = False
    clean_shutdown: bool = False
    write_in_progress: bool = False
    is_database: bool = True  # false when the image has no header with the magic
    path: str | None = None

    @property
    def bytes_lost(self) -> int:
        """Allocated bytes that nothing reaches: replaced blocks and alignment gaps."""
        return max(0, self.bytes_allocated - self.bytes_reachable)

    @property
    def ok(self) -> bool:
        return not self.violations

    @property
    def verdict(self) -> str:
        """"sound", "DAMAGED: N violation(s)", or "not a database"."""
        if not self.is_database:
            return "not a database"
        if self.ok:
            return "sound"
        n = len(self.violations)
        return f"DAMAGED: {n} violation{'' if n == 1 else 's'}"

    def summary(self) -> str:
        """The figures (not the verdict: see ``verdict``)."""
        if not self.is_database:
            return "not a database"
        levels = " ".join(f"{lvl}:{n}" for lvl, n in sorted(self.nodes_per_top_level.items()))
        return (
            f"live nodes {self.live_nodes}, deleted {self.deleted_nodes}, "
            f"levels {levels or '-'}, "
            f"bytes in use {self.bytes_reachable} of {self.bytes_allocated} allocated, "
            f"lost {self.bytes_lost}, "
            f"unreachable on level 0 {self.unreachable_nodes}, "
            f"header checksum (bytes 0..55 only) {'valid' if self.checksum_valid else 'stale'}, "
            f"clean shutdown {'set' if self.clean_shutdown else 'clear'}"
            + (", write in progress" if self.write_in_progress else "")
        )

    def to_dict(self) -> dict:
        return {
            "path": self.path,
            "ok": self.ok,
            "verdict": self.verdict,
            "is_database": self.is_database,
            "live_nodes": self.live_nodes,
            "deleted_nodes": self.deleted_nodes,
            "nodes_per_top_level": {str(k): v for k, v in sorted(self.nodes_per_top_level.items())},
            "bytes_allocated": self.bytes_allocated,
            "bytes_reachable": self.bytes_reachable,
            "bytes_lost": self.bytes_lost,
            "unreachable_nodes": self.unreachable_nodes,
            "checksum_valid": self.checksum_valid,
            "clean_shutdown": self.clean_shutdown,
            "write_in_progress": self.write_in_progress,
            "violations": list(self.violations),
        }


# --- Reading an image -------------------------------------------------------------


class FileImage:
    """A read-only view of a database image with the format's reading rules.

    ``header`` is the parsed header, or None when the image does not start
    with the magic. Every read is bounded by ``limit`` = min(write_offset,
    image length), and nothing here raises on the image's content: an offset
    that does not lead to a sound record gives None.
    """

    def __init__(self, data, file_length: int | None = None) -> None:
        if not isinstance(data, (bytes, bytearray, memoryview)):
            data = memoryview(data).cast("B")
        self.data = data
        self.file_length = len(data) if file_length is None else file_length
        self.header: Header | None = None
        self.limit = 0
        if len(data) >= HEADER.size and HEADER.unpack_from(data, 0)[0] == MAGIC:
            self.header = Header._make(HEADER.unpack_from(data, 0))
            self.limit = max(0, min(self.header.write_offset, len(data)))
        self._nodes: dict[int, Node | None] = {}
        self._tops: dict[int, int] = {}

    def fits(self, start: int, size: int, alignment: int) -> bool:
        """The block [start, start + size) is aligned and lies inside [4096, limit)."""
        return (
            start >= HEADER_SIZE
            and start % alignment == 0
            and start < self.limit
            and size <= self.limit - start
        )

    def checksum_valid(self) -> bool:
        """The header's checksum matches its bytes 0..55 (False without a header)."""
        if self.header is None:
            return False
        return zlib.crc32(bytes(self.data[:CHECKSUMMED_BYTES])) == self.header.checksum

    def chain(self):
        """The nodes of the node chain, newest first, up to the first link that is not a node."""
        yield from self.chain_walk()[0]

    def chain_walk(self) -> tuple[list[Node], int]:
        """The nodes of the node chain, newest first, and the link where the
        walk stopped: 0 at the chain's end, else the first link (last_node
        or a ``next``) that is not a node."""
        nodes: list[Node] = []
        at = self.header.last_node if self.header else 0
        while at:
            node = self.node_at(at)
            if node is None:
                break
            nodes.append(node)
            at = node.next  # strictly below ``at`` by the node rule
        return nodes, at

    def node_blocks(self, node: Node) -> list[tuple[int, int, str]]:
        """(start, end, kind) of the blocks a node consists of: its record,
        its vector block and its text block (if any)."""
        blocks = [(node.offset, node.offset + NODE_SIZE, "node record"),
                  (node.vector, node.vector + vector_block_size(node.dimension), "vector block")]
        if node.text:
            blocks.append((node.text, node.text + text_block_size(node.text_length), "text block"))
        return blocks

    def record_id(self, node: Node) -> int:
        return NODE_RECORD.unpack_from(self.data, node.offset)[NODE_RECORD_FIELDS.index("id")]

    def vector_bytes(self, node: Node) -> bytes:
        """The stored float32 values of a node, as little-endian bytes."""
        start = values_offset(node.vector)
        return bytes(self.data[start : start + 4 * node.dimension])

    def text_bytes(self, node: Node) -> bytes:
        if not node.text:
            return b""
        start = text_bytes_offset(node.text)
        return bytes(self.data[start : start + node.text_length])

    def text_problem(self, node: Node) -> str | None:
        """What keeps the node's text block from reading back, None when it
        is sound: the reserved word is 0, a 0 byte follows the text, and the
        text is UTF-8."""
        if not node.text:
            return None
        reserved = TEXT_HEAD.unpack_from(self.data, node.text)[1]
        if reserved:
            return f"reserved word {reserved:#x} is not 0"
        end = text_bytes_offset(node.text) + node.text_length
        if self.data[end] != 0:
            return "no 0 byte after the text"
        try:
            self.text_bytes(node).decode("utf-8")
        except UnicodeDecodeError as err:
            return f"the text is not UTF-8 (byte {err.start})"
        return None

    def text_str(self, node: Node) -> str | None:
        """The node's text ("" without one); None when its block is unsound."""
        if not node.text:
            return ""
        if self.text_problem(node) is not None:
            return None
        return self.text_bytes(node).decode("utf-8")

    def metadata_item(self, entry: int) -> tuple[str, str] | None:
        """(key, value) of the sound metadata entry at entry; None when either is not UTF-8."""
        _, key_length, value_length = METADATA_HEAD.unpack_from(self.data, entry)
        start = metadata_bytes_offset(entry)
        raw = bytes(self.data[start : start + key_length + value_length])
        try:
            return raw[:key_length].decode("utf-8"), raw[key_length:].decode("utf-8")
        except UnicodeDecodeError:
            return None

    def metadata(self, node: Node) -> list[tuple[str, str]]:
        """The node's current metadata as get_all_metadata gives it: one
        (key, value) per key, the newest entry's, newest first; unsound
        entries and what follows them left out."""
        out: dict[str, str] = {}
        for entry in self.metadata_entries(node):
            item = self.metadata_item(entry)
            if item is not None and item[0] not in out:
                out[item[0]] = item[1]
        return list(out.items())

    def edges(self, node: Node) -> list[tuple[int, float]] | None:
        """(target, weight) of the node's edge list in order; None when the list is unsound."""
        entries = self.edge_entries(node)
        return None if entries is None else [(target, weight) for target, weight, _ in entries]

    def edge_entries(self, node: Node) -> list[tuple[int, float, int]] | None:
        """(target, weight, flag) of each entry of the node's edge list in
        order; None when the list is unsound."""
        if not node.edges:
            return []
        found = self.list_entries(node.edges)
        if found is None or found[0] > found[1] or (found[0] and not found[2]):
            return None
        words = _edge_entries(found[0]).unpack_from(self.data, edge_entry_offset(node.edges, 0))
        return list(zip(words[0::3], words[1::3], words[2::3]))

    def level_lists(self, node: Node) -> tuple[int, ...]:
        """The level-list offsets in the node's link block, level 0 first (empty without a sound block)."""
        top = self.link_block_top(node.links)
        if top < 0:
            return ()
        return _level_slots(top + 1).unpack_from(self.data, level_slot_offset(node.links, 0))

    def metadata_entries(self, node: Node) -> list[int]:
        """Offsets of the sound entries of the node's metadata chain, newest first."""
        return self.metadata_walk(node)[0]

    def metadata_walk(self, node: Node) -> tuple[list[int], str | None]:
        """The sound entries of the node's metadata chain, newest first, and
        why the walk stopped before the chain's end (None when it reached a
        0 link): the entry lies below the node's record end, its head or its
        bytes do not fit the allocated space, or it leads forward. An entry
        that leads forward is sound itself and the last one given."""
        out, at, floor = [], node.metadata, node.offset + NODE_SIZE
        while at:
            where = f"metadata entry at {at}"
            if at < floor:
                return out, f"{where} lies below the node's record end {floor}"
            if not self.fits(at, METADATA_HEAD.size, BLOCK_ALIGNMENT):
                return out, f"{where} does not fit the allocated space"
            nxt, key_length, value_length = METADATA_HEAD.unpack_from(self.data, at)
            size = metadata_entry_size(key_length, value_length)
            if not self.fits(at, size, BLOCK_ALIGNMENT):
                return out, f"{where}: {size} bytes do not fit the allocated space"
            out.append(at)
            if nxt >= at:
                return out, f"{where} leads forward to {nxt}"
            at = nxt
        return out, None

    def metadata_entry_size(self, entry: int) -> int:
        """The size in bytes of the metadata entry at entry (its head read as it is)."""
        _, key_length, value_length = METADATA_HEAD.unpack_from(self.data, entry)
        return metadata_entry_size(key_length, value_length)

    def level_neighbours(self, node: Node, level: int) -> tuple[int, ...] | None:
        """The offsets in the node's level list on ``level``; None when it has none or it is unsound."""
        lists = self.level_lists(node)
        if not 0 <= level < len(lists):
            return None
        list_at = lists[level]
        found = self.list_entries(list_at) if list_at else None
        if found is None or found[0] > found[1] or (found[0] and not found[2]):
            return None
        return found[2]

    def node_at(self, x: int) -> Node | None:
        """The node at offset x, or None when x is not a node (memoised)."""
        try:
            return self._nodes[x]
        except KeyError:
            node = self._nodes[x] = self._read_node(x)
            return node

    def _read_node(self, x: int) -> Node | None:
        # The exact node rule: a placed record whose edges, links and
        # metadata fields are 0 or an aligned offset at or above the
        # record's end and inside the allocated space.
        node = self.placed_record(x)
        if node is None:
            return None
        end = x + NODE_SIZE
        for owned in (node.edges, node.links, node.metadata):
            if owned != 0 and not self.owned_field_sound(owned, end):
                return None
        return node

    def owned_field_sound(self, owned: int, end: int) -> bool:
        """owned (a nonzero edges, links or metadata field of the record
        ending at end) is aligned, at or above end and below limit."""
        return owned % BLOCK_ALIGNMENT == 0 and end <= owned < self.limit

    def placed_record(self, x: int) -> Node | None:
        """The record at x when it passes the node rule's record half: it
        lies inside the allocated space, its reserved word is 0, no flag
        besides the tombstone, ``next`` is 0 or an aligned offset below x,
        and its vector block (and text block) lie where node creation puts
        them: allocated back to back, each at the next offset of its
        alignment, so the record's place follows from its blocks. The
        edges, links and metadata fields are returned as read, unchecked."""
        limit = self.limit
        if x < HEADER_SIZE + NODE_SIZE or x % NODE_ALIGNMENT or x + NODE_SIZE > limit:
            return None
        _id, nxt, edges, vector, links, flags, reserved, text, metadata = NODE_RECORD.unpack_from(
            self.data, x
        )
        if reserved != 0 or flags & ~TOMBSTONE:
            return None
        if nxt != 0 and (nxt % NODE_ALIGNMENT or nxt >= x):
            return None
        if vector < HEADER_SIZE or vector % VECTOR_ALIGNMENT or vector >= x:
            return None
        dimension = VECTOR_HEAD.unpack_from(self.data, vector)[0]
        text_length = 0
        if text == 0:
            if record_after_vector(vector, dimension) != x:
                return None
        else:
            if text != text_after_vector(vector, dimension) or text >= x:
                return None
            text_length = TEXT_HEAD.unpack_from(self.data, text)[0]
            if record_after_text(text, text_length) != x:
                return None
        return Node(x, nxt, edges, vector, links, flags, text, metadata, dimension, text_length)

    def link_block_top(self, links: int) -> int:
        """top_level of the link block at links, or -1 when it is missing or unsound."""
        if links == 0 or not self.fits(links, LINK_HEAD.size, BLOCK_ALIGNMENT):
            return -1
        top = LINK_HEAD.unpack_from(self.data, links)[0]
        if top < 0 or top > MAX_LEVEL or not self.fits(links, link_block_size(top), BLOCK_ALIGNMENT):
            return -1
        return top

    def top_level_of(self, x: int) -> int | None:
        """None when x is not a node, else its top level (-1 when not indexed)."""
        try:
            return self._tops[x]
        except KeyError:
            node = self.node_at(x)
            top = None if node is None else self.link_block_top(node.links)
            self._tops[x] = top
            return top

    def list_problem(self, at: int, name: str) -> str | None:
        """What keeps the edge or level list at ``at`` from being read, said
        of it by ``name``: its head does not fit the allocated space, its
        count is above its capacity, or its capacity does not fit. None when
        the list is sound; ``list_entries`` gives its entries then."""
        if not self.fits(at, LIST_HEAD.size, BLOCK_ALIGNMENT):
            return f"{name} does not fit the allocated space"
        count, capacity = LIST_HEAD.unpack_from(self.data, at)
        if count > capacity:
            return f"{name}: count {count} above capacity {capacity}"
        if not self.fits(at, level_list_size(capacity), BLOCK_ALIGNMENT):
            return f"{name}: capacity {capacity} does not fit the allocated space"
        return None

    def list_entries(self, at: int) -> tuple[int, int, tuple[int, ...]] | None:
        """(count, capacity, entry offsets) of the edge or level list at ``at``.

        None when the head does not fit; the offsets are empty when the list is
        unsound (count above capacity, or the block does not fit: see
        ``list_problem`` for which).
        """
        if not self.fits(at, LIST_HEAD.size, BLOCK_ALIGNMENT):
            return None
        count, capacity = LIST_HEAD.unpack_from(self.data, at)
        if count == 0 or self.list_problem(at, "the list") is not None:
            return count, capacity, ()
        first = at + LIST_HEAD.size
        return count, capacity, _offsets_of_entries(count).unpack_from(self.data, first)[0::2]


# --- The checker ---------------------------------------------------------------


class _Checker(FileImage):
    """One pass of every rule over one image."""

    def __init__(self, data, file_length: int) -> None:
        super().__init__(data, file_length)
        self.report = Report()
        self.blocks: list[tuple[int, int, str]] = []  # (start, end, kind) of reachable blocks
        self._level0: dict[int, tuple[int, ...]] = {}  # node -> its level-0 neighbours
        self._live_indexed: list[int] = []

    def fail(self, message: str) -> None:
        self.report.violations.append(message)

    def run(self) -> Report:
        if not self.check_header():
            return self.report
        self.check_node_chain()
        self.check_deletion_log()
        self.check_roots()
        self.check_blocks()
        self.count_unreachable()
        return self.report

    def add_block(self, start: int, size: int, kind: str) -> None:
        self.blocks.append((start, start + size, kind))
        self.report.bytes_reachable += size

    # -- rule families --

    def check_header(self) -> bool:
        """Header rules; False when the image is not a database at all."""
        data, rep, h = self.data, self.report, self.header
        if h is None:
            rep.is_database = False
            self.fail("header: magic is not QRNL, not a database")
            return False
        rep.checksum_valid = self.checksum_valid()
        rep.clean_shutdown = bool(h.state_bits & CLEAN_SHUTDOWN)
        rep.write_in_progress = bool(h.state_bits & WRITE_IN_PROGRESS)
        rep.bytes_allocated = max(0, h.write_offset - HEADER_SIZE)

        if self.file_length < HEADER_SIZE:
            self.fail(f"header: the file is {self.file_length} bytes, shorter than its 4096-byte header")
        if not OLDEST_VERSION <= h.version <= VERSION:
            self.fail(f"header: version {h.version}, not {OLDEST_VERSION}..{VERSION}")
        if h.share_bits & ~(RETIRED | SCOPE_WRITES):
            self.fail(f"header: unknown share bits {h.share_bits:#x}")
        if h.write_offset < HEADER_SIZE:
            self.fail(f"header: write_offset {h.write_offset} below 4096")
        if h.write_offset > h.file_size:
            self.fail(f"header: write_offset {h.write_offset} above file_size {h.file_size}")
        if h.file_size > self.file_length:
            self.fail(f"header: file_size {h.file_size} above the file length {self.file_length}")
        if h.state_bits & ~(CLEAN_SHUTDOWN | WRITE_IN_PROGRESS):
            self.fail(f"header: unknown state bits {h.state_bits:#x}")
        if h.max_level < -1:
            self.fail(f"header: max_level {h.max_level} below -1")
        if h.max_level > MAX_LEVEL:
            self.fail(f"header: max_level {h.max_level} above {MAX_LEVEL}")
        if h.metric not in METRICS:
            self.fail(f"header: metric {h.metric} is none of 0 (cosine), 1 (L2), 2 (inner product)")
        if not MAX_LINKS_RANGE[0] <= h.max_links <= MAX_LINKS_RANGE[1]:
            self.fail(f"header: max_links {h.max_links} outside {MAX_LINKS_RANGE[0]}..{MAX_LINKS_RANGE[1]}")
        if not EF_CONSTRUCTION_RANGE[0] <= h.ef_construction <= EF_CONSTRUCTION_RANGE[1]:
            self.fail(f"header: ef_construction {h.ef_construction} outside "
                      f"{EF_CONSTRUCTION_RANGE[0]}..{EF_CONSTRUCTION_RANGE[1]}")
        for name in HEADER_RESERVED:
            if getattr(h, name):
                self.fail(f"header: {name} is {getattr(h, name):#x}, not 0")
        tail = bytes(data[HEADER.size:HEADER_SIZE])
        if tail.strip(b"\0"):
            first = HEADER.size + len(tail) - len(tail.lstrip(b"\0"))
            self.fail(f"header: reserved bytes {HEADER.size}..{HEADER_SIZE - 1} are not all 0 "
                      f"(first at {first})")
        self.check_recovery_point()
        return True

    def check_recovery_point(self) -> None:
        """The recovery point lies inside what is allocated; a cleanly closed
        header has a valid checksum and its recovery point equals its roots."""
        h = self.header
        if h.checkpoint_write_offset < HEADER_SIZE or h.checkpoint_write_offset > h.write_offset:
            self.fail(f"header: recovery point write_offset {h.checkpoint_write_offset} outside "
                      f"[4096, write_offset {h.write_offset}]")
        if not -1 <= h.checkpoint_max_level <= MAX_LEVEL:
            self.fail(f"header: recovery point max_level {h.checkpoint_max_level} outside -1..{MAX_LEVEL}")
        if h.checkpoint_entry_point and self.node_at(h.checkpoint_entry_point) is None:
            self.fail(f"header: recovery point entry_point {h.checkpoint_entry_point} is not a node")
        if not h.state_bits & CLEAN_SHUTDOWN:
            return
        if not self.report.checksum_valid:
            self.fail("header: clean_shutdown is set but the checksum does not match bytes 0..55 "
                      "(changed after the database was closed)")
            return
        point = (h.checkpoint_write_offset, h.checkpoint_entry_point, h.checkpoint_max_level)
        roots = (h.write_offset, h.entry_point, h.max_level)
        if point != roots:
            self.fail(f"header: recovery point (write_offset, entry_point, max_level) {point} "
                      f"disagrees with the cleanly closed header's {roots}")

    def check_roots(self) -> None:
        """entry_point is 0 exactly when max_level is -1, else an indexed node."""
        h = self.header
        if (h.entry_point == 0) != (h.max_level == -1):
            self.fail(f"header: entry_point {h.entry_point} does not agree with max_level {h.max_level}")
            return
        if h.entry_point == 0:
            return
        top = self.top_level_of(h.entry_point)
        if top is None:
            self.fail(f"header: entry_point {h.entry_point} is not a node")
        elif top < 0:
            self.fail(f"header: entry_point {h.entry_point} has no sound link block")

    def check_node_chain(self) -> None:
        """The chain from last_node, its counters, and every node on it."""
        h, rep = self.header, self.report
        chain, stop = self.chain_walk()
        deleted = 0
        for node in chain:
            if node.flags & TOMBSTONE:
                deleted += 1
            self.check_node(node)
        if stop:
            where = "last_node" if not chain else "chain"
            self.fail(f"{where}: offset {stop} is not a node")
        if len(chain) != h.node_count:
            self.fail(f"header: node_count {h.node_count} but the chain holds {len(chain)} nodes")
        if deleted != h.deleted_count:
            self.fail(f"header: deleted_count {h.deleted_count} but the chain holds {deleted} tombstones")
        rep.live_nodes = len(chain) - deleted
        rep.deleted_nodes = deleted

    def check_deletion_log(self) -> None:
        """The deletion log from last_deletion: 8-aligned entries below
        write_offset, each naming a tombstoned node, leading to smaller
        offsets."""
        h = self.header
        at, seen = h.last_deletion, 0
        while at:
            if at % 8 or at < HEADER_SIZE or at + DELETION_ENTRY.size > h.write_offset:
                self.fail(f"deletion log: entry at {at} outside the allocated space or misaligned")
                return
            node, following = DELETION_ENTRY.unpack_from(self.data, at)
            self.add_block(at, DELETION_ENTRY.size, "deletion entry")
            found = self.node_at(node)
            if found is None:
                self.fail(f"deletion log: entry at {at} names {node}, not a node")
            elif not found.flags & TOMBSTONE:
                self.fail(f"deletion log: entry at {at} names node {node}, which is not deleted")
            if following >= at:
                self.fail(f"deletion log: entry at {at} leads to {following}, not to a smaller offset")
                return
            at = following
            seen += 1

    def check_node(self, node: Node) -> None:
        for start, end, kind in self.node_blocks(node):
            self.add_block(start, end - start, kind)
        if node.text:
            problem = self.text_problem(node)
            if problem:
                self.fail(f"node {node.offset}: text block at {node.text}: {problem}")
        if node.edges:
            self.check_edges(node)
        if node.metadata:
            self.check_metadata(node)
        if node.links:
            self.check_links(node)

    def sound_list(self, where: str, at: int, kind: str) -> tuple[int, tuple[int, ...]] | None:
        """(count, entry offsets) of an edge or level list that is sound, else None."""
        problem = self.list_problem(at, where)
        if problem:
            self.fail(problem)
            return None
        count, capacity, entries = self.list_entries(at)
        self.add_block(at, level_list_size(capacity), kind)
        return count, entries

    def check_edges(self, node: Node) -> None:
        where = f"node {node.offset}: edge list at {node.edges}"
        found = self.sound_list(where, node.edges, "edge list")
        if found is None:
            return
        if found[0] == 0:
            self.fail(f"{where} is empty")
        entries = self.edge_entries(node)
        node_at = self.node_at
        for target, _, _ in entries:
            if node_at(target) is None:
                self.fail(f"{where}: target {target} is not a node")
        for i, (_, _, flag) in enumerate(entries):
            if flag != EDGE_FLAG:
                self.fail(f"{where}: entry {i} has flag {flag}, not {EDGE_FLAG}")

    def check_metadata(self, node: Node) -> None:
        entries, problem = self.metadata_walk(node)
        for at in entries:
            self.add_block(at, self.metadata_entry_size(at), "metadata entry")
            if self.metadata_item(at) is None:
                self.fail(f"node {node.offset}: metadata entry at {at}: key or value is not UTF-8")
        if problem:
            self.fail(f"node {node.offset}: {problem}")

    def check_links(self, node: Node) -> None:
        at = node.links
        top = self.link_block_top(at)
        if top < 0:
            self.fail(f"node {node.offset}: link block at {at} is unsound")
            return
        per_level = self.report.nodes_per_top_level
        per_level[top] = per_level.get(top, 0) + 1
        if not node.flags & TOMBSTONE:
            self._live_indexed.append(node.offset)
        self.add_block(at, link_block_size(top), "link block")
        for level, list_at in enumerate(self.level_lists(node)):
            if list_at:
                self.check_level_list(node, level, list_at)

    def check_level_list(self, node: Node, level: int, at: int) -> None:
        where = f"node {node.offset}: level {level} list at {at}"
        found = self.sound_list(where, at, "level list")
        if found is None:
            return
        count, neighbours = found
        if level == 0:
            self._level0[node.offset] = neighbours
        if count > self.header.max_links:
            self.fail(f"{where}: count {count} above max_links {self.header.max_links}")
        tops, top_level_of = self._tops, self.top_level_of
        for n in neighbours:
            top = tops[n] if n in tops else top_level_of(n)
            if top is None:
                self.fail(f"{where}: neighbour {n} is not a node")

    def count_unreachable(self) -> None:
        """Live indexed nodes that a walk of the level-0 lists from the entry point misses."""
        entry = self.header.entry_point
        seen = {entry} if entry else set()
        stack = [entry] if entry else []
        level0 = self._level0
        while stack:
            for n in level0.get(stack.pop(), ()):
                if n not in seen:
                    seen.add(n)
                    stack.append(n)
        self.report.unreachable_nodes = sum(1 for n in self._live_indexed if n not in seen)

    def check_blocks(self) -> None:
        """Reachable blocks never overlap and end at or before write_offset."""
        if not self.blocks:
            return
        self.blocks.sort()
        cover_end, cover_start, cover_kind = 0, 0, ""
        for start, end, kind in self.blocks:
            if start < cover_end:
                self.fail(f"{kind} at {start} overlaps {cover_kind} at {cover_start}")
            if end > cover_end:
                cover_end, cover_start, cover_kind = end, start, kind
        if cover_end > self.header.write_offset:
            self.fail(f"{cover_kind} at {cover_start} ends beyond write_offset {self.header.write_offset}")


# --- Entry points ----------------------------------------------------------------


def check_bytes(data, *, file_length: int | None = None) -> Report:
    """Checks an in-memory image (bytes, bytearray or memoryview) of a database file.

    ``file_length`` is the length of the file the image came from when the
    image holds only its allocated prefix; by default the image's own length.
    Never raises on the image's content.
    """
    view = memoryview(data).cast("B") if not isinstance(data, (bytes, bytearray)) else data
    length = len(view) if file_length is None else file_length
    return _Checker(view, length).run()


def read_image(path: str | os.PathLike) -> tuple[bytearray, int]:
    """The file's bytes up to its write_offset (the header alone when it has
    no magic), and the file's length. Read-only, without any lock, so the
    unused tail of a large file is never read. Raises OSError when the file
    cannot be read."""
    with open(path, "rb") as f:
        file_length = os.fstat(f.fileno()).st_size
        head = f.read(HEADER_SIZE)
        wanted = len(head)
        if len(head) >= HEADER.size and HEADER.unpack_from(head, 0)[0] == MAGIC:
            write_offset = Header._make(HEADER.unpack_from(head, 0)).write_offset
            wanted = max(len(head), min(write_offset, file_length))
        image = bytearray(wanted)
        image[: len(head)] = head
        view = memoryview(image)
        filled = len(head)
        while filled < wanted:
            n = f.readinto(view[filled:])
            if not n:
                break
            filled += n
        view.release()
        if filled < wanted:  # the file shrank while it was read
            del image[filled:]
    return image, file_length


def check_file(path: str | os.PathLike) -> Report:
    """Checks the database file at path, read-only and without any lock.

    Raises OSError when the file cannot be read.
    """
    image, file_length = read_image(path)
    report = check_bytes(image, file_length=file_length)
    report.path = os.fspath(path)
    return report


def _print_text(path: str, report: Report, out) -> None:
    """The verdict first; for a damaged file every violation, then the
    figures on a line of their own (whose checksum says what it covers)."""
    if report.ok:
        print(f"{path}: sound; {report.summary()}", file=out)
        return
    print(f"{path}: {report.verdict}", file=out)
    for violation in report.violations:
        print(f"  {violation}", file=out)
    print(f"  what was read despite the damage: {report.summary()}", file=out)


def _salvage(damaged: str, out: str, as_json: bool) -> int:
    """--salvage: 0 when out was written, 2 when damaged cannot be read or
    is not a database, or out exists already."""
    from quarnel.salvage import salvage

    try:
        report = salvage(damaged, out)
    except FileExistsError as err:
        message = str(err)
    except ValueError as err:
        message = str(err)
    except OSError as err:
        message = f"cannot salvage: {err.strerror or err}" + (f": {err.filename}" if err.filename else "")
    else:
        if as_json:
            print(json.dumps(report.to_dict()))
        else:
            print(report.summary())
            for note in report.notes:
                print(f"  {note}")
        return 0
    if as_json:
        print(json.dumps({"damaged": damaged, "out": out, "error": message}))
    else:
        print(f"quarnel-check --salvage: {message}", file=sys.stderr)
    return 2


# The status of a command whose output pipe was closed (as a SIGPIPE gives it).
CLOSED_PIPE_STATUS = 128 + 13


def main(argv: list[str] | None = None) -> int:
    """Command line: checks each FILE; returns 0 sound, 1 violations, 2 unreadable or not a database.
    With --salvage DAMAGED OUT: salvages DAMAGED into OUT; returns 0 when OUT was written, else 2.
    A closed output pipe (``quarnel-check FILE | head``) ends it quietly with 141."""
    try:
        status = _run(argv)
        sys.stdout.flush()  # a closed pipe shows here, not at the interpreter's exit
    except BrokenPipeError:
        _drop_stdout()
        return CLOSED_PIPE_STATUS
    return status


def _drop_stdout() -> None:
    """Points the standard output at /dev/null, so that nothing flushed at
    exit meets the closed pipe again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):  # no file descriptor behind sys.stdout
        pass


def _run(argv: list[str] | None) -> int:
    """main without the closed pipe."""
    parser = argparse.ArgumentParser(
        prog="quarnel-check",
        description="Check quarnel_core database files, read-only and without locking; "
                    "or salvage what is readable of a damaged one into a new file.",
    )
    parser.add_argument("files", nargs="*", metavar="FILE", help="database file to check")
    parser.add_argument("--json", action="store_true", help="print one JSON object per file")
    parser.add_argument("--salvage", nargs=2, metavar=("DAMAGED", "OUT"),
                        help="copy every record of DAMAGED that can still be read into the new "
                             "file OUT (DAMAGED is only read; OUT must not exist)")
    args = parser.parse_args(argv)
    if args.salvage:
        if args.files:
            parser.error("--salvage takes DAMAGED and OUT and no other FILE")
        return _salvage(*args.salvage, args.json)
    if not args.files:
        parser.error("give at least one FILE to check (or --salvage DAMAGED OUT)")

    status = 0
    for path in args.files:
        try:
            report = check_file(path)
        except OSError as err:
            message = f"cannot read: {err.strerror or err}"
            if args.json:
                print(json.dumps({"path": path, "ok": False, "error": message}))
            else:
                print(f"{path}: {message}", file=sys.stderr)
            status = 2
            continue
        if args.json:
            print(json.dumps(report.to_dict()))
        elif not report.is_database:
            print(f"{path}: not a database (no QRNL magic)", file=sys.stderr)
        else:
            _print_text(path, report, sys.stdout)
        code = 2 if not report.is_database else (0 if report.ok else 1)
        status = max(status, code)
    return status


if __name__ == "__main__":
    sys.exit(main())
