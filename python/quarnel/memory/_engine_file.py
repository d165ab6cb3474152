"""The engine's file as the memory layer uses it, and the layer's one writer:
opening, every write (insert, a batch, a link, a tombstone), growing when
full, and replacing the file atomically with a rewritten copy.

Every engine write of the layer goes through ``EngineFile``; the layer's
reads (searches, texts, vectors, edges, stats) use ``reads``, the engine as
it is now (it changes when the file grows or is replaced).

A file is created at the size asked for; an existing file is opened at its
own size, never resized by opening it.

The engine's file has a fixed size and a write that does not fit raises
RuntimeError("Disk Full: ..."). Here such a write is retried after the file
grows: in a shared file the engine grows it in place (``KVEngine.grow``;
the other engines on it follow at their next operation), in a file of one
engine the engine is closed (a clean shutdown) and reopened with a larger
size, which it adopts. Only the disk itself running out reaches the caller,
as OSError(ENOSPC).

Shared (the default): any number of engines, in this process and others,
open the file at once. ``write_scope`` is the engine's write lock: one
cross-process lock, one write bracket and one commit for every write the
layer makes inside it (a whole ``update``, a whole batch with its retry).
``retired`` tells that another process replaced the file by compaction;
``reopen`` opens the path again.

Not thread-safe: the layer calls every method here under its exclusive lock
(searches run on ``reads`` under the shared lock).
"""

from __future__ import annotations

import errno
import logging
import os
from collections.abc import Callable
from contextlib import AbstractContextManager
from typing import TypeVar

import numpy as np
import quarnel_core as q

__all__ = ["EngineFile", "is_disk_full", "fsync_directory", "HEADER_BYTES"]

log = logging.getLogger("quarnel.memory")
T = TypeVar("T")
HEADER_BYTES = 4096  # the engine's header; node offsets start after it
MAX_GROWTHS_PER_WRITE = 8
# Batches of at least this many rows are linked on every core the process may
# run on. Measured into a file of 20,000 rows of 256 values on 15 cores: 32
# rows a batch already gain a third, 256 rows twice, 1,024 rows three times.
# The engine links a batch of fewer than 1,000 rows on one thread whatever it
# is asked (only from there does the reach pass follow, which wires again a
# row that linking on several threads left unreachable), so that is the
# threshold here too.
PARALLEL_ROWS = 1000
GREW_MEANWHILE = "is smaller than the"  # the engine's refusal of a size below the used bytes


def is_disk_full(err: BaseException) -> bool:
    """Whether an engine error says the file (not the disk) is full."""
    return isinstance(err, q._DiskFullError)


