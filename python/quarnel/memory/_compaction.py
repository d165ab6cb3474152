"""Compaction: the live memories rewritten into a new file that replaces the old.

Texts (the envelopes, as stored), vectors, identities and links (resolved:
one edge per linked memory, forgotten targets dropped) are copied, oldest
memory first, into ``<path>.compacting`` (each chunk linked on every core);
the engine closes it (a flush and fdatasync), it is fsynced once more,
renamed over the old file, and the directory is fsynced. A crash before the rename leaves the old file as it
was (the next opening removes the half-written copy); after it, the new file
is complete. The space of forgotten and superseded memories, and of blocks
the engine replaced, stays behind in the old file.

A shared file is compacted under its write lock (the caller's write scope,
held from the copy's first memory to the rename): the old file is marked
retired (the engine's header bit, flushed) before the rename, so that every
engine on it, in any process, opens the path again at its next call; the
caller reopens its own after leaving the write scope.
"""

from __future__ import annotations

import logging
import os
from collections.abc import Iterable

import numpy as np
import quarnel_core as q

from ._catalog import Catalog
from ._links import resolved_edges
from ._engine_file import EngineFile, fsync_directory, is_disk_full

__all__ = ["compact", "temporary_path", "remove_leftover", "CHUNK", "PROGRESS_MIN"]

log = logging.getLogger("quarnel.memory")
CHUNK = 4096  # memories per insert_batch into the new file
PROGRESS_MIN = 50_000  # stores at least this large show a progress bar
MAX_ATTEMPTS = 6


def temporary_path(path: str) -> str:
    return path + ".compacting"


def remove_leftover(path: str) -> bool:
    """Removes the copy a compaction killed before its rename left behind."""
    try:
        os.remove(temporary_path(path))
    except FileNotFoundError:
        return False
    return True


def _progress(items: Iterable, total: int, show: bool, desc: str) -> Iterable:
    if not show:
        return items
    try:
        from tqdm import tqdm
    except ImportError:  # pragma: no cover - tqdm comes with the text extra
        return items
    return tqdm(items, total=total, desc=desc, unit="chunk")


def _estimate_size(engine: q.KVEngine, live: int) -> int:
    """Room for the live memories: their share of the used space and a
    margin, never more than the old file (a copy that does not fit after
    all is made again in a file twice as large)."""
    s = engine.stats()
    total = max(s["live"] + s["deleted"], 1)
    return min(s["file_size"], int(1.3 * s["used_bytes"] * live / total) + (1 << 16))


def compact(file: EngineFile, catalog: Catalog, min_size: int, metric: int, max_links: int,
            ef_construction: int, progress: bool | None = None) -> None:
    """Rewrites the live memories into a new file and puts it in place of
    file's; file's engine is reopened on it (a shared file: retired, and left
    for the caller to reopen). The caller rebuilds the catalog."""
    old = file.reads
    order = sorted(catalog.off_to_key)
    show = len(order) >= PROGRESS_MIN if progress is None else progress
    tmp = temporary_path(file.path)
    size = max(min_size, _estimate_size(old, len(order)))
    log.debug("compact begin: %s, %d memories", file.path, len(order))
    for _ in range(MAX_ATTEMPTS):
        remove_leftover(file.path)
        try:
            _write_copy(old, catalog, order, tmp, size, metric, max_links, ef_construction, show)
            break
        except RuntimeError as err:
            remove_leftover(file.path)
            if not is_disk_full(err):
                raise
            size *= 2
        except BaseException:
            remove_leftover(file.path)
            raise
    else:
        raise OSError(f"compaction of {file.path} did not fit in {size:,} bytes")
    fd = os.open(tmp, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    if file.shared:
        file.retire()
        log.debug("compact rename: %s", file.path)
        os.replace(tmp, file.path)
        fsync_directory(file.path)
        log.debug("compact end: %s", file.path)
        return
    file.close()
    log.debug("compact rename: %s", file.path)
    os.replace(tmp, file.path)
    fsync_directory(file.path)
    file.reopen()
    log.debug("compact end: %s", file.path)


def _write_copy(old: q.KVEngine, catalog: Catalog, order: list[int], tmp: str, size: int,
                metric: int, max_links: int, ef_construction: int, show: bool) -> None:
    new = q.KVEngine(tmp, size, q.DistanceMetric(metric), max_links=max_links,
                     ef_construction=ef_construction)
    try:
        moved: dict[int, int] = {}
        starts = range(0, len(order), CHUNK)
        for start in _progress(starts, len(starts), show, "compact: memories"):
            chunk = order[start:start + CHUNK]
            offsets = np.array(chunk, np.uint64)
            vectors = np.stack([old.get_vector(o) for o in chunk]).astype(np.float32, copy=False)
            texts = [old.get_text(o) for o in chunk]
            # Every core links the rows of each chunk.
            added = new.insert_batch(old.get_ids(offsets), vectors, texts, num_threads=0)
            for o, n in zip(chunk, added):
                moved[o] = n
        for start in _progress(starts, len(starts), show, "compact: links"):
            for o in order[start:start + CHUNK]:
                for target, weight in resolved_edges(old, catalog, o):
                    new.add_edge(moved[o], moved[target], weight)
    finally:
        new.close()
