"""Finding the nodes of a damaged database file, read-only.

Damage may cut the node chain, so the nodes are found by scanning the file
for records that pass salvage's relaxed node rule (``SalvageImage``): the
record half of ``FileImage``'s rule (``placed_record``: id, next, vector,
text, flags and reserved sound, the vector and text blocks where node
creation puts them). An edges or metadata field that is not sound (it points
outside the file, below the record or off its alignment) is read as absent
and the node kept: a cut file or a stray write loses the node's edges or
metadata, not the node. The links field is kept as read: salvage builds the
index anew and only asks whether the node was in it. Every 64-byte slot is
tested at once with numpy, and the slots that pass are read again through
``SalvageImage.node_at``, whose rule is the word. A record found this way
inside the blocks of a higher node (a text that holds the bytes of a record)
is not a node: the vector block, text block and record of one node are
allocated back to back, so real nodes never lie inside each other's blocks.

The header is the file's when it starts with the magic, or when it is a
database's but for a damaged magic (the engine's own test: the checksum
matches with the magic put back, or version, file_size, write_offset,
max_links, ef_construction and metric are a database's for this file's
length). Without such a header the records say what the file was: the whole
file is scanned and nothing of the header is used but a valid metric (else
cosine when every stored vector has unit length, l2 otherwise); a file
without a header and without any node record is not a database.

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

Reads bound every offset by ``limit``: the header's write_offset when it
lies above every node record found and only 0 bytes follow it (the space not
allocated yet), else the file's length (a damaged write_offset, a cut file,
or no usable header).
Nothing here writes; the file is mapped read-only.
"""

from __future__ import annotations

import bisect
import mmap
import os
import zlib
from dataclasses import dataclass, field

import numpy as np

from quarnel._layout import (
    CHECKSUMMED_BYTES,
    HEADER,
    HEADER_SIZE,
    MAGIC,
    NODE_ALIGNMENT,
    NODE_RECORD_OFFSETS,
    ROLLED_BACK,
    TOMBSTONE,
    OLDEST_VERSION,
    VERSION,
    values_offset,
)
from quarnel.check import (
    EF_CONSTRUCTION_RANGE,
    MAX_LINKS_RANGE,
    METRICS,
    NODE_SIZE,
    FileImage,
    Header,
    Node,
)

__all__ = ["Scan", "SalvageImage", "NotADatabase", "open_image", "scan", "database_header"]

ROWS_PER_PASS = 1 << 20  # 64 MiB of the file per numpy pass
_ALIGN64 = np.uint64(0xFFFFFFFFFFFFFFC0)
_ALIGN8 = np.uint64(0xFFFFFFFFFFFFFFF8)
_FLAGS_AT = NODE_RECORD_OFFSETS["flags"]  # the flags word, then the reserved word
_MAGIC_BYTES = MAGIC.to_bytes(4, "little")
UNIT_TOLERANCE = 1e-3  # |norm - 1| of a vector the engine stored normalised
COSINE, L2 = 0, 1


class NotADatabase(ValueError):
    """The file has neither a database header nor any node record."""


class SalvageImage(FileImage):
    """A FileImage whose ``node_at`` is salvage's relaxed node rule: the
    record half of the node rule (``placed_record``), with an edges or
    metadata field that is not sound read as 0 (``cleared`` names them per
    node). The links field is kept as read."""

    def __init__(self, data, file_length: int, header: Header) -> None:
        super().__init__(data, file_length)
        self.header = header
        self.cleared: dict[int, tuple[str, ...]] = {}

    def _read_node(self, x: int) -> Node | None:
        node = self.placed_record(x)
        if node is None:
            return None
        end = x + NODE_SIZE
        gone = tuple(name for name in ("edges", "metadata")
                     if getattr(node, name) and not self.owned_field_sound(getattr(node, name), end))
        if gone:
            self.cleared[x] = gone
            node = node._replace(**{name: 0 for name in gone})
        return node