def fsync_directory(path: str) -> None:
    """Makes a rename or a new file in path's directory durable."""
    fd = os.open(os.path.dirname(os.path.abspath(path)) or ".", os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class EngineFile:
    """One open engine over path, reopened larger whenever it fills up; the
    one way the layer writes to it."""

    def __init__(self, path: str, size_bytes: int, metric: int, max_links: int,
                 ef_construction: int, *, shared: bool = True,
                 lock_timeout: float = 10.0) -> None:
        self.path = path
        self.shared = shared
        self._lock_timeout = lock_timeout
        self._metric = q.DistanceMetric(metric)
        self._max_links = max_links
        self._ef_construction = ef_construction
        self.growths = 0
        # size_bytes makes a new file; an existing one opens at its own size
        # (one shorter than a header holds no database: the engine refuses
        # it, or makes a new one over zeros, at size_bytes).
        existing = self._file_size()
        self.engine = (self._open_existing() if existing >= HEADER_BYTES
                       else self._open(size_bytes))

    def _file_size(self) -> int:
        try:
            return os.path.getsize(self.path)
        except OSError:
            return 0

    def _open(self, size: int) -> q.KVEngine:
        if not self.shared:
            return q.KVEngine(self.path, size, self._metric, max_links=self._max_links,
                              ef_construction=self._ef_construction)
        return q.KVEngine(self.path, size, self._metric, max_links=self._max_links,
                          ef_construction=self._ef_construction, shared=True,
                          lock_timeout=self._lock_timeout)

    @property
    def reads(self) -> q.KVEngine:
        """The open engine, for reads only (writes go through the methods here)."""
        return self.engine

    @property
    def write_offset(self) -> int:
        """Where the engine allocates next: every newer node lies at or above it."""
        return self.engine.stats()["used_bytes"] + HEADER_BYTES

    @property
    def retired(self) -> bool:
        """Another process replaced the file by compaction: ``reopen`` it."""
        return self.shared and self.engine.retired

    def write_scope(self) -> AbstractContextManager:
        """The engine's write lock: every write made inside joins one
        bracket, committed at the end (the cross-process lock in a shared file).

        Raises (entering):
            TimeoutError: another engine held the file's write lock too long.
        """
        return self.engine.write_lock()

    def commit_scope(self) -> None:
        """In a shared file, inside write_scope: commits what the scope wrote
        so far (other engines see it, a crash keeps it); the lock stays held.
        In a file of one Memory, nothing (its writes commit one by one)."""
        if self.shared:
            self.engine.write_lock().commit()

    def retire(self) -> None:
        """Marks the shared file replaced (before its copy is renamed over
        it): every engine on it opens the path again at its next call."""
        self.engine.retire()

    def close(self) -> None:
        self.engine.close()

    def _open_existing(self) -> q.KVEngine:
        """The engine on the file at path, at its own size. In a shared file
        another process may grow it between the size read here and the
        engine's opening (which refuses a size below what the file uses):
        then the size is read again."""
        for _ in range(MAX_GROWTHS_PER_WRITE):
            try:
                return self._open(max(HEADER_BYTES, self._file_size()))
            except RuntimeError as err:
                if not self.shared or GREW_MEANWHILE not in str(err):
                    raise
        return self._open(max(HEADER_BYTES, self._file_size()))

    def reopen(self) -> None:
        """Opens the file at path again (after it was replaced)."""
        old = self.engine
        self.engine = self._open_existing()
        old.close()

    def grow(self, at_least: int = 0) -> None:
        """Makes the file at least twice as large (and with at_least more
        free bytes): in place in a shared file, else by closing the engine
        and reopening the file larger. When the disk cannot hold the larger
        file it stays as it was and OSError(ENOSPC) is raised."""
        stats = self.engine.stats()
        old = stats["file_size"]
        new = max(2 * old, old + 2 * at_least, 1 << 20)
        log.debug("grow begin: %s from %d to %d bytes", self.path, old, new)
        if self.shared:
            try:
                self.engine.grow(new)
            except RuntimeError as err:
                raise OSError(errno.ENOSPC, f"no room on the disk to grow {self.path} from "
                              f"{old:,} to {new:,} bytes: {err}") from err
            self.growths += 1
            log.debug("grow end: %s is %d bytes", self.path, new)
            return
        self.engine.close()
        try:
            self.engine = self._open(new)
        except RuntimeError as err:
            self.engine = self._open(old)
            raise OSError(errno.ENOSPC, f"no room on the disk to grow {self.path} from {old:,} "
                          f"to {new:,} bytes: {err}") from err
        self.growths += 1
        log.debug("grow end: %s is %d bytes", self.path, new)

    def ensure_free(self, needed: int) -> None:
        """Grows the file beforehand when fewer than needed bytes are free."""
        if self.engine.stats()["free_bytes"] < needed:
            self.grow(needed)

    def _retried(self, fn: Callable[[q.KVEngine], T]) -> T:
        """fn(engine), grown and retried while it finds the file full. For
        single engine writes, which leave nothing behind when they fail."""
        for _ in range(MAX_GROWTHS_PER_WRITE):
            try:
                return fn(self.engine)
            except RuntimeError as err:
                if not is_disk_full(err):
                    raise
                self.grow()
        return fn(self.engine)

    def insert(self, ident: int, row: np.ndarray, text: str) -> int:
        """One node (id, vector, text); returns its offset.

        Raises:
            OSError: ENOSPC, the disk cannot hold the grown file.
            RuntimeError: the engine's refusals, other than a full file.
        """
        return self._retried(lambda e: e.insert(ident, row, text))

    def add_edge(self, source: int, target: int, weight: float) -> None:
        """One edge source -> target (a second one for the pair sets its weight).

        Raises:
            OSError: ENOSPC, the disk cannot hold the grown file.
            RuntimeError: the engine's refusals, other than a full file.
        """
        self._retried(lambda e: e.add_edge(source, target, weight))

    def delete_node(self, offset: int) -> None:
        """Tombstones the node at offset (in a shared file its entry in the
        log of deletions takes a few bytes: grown and retried when full)."""
        if self.shared:
            self._retried(lambda e: e.delete_node(offset))
        else:
            self.engine.delete_node(offset)

    def insert_batch(self, ids: np.ndarray, data: np.ndarray, texts: list[str],
                     estimate: int = 0) -> list[int]:
        """insert_batch, grown and retried when the file fills up in the middle;
        returns the rows' offsets. A batch of PARALLEL_ROWS rows or more is
        linked on every core the process may run on.

        A full file in row r leaves rows 0..r-1 inserted and the engine's
        write bracket open: its recovery point is still the one from before
        the batch, so a crash from here on rolls every row back. The rows
        (every live node at or above the write offset the batch started at)
        are tombstoned before the file is closed to grow (in a shared file,
        inside the caller's write scope, after it grew in place: there a
        tombstone takes room); then the whole batch is inserted again. So
        the batch lands whole, or not at all.

        Raises:
            OSError: ENOSPC, the disk cannot hold the grown file, or the
                batch does not fit even after growing it repeatedly.
            RuntimeError: the engine's refusals, other than a full file.
        """
        self.ensure_free(estimate)
        for _ in range(MAX_GROWTHS_PER_WRITE):
            start = self.write_offset
            try:
                threads = 0 if len(ids) >= PARALLEL_ROWS else 1
                return self.engine.insert_batch(ids, data, texts, num_threads=threads)
            except RuntimeError as err:
                if not is_disk_full(err):
                    raise
                partial = [o for o in self.engine.get_all_node_offsets() if o >= start]
                log.debug("batch of %d rows filled the file after %d rows", len(ids), len(partial))
                if self.shared:  # a tombstone takes room here: grow first
                    self.grow(estimate)
                for offset in partial:
                    self.engine.delete_node(offset)
                if not self.shared:
                    self.grow(estimate)
        raise OSError(errno.ENOSPC, f"a batch of {len(ids)} memories does not fit in {self.path} "
                      f"even after growing it {MAX_GROWTHS_PER_WRITE} times")
