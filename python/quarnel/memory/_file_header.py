"""What a file says about itself before the engine opens it: read-only.

The engine's opening writes to the file (it marks the file open, and rolls a
crashed file back and repairs it), so every reason to refuse a file that can
be read from its bytes is checked before it: here, a file shorter than its
header, the metric and vector dimension a store is opened with, and whether
the file was closed cleanly (a crashed one gets its memories checked before
the rollback: recovery.refuse_before_rollback). A file that is not a
database, or whose header's metric is none of the three, is left to the
engine, whose opening refuses it by name before it writes anything. A
refused opening then leaves the file byte for byte as it was.

Reads the header and, for the dimension, the newest live node records of the
node chain (a bounded walk, the way the engine would see them after its
rollback: records at or above the recovery point are passed over). Nothing
here raises on the file's content except the refusal named below.
"""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass

from quarnel._layout import (CLEAN_SHUTDOWN, HEADER_SIZE, MAGIC, NODE_ALIGNMENT, NODE_RECORD,
                             NODE_RECORD_FIELDS, TOMBSTONE, VECTOR_ALIGNMENT, VECTOR_HEAD)
from quarnel.check import FileImage, Header

__all__ = ["Found", "inspect", "state", "MAX_STEPS"]

MAX_STEPS = 4096  # node records read at most, looking for the newest live one
METRIC_NUMBERS = (0, 1, 2)  # cosine, l2, ip: any other number is damage
_MAGIC_BYTES = MAGIC.to_bytes(4, "little")


@dataclass(frozen=True)
class Found:
    """An existing database file: its length, its metric number (None when
    it is none of the three: damage, which the engine's opening refuses by
    name), the vector dimension of its newest live node (None when none was
    found), and whether the engine's opening will roll it back (it was not
    closed cleanly, or its header checksum is stale)."""

    size: int
    metric: int | None
    dimension: int | None
    crashed: bool


def _rolled_back_limit(header: Header, crashed: bool, size: int) -> int:
    """Where the engine's opening will put write_offset: the recovery point
    when the file was not closed cleanly (or its checksum fails), else as found."""
    limit = min(header.write_offset, size)
    checkpoint = header.checkpoint_write_offset
    if not crashed:
        return limit
    if HEADER_SIZE <= checkpoint <= header.file_size:
        return min(checkpoint, size)
    return limit


def _newest_dimension(fd: int, header: Header, crashed: bool, size: int) -> int | None:
    limit = _rolled_back_limit(header, crashed, size)
    at = header.last_node
    index = {name: i for i, name in enumerate(NODE_RECORD_FIELDS)}
    for _ in range(MAX_STEPS):
        if at < HEADER_SIZE or at % NODE_ALIGNMENT or at + NODE_RECORD.size > size:
            return None
        record = NODE_RECORD.unpack(os.pread(fd, NODE_RECORD.size, at))
        nxt = record[index["next"]]
        if at < limit and not record[index["flags"]] & TOMBSTONE:
            vector = record[index["vector"]]
            if vector < HEADER_SIZE or vector % VECTOR_ALIGNMENT or vector >= at:
                return None
            return VECTOR_HEAD.unpack(os.pread(fd, VECTOR_HEAD.size, vector))[0]
        if nxt == 0 or nxt >= at:
            return None
        at = nxt
    return None


def inspect(path: str) -> Found | None:
    """The file at path as a database, read-only; None when there is no
    file, it is empty, it does not begin with the database magic, or it
    cannot be read (the engine's opening then creates it or says why).

    Raises:
        RuntimeError: "Damaged database: " when the file begins with the
            magic but is shorter than a database header.
    """
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return None
    try:
        size = os.fstat(fd).st_size
        if size == 0:
            return None
        head = os.pread(fd, HEADER_SIZE, 0)
        if head[:4] != _MAGIC_BYTES:
            return None
        if size < HEADER_SIZE or len(head) < HEADER_SIZE:
            raise RuntimeError(f"Damaged database: {path} is {size} bytes, shorter than a "
                               f"database header ({HEADER_SIZE} bytes); it was left as it is")
        image = FileImage(head, size)
        header = image.header
        crashed = not (header.state_bits & CLEAN_SHUTDOWN and image.checksum_valid())
        try:
            dimension = _newest_dimension(fd, header, crashed, size)
        except (OSError, struct.error):  # a record cut short: the engine will tell
            dimension = None
        metric = header.metric if header.metric in METRIC_NUMBERS else None
        return Found(size, metric, dimension, crashed)
    except OSError:
        return None
    finally:
        os.close(fd)


def state(path: str) -> tuple[int, bytes] | None:
    """The file's inode and header bytes: any commit, growth or replacement
    of the file changes them. None when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return os.fstat(f.fileno()).st_ino, f.read(HEADER_SIZE)
    except OSError:
        return None