@dataclass
class Scan:
    """What the scan found: the nodes (ascending offsets, tombstoned ones
    included), their ids, the offsets that held a node that no longer
    reads (suspects), and the metric the vectors were stored with."""

    image: SalvageImage
    nodes: list[Node]
    ids: dict[int, int]  # node offset -> id
    suspects: set[int] = field(default_factory=set)
    chain_whole: bool = False
    chain_broken: bool = False  # a link of the chain (or last_node) is not a node
    metric: int = COSINE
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

    def lost_parts(self, node: Node) -> tuple[str, ...]:
        """"edges" and "metadata" when the node had an edge list or metadata
        that does not read (a field outside the file, or an unsound first block)."""
        image = self.image
        gone = image.cleared.get(node.offset, ())
        if node.edges and image.edges(node) is None:
            gone += ("edges",)
        if node.metadata and not image.metadata_entries(node):
            gone += ("metadata",)
        return gone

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
    file cannot be read; NotADatabase when it is too short to hold a header
    or a node record."""
    with open(path, "rb") as f:
        length = os.fstat(f.fileno()).st_size
        head = f.read(HEADER.size)
        has_magic = len(head) >= HEADER.size and head[:4] == _MAGIC_BYTES
        if not has_magic and length < HEADER_SIZE + 2 * NODE_SIZE:  # room for no node
            why = "shorter than a header" if head[:4] == _MAGIC_BYTES else "no QRNL magic"
            raise NotADatabase(f"{os.fspath(path)} is not a database ({why})")
        return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ), length


def database_header(data, length: int) -> tuple[Header, str | None]:
    """(the header with the magic put back, None when the file starts with
    the magic, else what was found): "magic damaged" when the header is
    otherwise a database's, as the engine judges it (the checksum matches
    with the magic put back, or version, file_size == length, write_offset,
    max_links, ef_construction and metric are a database's), else
    "not a header"."""
    raw = bytes(data[:HEADER.size])
    header = Header._make(HEADER.unpack_from(_MAGIC_BYTES + raw[4:], 0))
    if raw[:4] == _MAGIC_BYTES:
        return header, None
    if length < HEADER_SIZE:
        return header, "not a header"
    checksum_matches = zlib.crc32(_MAGIC_BYTES + raw[4:CHECKSUMMED_BYTES]) == header.checksum
    shaped_like_one = (
        OLDEST_VERSION <= header.version <= VERSION and header.file_size == length
        and HEADER_SIZE <= header.write_offset <= header.file_size
        and MAX_LINKS_RANGE[0] <= header.max_links <= MAX_LINKS_RANGE[1]
        and EF_CONSTRUCTION_RANGE[0] <= header.ef_construction <= EF_CONSTRUCTION_RANGE[1]
        and header.metric in METRICS
    )
    return header, "magic damaged" if checksum_matches or shaped_like_one else "not a header"


def _candidates(buf, length: int) -> tuple[np.ndarray, np.ndarray]:
    """(offsets of slots that pass the relaxed node rule, offsets of slots
    shaped like a record that do not), from a numpy pass over every 64-byte
    slot of the file."""
    rows_total = length // 64
    u64 = np.frombuffer(buf, dtype="<u8", count=rows_total * 8)
    u32 = np.frombuffer(buf, dtype="<u4", count=length // 4)
    rows = u64.reshape(-1, 8)
    first = (HEADER_SIZE + NODE_SIZE) // 64
    passing, shaped = [], []
    for start in range(first, rows_total, ROWS_PER_PASS):
        stop = min(rows_total, start + ROWS_PER_PASS)
        r = rows[start:stop]
        x = np.arange(start, stop, dtype=np.uint64) * np.uint64(64)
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


def _zeros_from(buf, start: int, length: int) -> bool:
    """The file holds nothing but 0 bytes from start to its end."""
    for at in range(start, length, ROWS_PER_PASS * 64):
        if np.frombuffer(buf, np.uint8, count=min(length, at + ROWS_PER_PASS * 64) - at,
                         offset=at).any():
            return False
    return True


def _limit(buf, header: Header, usable: bool, length: int, top: int, notes: list[str]) -> int:
    """The end of what the reads may follow: the file's length. A note says
    so when write_offset does not cover what the file holds. Even a
    write_offset above every node record, with nothing but 0 bytes after it,
    may have been damaged to fall inside the last block written (the zero
    tail of a list, its last entry's high bytes): reads stop only where the
    file ends, and 0 bytes are never taken for a record."""
    wo = header.write_offset
    if not usable:
        return length
    if HEADER_SIZE <= wo <= length and top <= wo and _zeros_from(buf, wo, length):
        return length
    if wo > length:
        notes.append(f"the file is {length} bytes, shorter than its write_offset {wo}: "
                     f"read up to its end")
    else:
        notes.append(f"write_offset {wo} does not cover what the file holds (node records up to "
                     f"{top}, and bytes after it): read up to the end of the file")
    return length


def _stored_metric(image: FileImage, nodes: list[Node], notes: list[str]) -> int:
    """The header's metric when valid, else cosine when every stored live
    vector (of the most common dimension) has unit length, else l2."""
    metric = image.header.metric
    if metric in METRICS:
        return metric
    live = [n for n in nodes if not n.flags & TOMBSTONE and n.dimension]
    dims: dict[int, int] = {}
    for n in live:
        dims[n.dimension] = dims.get(n.dimension, 0) + 1
    unit = True
    if dims:
        dim = max(dims, key=dims.get)
        chosen = [n for n in live if n.dimension == dim]
        data = image.data
        f32 = np.frombuffer(data, dtype="<f4", count=len(data) // 4)
        starts = np.fromiter((values_offset(n.vector) // 4 for n in chosen), np.int64, len(chosen))
        rows = f32[starts[:, None] + np.arange(dim)].astype(np.float64)
        norms = np.linalg.norm(rows, axis=1)
        unit = bool(np.all(np.abs(norms[np.isfinite(norms)] - 1.0) <= UNIT_TOLERANCE))
    if unit:
        notes.append(f"the header's metric {metric} is unknown: cosine taken "
                     f"(the stored vectors have unit length)")
        return COSINE
    notes.append(f"the header's metric {metric} is unknown: l2 taken "
                 f"(the stored vectors do not all have unit length)")
    return L2


def scan(buf, length: int, name: str = "the file") -> Scan:
    """The nodes of the image buf (the whole file, length bytes).

    Raises:
        NotADatabase: the file has neither a database header nor any node record.
    """
    view = memoryview(buf)
    header, found_header = database_header(view, length)
    notes: list[str] = []
    passing, shaped = _candidates(buf, length)
    usable = found_header != "not a header"
    if not usable:
        if not len(passing):
            raise NotADatabase(f"{name} is not a database (no QRNL magic, and no node record in it)")
        notes.append("the file's header is not a database's (no magic, and its fields are not a "
                     "database's): the nodes were found by scanning the whole file")
    elif found_header == "magic damaged":
        notes.append("the header's magic is damaged, the rest of it is a database's: it was read "
                     "with the magic put back")
    image = SalvageImage(view, length, header)
    top = int(passing.max()) + NODE_SIZE if len(passing) else HEADER_SIZE
    image.limit = limit = _limit(buf, header, usable, length, top, notes)  # before node_at

    chain, broken_at = image.chain_walk() if usable else ([], 0)
    deleted = sum(1 for n in chain if n.flags & TOMBSTONE)
    whole = (usable and broken_at == 0 and len(chain) == header.node_count
             and deleted == header.deleted_count)
    if whole:
        nodes = sorted(chain, key=lambda n: n.offset)
    else:
        found = {n.offset: n for n in _outside_each_other(image, passing[passing + NODE_SIZE <= limit])}
        for n in chain:
            found.setdefault(n.offset, n)
        nodes = [found[x] for x in sorted(found)]
        if usable:
            notes.append(f"the node chain is not whole (it holds {len(chain)} of {header.node_count} "
                         f"nodes): the nodes were found by scanning the file")
    result = Scan(image, nodes, {n.offset: image.record_id(n) for n in nodes},
                  chain_whole=whole, chain_broken=broken_at != 0, notes=notes)
    result.metric = _stored_metric(image, nodes, notes)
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
