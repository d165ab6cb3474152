"""Memory: a persistent, searchable memory for an agent, in one file.

    from quarnel import Memory
    with Memory("agent.qdb") as mem:
        k = mem.remember("Ada maintains the search index", metadata={"kind": "fact"})
        hits = mem.recall("who works on the index?", k=5, where={"kind": "fact"})

Each memory is one engine node whose text is an envelope carrying its key,
text and metadata (_envelope.py); its 64-bit id is its identity, kept across
updates and compaction. What the layer keeps in memory (the catalog: keys,
identities, the metadata index) is rebuilt from the file at every opening
(_recovery.py), so the file alone is the truth and every write is one engine
call, or, for ``update``, a sequence whose interruption the next opening
finishes.

Who owns what. The engine has metadata of its own, filtered search and
``update_node``; the layer uses none of them, and they are for KVEngine's
own callers. A memory's metadata is owned by its envelope (_envelope.py),
written with its key and text by the one ``insert`` that makes the node, so
a crash never leaves a memory without its metadata (the engine's
``set_metadata`` would be a second write); its index is the catalog's
(_postings.py). Updates are owned by the layer's ``update`` here: a new node,
its links copied, the old node tombstoned, finished by the next opening when
a crash cuts it short. Every engine write goes through ``EngineFile``
(_engine_file.py: inserts, batches, links, tombstones, growth); reads use the
engine through ``_reads``.

Filters and time live in their own modules: ``where``/``where_text`` are
compiled by _where.py into the offsets a search may return; timestamps,
expiry and recency are _clock.py's (every memory is stamped when written;
an expired memory is left out of every read until a write of its key or a
compaction drops it).

Threads: one reader-writer lock. Searches and reads share it (the engine
releases the interpreter lock while it searches, so they run in parallel);
writes, growth, compaction and the catch-up hold it alone. Text is embedded
before the lock is taken. ``_session`` holds the lock once for a run of
calls (the LangGraph store's batches).

Processes: a file opens shared by default; any number of Memory objects, in
this process and others, read and write it at once. Every public method
first catches the catalog up with what the others committed since its last
look (_catch_up.py: a header read when nothing changed). Every write method
runs inside the engine's write lock (``EngineFile.write_scope``: one
cross-process lock and one commit for the whole method, ``update``'s
sequence included) and catches up again under it, so that its checks (a key
that exists already) see every other writer's memories. A file another
process replaced by compaction is opened again and its catalog reloaded.
"""

from __future__ import annotations

import os
import random
from collections.abc import Callable, Iterator, Mapping, Sequence
from contextlib import ExitStack, contextmanager
from typing import Any, TypeVar

import numpy as np
import quarnel_core as q

from . import _clock as times
from . import _compaction as compaction
from . import _where
from . import _search as search
from . import _vectors as vec
from . import _envelope as envelope
from . import _file_header as file_header
from ._catalog import Catalog
from ._focus import spread
from ._forget_where import INTENT_PREFIX, forget_nodes
from ._hit import Hit
from ._keywords import fuse
from ._links import UNLINKED, copy_edges, resolved_edges
from ._rwlock import RWLock
from ._engine_file import EngineFile
from ._envelope import MAX_TEXT_BYTES
from ._recovery import Loaded, load, refuse_before_rollback
from . import _catch_up as catch_up

__all__ = ["Memory", "Hit", "Session", "MAX_TEXT_BYTES"]

Embedder = Callable[[list[str]], Any]
T = TypeVar("T")
EF_CONSTRUCTION = 100
MIN_SIZE = 1 << 16
FLOAT32_MAX = float(np.finfo(np.float32).max)
MODES = ("hybrid", "vector", "keyword")
# Hybrid recall fuses each side's best FUSION_DEPTH by a weighted sum of
# min-max normalised scores, the vector side's share HYBRID_WEIGHT: on the
# look-alike identifier set (bench/results/retrieval_quality.md) 0.5 is the
# one share that answers >= 0.95 of identifier questions first and keeps
# paraphrase questions at vector recall's rate; reciprocal-rank fusion
# answered 0.67 of identifier questions first.
HYBRID_WEIGHT = 0.5
FUSION_DEPTH = 50
Ranking = list[tuple[int, float]]


def _check_mode(mode: object) -> str:
    if mode not in MODES:
        raise ValueError(f"mode must be 'hybrid', 'vector' or 'keyword', not {mode!r}")
    return mode  # type: ignore[return-value]


def _check_min_score(min_score: object) -> float | None:
    if min_score is None:
        return None
    if isinstance(min_score, bool) or not isinstance(min_score, (int, float)):
        raise TypeError(f"min_score must be a number or None, not {type(min_score).__name__}")
    if not np.isfinite(min_score):
        raise ValueError(f"min_score must be finite, not {min_score}")
    return float(min_score)


def _check_caller_key(key: str) -> str:
    if key.startswith(INTENT_PREFIX):
        raise ValueError("a key must not begin with the character U+0000")
    return key
MAX_REOPENS = 8  # a write finding its file replaced opens the new one and tries again
LOAD_ATTEMPTS = 4
REPLACED = "was replaced by a compaction"  # the engine's refusal of a retired file's write


def _bytes_per_row(dim: int, text_bytes: int, max_links: int) -> int:
    """A generous guess at one new node's bytes (record, vector, text, links)."""
    return 4 * dim + text_bytes + 48 * max_links + 256


Metadata = Mapping[str, envelope.Value]
OVERFETCH_MAX = 1024  # expired memories a plain search steps over by asking for more


def _checked_batch(texts: Sequence[str], keys: Sequence[str | None] | None,
                   metadatas: Sequence[Metadata | None] | None
                   ) -> tuple[list[str], list[str | None], list[str], list[dict[str, Any]]]:
    """A batch's texts, keys (None: generated) and metadatas checked, as
    lists of one length, and the keys given (no two alike).

    Raises:
        TypeError: texts is one str; a text, key or metadata that is not of its type.
        ValueError: not as many keys or metadatas as texts; a key twice.
    """
    if isinstance(texts, str):
        raise TypeError("texts must be a sequence of str, not one str")
    texts = [envelope.check_text(t) for t in texts]
    n = len(texts)
    keys = [None] * n if keys is None else list(keys)
    metadatas = [None] * n if metadatas is None else list(metadatas)
    if len(keys) != n or len(metadatas) != n:
        raise ValueError(f"{n} texts, {len(keys)} keys and {len(metadatas)} metadatas: "
                         f"they must be as many")
    given = [_check_caller_key(envelope.check_key(k)) for k in keys if k is not None]
    if len(set(given)) != len(given):
        raise ValueError("a key appears twice in the batch")
    return texts, keys, given, [envelope.check_metadata(m) for m in metadatas]


class _Plan:
    """How much one recall asks of each side: k hits, want candidates
    (more than k for a recency blend), skip expired ones stepped over,
    the graph search's breadth, and the live memories."""

    __slots__ = ("k", "want", "skip", "ef", "live")

    def __init__(self, k: int, want: int, skip: int, ef: int | None, live: int) -> None:
        self.k, self.want, self.skip, self.ef, self.live = k, want, skip, ef, live

    def depth(self, mode: str, text: str | None) -> int:
        """How deep the vector side ranks: want alone, or the fusion's depth."""
        if mode == "vector" or text is None:
            return self.want
        return min(max(self.want, FUSION_DEPTH), self.live)


def _hit(key: str, text: str, score: float, metadata: dict[str, Any],
         stamps: times.Stamps) -> Hit:
    """A Hit, its times as aware UTC datetimes."""
    created, updated, expires = stamps
    return Hit(key, text, score, metadata, times.to_datetime(created),
               times.to_datetime(updated), times.to_datetime(expires))


def _held(key: str, catalog: Catalog, now: int) -> bool:
    """Whether key names a memory that has not expired at now."""
    offset = catalog.key_to_off.get(key)
    return offset is not None and not catalog.is_expired(offset, now)


def _refuse_taken(keys: Sequence[str], catalog: Catalog, now: int, *, batch: bool) -> None:
    """ValueError when a key given to remember (or to remember_many: batch)
    names a memory already (an expired one frees its key)."""
    taken = [k for k in keys if _held(k, catalog, now)]
    if taken and not batch:
        raise ValueError(f"key {taken[0]!r} exists already: update it, or forget it first")
    if taken:
        raise ValueError(f"{len(taken)} keys exist already (first {taken[0]!r}): "
                         f"update them, or forget them first")


def _refuse_unknown(keys: Sequence[str], catalog: Catalog, now: int) -> None:
    """KeyError for the first key that names no memory (or an expired one)."""
    for key in keys:
        if not _held(key, catalog, now):
            raise KeyError(key)


class Memory:
    """A persistent memory store: remember texts, recall them by meaning.

    ``embed`` is any callable ``list[str] -> float32 (n, dim)``; None takes
    quarnel.embed's offline 256-dim text embedder, loaded when first used.
    Passing vectors (``vector=``, ``vectors=``, a vector as recall's query)
    bypasses the embedder; ``dim`` then tells the store's dimension before
    the first write (otherwise the first write fixes it). ``metric`` is
    "cosine" (vectors are normalised before they are stored or searched),
    "l2" or "ip", fixed when the file is created. ``size_bytes`` is the
    size of a file the store creates; an existing file opens at its own
    size. Either grows by itself (doubling) when it fills up.

    ``shared`` (default True): other Memory objects, in this process and
    others, may open the file at the same time, all reading and writing;
    each sees what the others acknowledged at its next call. A write waits
    at most ``lock_timeout`` seconds for another process's write (then
    TimeoutError). ``shared=False`` keeps the file to this one object (a
    second opener is refused as "locked by another engine").

    Texts (remembered, updated or recalled by) are at most MAX_TEXT_BYTES
    (16 MiB) of UTF-8; the default embedder reads the first 1024 tokens of
    each (quarnel.embed), the whole text is stored.

    Metadata values are str, int (within +-2**53), float (finite) or bool,
    and come back with their types; ``where`` filters them (_where.py has
    the operators). Every memory carries ``created_at`` and ``updated_at``
    (on Hit, aware UTC datetimes; None for memories written before times
    were kept); ``ttl=`` seconds makes one expire: an expired memory is
    absent from every read (recall, get, ``in``, ``len``, iteration) and
    its key is free again; ``compact()`` drops it from the file. ``clock``
    is a callable giving epoch seconds (default ``time.time``), for tests.

    Every method raises RuntimeError("Memory is closed") after ``close()``,
    ``len``, ``in``, iteration and ``with`` included.

    Raises (opening):
        ValueError: the file was made with another metric or holds vectors
            of another dimension than ``dim``, or none of its nodes is a
            memory (a file written through KVEngine directly).
        RuntimeError: "Not a database: " (a file without the database
            magic), "Not a usable database: " and "Damaged database: " (from
            the engine: a header that cannot be right, a metric that is none
            of the three among them), "Damaged memory file: " (some memories
            cannot be read, a text that is not UTF-8 among them; the message
            names the salvage command). A refused file, crashed or not, is
            left byte for byte as it was.
    """

    def __init__(self, path: str | os.PathLike[str], *, embed: Embedder | None = None,
                 dim: int | None = None, metric: str = "cosine", size_bytes: int = 64 << 20,
                 max_links: int = 16, clock: times.Clock | None = None, shared: bool = True,
                 lock_timeout: float = 10.0) -> None:
        self._path = os.fspath(path)
        if not isinstance(self._path, str):
            raise TypeError("path must be a str or an os.PathLike giving a str")
        self._metric = vec.metric_name(metric)
        if embed is not None and not callable(embed):
            raise TypeError("embed must be a callable list[str] -> float32 array (n, dim)")
        if dim is not None and (not isinstance(dim, int) or isinstance(dim, bool) or dim < 1):
            raise ValueError(f"dim must be a positive int, not {dim!r}")
        if isinstance(max_links, bool) or not isinstance(max_links, int):
            raise TypeError(f"max_links must be an int, not {type(max_links).__name__}")
        if not isinstance(size_bytes, int) or size_bytes < MIN_SIZE:
            raise ValueError(f"size_bytes must be an int of at least {MIN_SIZE}, not {size_bytes!r}")
        if clock is not None and not callable(clock):
            raise TypeError("clock must be a callable giving epoch seconds, like time.time")
        self._clock = clock
        if not isinstance(shared, bool):
            raise TypeError(f"shared must be a bool, not {type(shared).__name__}")
        if isinstance(lock_timeout, bool) or not isinstance(lock_timeout, (int, float)) \
                or not lock_timeout >= 0:
            raise ValueError(f"lock_timeout must be a number of seconds >= 0, not {lock_timeout!r}")
        self._embed = embed
        self._size_bytes = size_bytes
        self._max_links = max_links
        self._lock = RWLock()
        self._closed = True
        self._ids = random.SystemRandom()
        found = file_header.inspect(self._path)
        # A metric that is none of the three is damage: the engine's opening
        # names it and refuses the file before it writes anything.
        if found is not None and found.metric is not None:
            self._refuse_mismatch(found.metric, found.dimension, dim)
            if found.crashed:  # the engine's opening would roll it back and repair it
                self._refuse_before_rollback(shared)
        self._file = EngineFile(self._path, size_bytes, vec.METRICS[self._metric], max_links,
                                EF_CONSTRUCTION, shared=shared, lock_timeout=float(lock_timeout))
        try:
            self._refuse_mismatch(self._reads.get_metric(), None, dim)
            # Taken before the nodes are read: what commits meanwhile is
            # caught up with at the first call.
            loaded = self._load()
            self._refuse_mismatch(None, loaded.dim, dim)
            self._remove_leftover_copy()
        except BaseException:
            self._file.close()
            raise
        self._catalog: Catalog = loaded.catalog
        self._dim: int | None = loaded.dim if loaded.dim is not None else dim
        self._updates_finished = loaded.updates_finished
        self._closed = False

    def _refuse_before_rollback(self, shared: bool) -> None:
        """The checks of a crashed file before the engine's opening rolls it
        back. A shared file that other processes have open is not rolled
        back (it only looks crashed while they do): when it changed during
        the check, what the check read may have been mid-write, and the
        opening goes on (its catalog load checks what the engine gives)."""
        if not shared:
            refuse_before_rollback(self._path)
            return
        before = file_header.state(self._path)
        try:
            refuse_before_rollback(self._path)
        except (RuntimeError, ValueError):
            if file_header.state(self._path) == before:
                raise

    def _remove_leftover_copy(self) -> None:
        """Removes the copy a killed compaction left behind. In a shared file
        only under its write lock (a compaction holds it from its copy's
        first byte to the rename) and while the file is still the path's."""
        if not os.path.exists(compaction.temporary_path(self._path)):
            return
        if not self._file.shared:
            compaction.remove_leftover(self._path)
            return
        try:
            with self._file.write_scope():
                if not self._file.retired:
                    compaction.remove_leftover(self._path)
        except RuntimeError as err:  # replaced meanwhile: the first call opens the new file
            if REPLACED not in str(err):
                raise

    # --- catching up with other processes -------------------------------------------

    def _catch_up(self) -> None:
        """Brings the catalog up to what every engine on the file committed;
        a header read when nothing did. Raises RuntimeError("Memory is closed")."""
        self._check_open()
        file = self._file
        if not file.shared or (self._marks.unchanged(file.engine) and not file.engine.retired):
            return
        with self._lock.write():
            self._check_open()
            self._catch_up_locked()

    def _catch_up_locked(self) -> None:
        """Under the exclusive lock: the catch-up, a reopening when another
        process replaced the file, a full reload when the changes cannot be
        followed (the file was repaired after a writer was killed)."""
        if self._file.retired:
            self._reopen_replaced()
        elif not catch_up.apply(self._reads, self._catalog, self._marks):
            self._reload()
        if self._dim is None and len(self._catalog):
            self._dim = len(self._reads.get_vector(next(iter(self._catalog.off_to_key))))

    def _load(self) -> Loaded:
        """The catalog read from the file, with the marks taken just before
        (what commits meanwhile is caught up with at the next call). In a
        shared file, a load whose checks fail while the file changed under
        it (another process wrote, or replaced the file) is tried again: the
        checks read some of the file's bytes directly."""
        for attempt in range(LOAD_ATTEMPTS):
            self._marks = self._new_marks()
            before = file_header.state(self._path) if self._file.shared else None
            try:
                return load(self._file)
            except (RuntimeError, ValueError):
                if (attempt + 1 == LOAD_ATTEMPTS or not self._file.shared
                        or file_header.state(self._path) == before):
                    raise
                if self._file.retired:
                    self._file.reopen()
        raise AssertionError("unreachable")

    def _new_marks(self) -> catch_up.Marks | None:
        """The engine's commit as of now (a file of one Memory needs none)."""
        return catch_up.Marks(self._reads) if self._file.shared else None

    def _reopen_replaced(self) -> None:
        """Under the exclusive lock: the path opened again, the catalog reloaded."""
        self._file.reopen()
        self._reload()

    def _reload(self) -> None:
        """Under the exclusive lock: the catalog rebuilt from the file."""
        loaded = self._load()
        self._catalog = loaded.catalog
        if loaded.dim is not None:
            self._dim = loaded.dim

    @contextmanager
    def _write_scope(self) -> Iterator[None]:
        """Under the exclusive lock: the engine's write lock around a write
        method, with the catalog caught up under it. A file replaced by a
        compaction is opened again first. In a file of one Memory, nothing.

        Raises:
            TimeoutError: another process held the write lock too long.
        """
        file = self._file
        if not file.shared:
            yield
            return
        for _ in range(MAX_REOPENS):
            with ExitStack() as scope:
                try:
                    scope.enter_context(file.write_scope())
                except RuntimeError as err:  # the engine refuses a retired file's writes
                    if REPLACED not in str(err):
                        raise
                else:
                    if not file.retired:
                        self._catch_up_locked()
                        yield
                        return
            self._reopen_replaced()
        raise RuntimeError(f"{self._path} was replaced {MAX_REOPENS} times during one write")

    def _refuse_early(self, check: Callable[[Catalog], None]) -> None:
        """A write's refusal found on the caught-up catalog before the write
        lock is taken, so that a refused write in a shared file takes no
        lock and commits nothing (the write checks again under the lock)."""
        if self._file.shared:
            self._catch_up()
            with self._lock.read():
                self._check_open()
                check(self._catalog)

    def _write(self, fn: Callable[[], T]) -> T:
        """fn() under the exclusive lock and the engine's write lock."""
        with self._lock.write():
            self._check_open()
            with self._write_scope():
                return fn()

    def _refuse_mismatch(self, metric: int | None, stored_dim: int | None,
                         dim: int | None) -> None:
        """ValueError when the file's metric or dimension is not the one asked for."""
        if metric is not None and metric != vec.METRICS[self._metric]:
            name = {v: k for k, v in vec.METRICS.items()}.get(metric, metric)
            raise ValueError(f"{self._path} was created with metric {name!r}, "
                             f"not {self._metric!r}")
        if dim is not None and stored_dim is not None and dim != stored_dim:
            raise ValueError(f"{self._path} holds vectors of dimension {stored_dim}, not {dim}")

    # --- lifetime -----------------------------------------------------------------

    def close(self) -> None:
        """Flushes and closes the file; closing twice does nothing."""
        with self._lock.write():
            if not self._closed:
                self._closed = True
                self._file.close()

    def __enter__(self) -> Memory:
        self._check_open()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"{len(self._catalog)} memories"
        return f"Memory({self._path!r}, {state}, metric={self._metric!r}, dim={self._dim})"

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("Memory is closed")

    @property
    def path(self) -> str:
        return self._path

    @property
    def metric(self) -> str:
        return self._metric

    @property
    def dim(self) -> int | None:
        """The store's dimension, None until the first write fixes it."""
        return self._dim

    # --- vectors ------------------------------------------------------------------

    def _embedder(self) -> Embedder:
        if self._embed is None:
            from quarnel.embed import default_embedder
            self._embed = default_embedder()
        return self._embed

    def _vectors_for(self, texts: list[str], given: object | None) -> np.ndarray:
        """Checked (and for cosine normalised) rows for texts, embedded when not given."""
        if given is not None:
            m = vec.check_matrix(given, self._dim, self._metric)
            if len(m) != len(texts):
                raise ValueError(f"{len(m)} vectors for {len(texts)} texts")
            return m
        for t in texts:
            if not t.strip():
                raise ValueError("a text is empty: nothing to embed (pass a vector to store it)")
        return vec.embed_texts(self._embedder(), texts, self._dim, self._metric)

    def _query_vector(self, query: object) -> np.ndarray:
        if isinstance(query, str):
            envelope.check_text(query, "the query")
            if not query.strip():
                raise ValueError("the query is empty")
            return vec.embed_texts(self._embedder(), [query], self._dim, self._metric)[0]
        return vec.check_vector(query, self._dim, self._metric, "query")

    def _fix_dim(self, m: np.ndarray) -> None:
        """Under the write lock: the store's dimension, fixed by its first write."""
        if self._dim is None:
            self._dim = int(m.shape[1])
        elif m.shape[1] != self._dim:
            raise ValueError(f"vectors have dimension {m.shape[1]}, the store's is {self._dim}")

    def _new_ident(self) -> int:
        while True:
            ident = self._ids.getrandbits(64)
            if ident and ident not in self._catalog.id_to_off:
                return ident

    def _now(self) -> int:
        """The clock's now, in microseconds since the epoch."""
        return times.now_us() if self._clock is None else times.now_us(self._clock)

    def _live_offset(self, key: str, now: int) -> int:
        """The offset of key's memory; KeyError when there is none or it expired."""
        offset = self._catalog.key_to_off[key]
        if self._catalog.is_expired(offset, now):
            raise KeyError(key)
        return offset

    def _drop_expired(self, keys: Sequence[str], now: int) -> None:
        """Under the write lock: the expired memories among keys forgotten,
        so that their keys are free for a new memory."""
        catalog = self._catalog
        for key in keys:
            offset = catalog.key_to_off.get(key)
            if offset is not None and catalog.is_expired(offset, now):
                self._forget_locked(key)

    @property
    def _reads(self) -> q.KVEngine:
        """The engine, for reads only: every write goes through self._file."""
        return self._file.reads

    # --- writes -------------------------------------------------------------------

    def remember(self, text: str, *, key: str | None = None,
                 metadata: Metadata | None = None, vector: object | None = None,
                 ttl: float | None = None) -> str:
        """Stores one memory; returns its key (a new one when key is None).
        ttl: seconds until it expires (None: never).

        Raises:
            TypeError: a text or key that is not a str, a metadata key that
                is not a str or a value that is not a str, int, float or
                bool, a ttl that is not a number.
            ValueError: the key exists already (use update); an empty text
                to embed, a text over MAX_TEXT_BYTES, a key that is empty
                or over 1024 characters; a metadata int beyond +-2**53, a
                float that is not finite, the keys created_at or updated_at;
                a ttl not above 0; a vector that is not finite or not of the
                store's dimension.
            OSError: ENOSPC, the disk cannot hold the grown file.
        """
        text = envelope.check_text(text)
        if key is not None:
            _check_caller_key(envelope.check_key(key))
        metadata = envelope.check_metadata(metadata)
        times.check_ttl(ttl)
        row = self._vectors_for([text], None if vector is None else
                                vec.check_vector(vector, self._dim, self._metric)[None, :])[0]
        if key is not None:
            self._refuse_early(lambda c: _refuse_taken([key], c, self._now(), batch=False))
        return self._write(lambda: self._remember_row(text, key, metadata, row, ttl))

    def _remember_row(self, text: str, key: str | None, metadata: dict[str, Any],
                      row: np.ndarray, ttl: float | None = None) -> str:
        """Under the write lock: remember's write."""
        self._fix_dim(row[None, :])
        now = self._now()
        if key is None:
            key = self._new_key()
        else:
            self._drop_expired([key], now)
            _refuse_taken([key], self._catalog, now, batch=False)
        ident = self._new_ident()
        stamps = (now, now, times.expires_at(ttl, now))
        offset = self._file.insert(ident, row, envelope.encode(key, text, metadata, stamps))
        self._catalog.add(key, ident, offset, metadata, stamps, text)
        return key

    def _new_key(self) -> str:
        while True:
            key = f"{self._ids.getrandbits(64):016x}"
            if key not in self._catalog.key_to_off:
                return key

    def remember_many(self, texts: Sequence[str], *, keys: Sequence[str | None] | None = None,
                      metadatas: Sequence[Metadata | None] | None = None,
                      vectors: object | None = None, ttl: float | None = None) -> list[str]:
        """Stores many memories with one engine batch (all or none of them
        land, even across a crash); returns their keys in order. A key of
        None in keys is generated. ttl: seconds until each expires (None: never).

        Raises:
            TypeError: texts is one str; a text, key or metadata key or
                value that is not a str.
            ValueError: texts, keys, metadatas (and vectors) not as many; a
                key twice in the batch or existing already; what remember
                refuses in any one memory.
            OSError: ENOSPC, the disk cannot hold the grown file.
        """
        texts, keys, given, metas = _checked_batch(texts, keys, metadatas)
        times.check_ttl(ttl)
        if not texts:
            return []
        rows = self._vectors_for(texts, vectors)
        self._refuse_early(lambda c: _refuse_taken(given, c, self._now(), batch=True))
        return self._write(lambda: self._remember_rows(texts, keys, given, metas, rows, ttl))

    def _remember_rows(self, texts: list[str], keys: list[str | None], given: list[str],
                       metas: list[dict[str, Any]], rows: np.ndarray,
                       ttl: float | Sequence[float | None] | None = None) -> list[str]:
        """Under the write lock: remember_many's write (ttl: one for all, or one per row)."""
        n = len(texts)
        self._fix_dim(rows)
        now = self._now()
        self._drop_expired(given, now)
        _refuse_taken(given, self._catalog, now, batch=True)
        given_set = set(given)
        out: list[str] = []
        for k in keys:
            if k is None:
                k = self._new_key()
                while k in given_set:
                    k = self._new_key()
                given_set.add(k)
            out.append(k)
        idents: list[int] = []
        seen: set[int] = set()
        while len(idents) < n:
            ident = self._new_ident()
            if ident not in seen:
                seen.add(ident)
                idents.append(ident)
        ttls = ttl if isinstance(ttl, Sequence) else [ttl] * n
        if len(ttls) != n:
            raise ValueError(f"{len(ttls)} ttls for {n} texts")
        stamps = [(now, now, times.expires_at(t, now)) for t in ttls]
        bodies = [envelope.encode(k, t, m, st) for k, t, m, st in zip(out, texts, metas, stamps)]
        estimate = sum(_bytes_per_row(self._dim, len(b.encode()), self._max_links)
                       for b in bodies)
        offsets = self._file.insert_batch(np.array(idents, np.uint64), rows, bodies, estimate)
        for k, ident, offset, m, st, t in zip(out, idents, offsets, metas, stamps, texts):
            self._catalog.add(k, ident, offset, m, st, t)
        return out

    def update(self, key: str, *, text: str | None = None,
               metadata: Mapping[str, envelope.Value | None] | None = None,
               vector: object | None = None, ttl: float | None = None) -> None:
        """Changes a memory, keeping its key, its links (both ways), its
        created_at and the metadata not given; its updated_at becomes now.
        New text is embedded (unless vector is given); metadata is merged:
        given keys overwrite or add, a None value removes the key. ttl:
        seconds from now until it expires (None: its expiry stays as it is;
        math.inf: it never expires).
        An update that changes nothing (no text, metadata, vector or ttl)
        writes nothing.

        The new version is written first, then the links are copied to it,
        then the old version is tombstoned, all in one commit of a shared
        file (other processes never see the key twice; a crash rolls the
        whole update back); in a file of one Memory a crash in between is
        finished by the next opening.

        Raises:
            KeyError: an unknown (or expired) key.
            TypeError, ValueError: a text, metadata, vector or ttl that
                remember refuses (a None metadata value is allowed: it removes).
            OSError: ENOSPC, the disk cannot hold the grown file.
        """
        if text is not None:
            envelope.check_text(text)
        changes = envelope.check_metadata(metadata, allow_none=True)
        times.check_ttl(ttl)
        row = self._update_row(text, vector)
        self._refuse_early(lambda c: _refuse_unknown([key], c, self._now()))
        self._write(lambda: self._update_locked(key, text, None if metadata is None else changes,
                                                row, ttl=ttl))

    def _update_row(self, text: str | None, vector: object | None) -> np.ndarray | None:
        """The new vector of an update: given, embedded from the new text, or None."""
        if vector is None and text is None:
            return None
        return self._vectors_for([text if text is not None else ""],
                                 None if vector is None else
                                 vec.check_vector(vector, self._dim, self._metric)[None, :])[0]

    def _update_locked(self, key: str, text: str | None,
                       changes: dict[str, Any] | None, row: np.ndarray | None,
                       env: envelope.Envelope | None = None, ttl: float | None = None) -> None:
        """Under the write lock: update's writes. changes None: the metadata
        stays; env: the current node's envelope when the caller read it
        under this hold already; ttl None: the expiry stays."""
        catalog, engine = self._catalog, self._reads
        now = self._now()
        old = self._live_offset(key, now)
        if env is None:
            env = envelope.decode(engine.get_text(old))
        if row is None:
            if changes is None and ttl is None:
                return
            row = np.array(engine.get_vector(old), np.float32)
        else:
            self._fix_dim(row[None, :])
        merged = envelope.merge_metadata(env.metadata, changes or {})
        new_text = env.text if text is None else text
        ident = catalog.off_to_id[old]
        # A clock set back never moves updated_at before created_at.
        updated = now if env.created is None else max(now, env.created)
        stamps = (env.created, updated,
                  env.expires if ttl is None else times.expires_at(ttl, now))
        new = self._file.insert(ident, row, envelope.encode(key, new_text, merged, stamps))
        catalog.replace(key, new, env.metadata, merged, env.stamps, stamps, new_text)
        copy_edges(self._file.add_edge, self._reads, catalog, old, new)
        # In a shared file the new version commits before the old one goes:
        # other processes never miss the memory, and a crash in between
        # leaves both, which the next look resolves to the newer.
        self._file.commit_scope()
        self._file.delete_node(old)

    def forget(self, key: str) -> None:
        """Removes a memory (its links go with it).

        Raises:
            KeyError: an unknown (or expired) key.
        """
        def write() -> None:
            self._live_offset(key, self._now())
            self._forget_locked(key)
        self._refuse_early(lambda c: _refuse_unknown([key], c, self._now()))
        self._write(write)

    def _forget_locked(self, key: str, env: envelope.Envelope | None = None) -> None:
        """Under the write lock: forget's write (env as for _update_locked),
        expired or not."""
        offset = self._catalog.key_to_off[key]
        if env is None:
            env = envelope.decode(self._reads.get_text(offset))
        self._file.delete_node(offset)
        self._catalog.remove(key, env.metadata, env.stamps)

    def link(self, key: str, other: str, weight: float = 1.0) -> None:
        """A directed link key -> other; linking the pair again sets its weight.

        Raises:
            KeyError: an unknown key or other.
            ValueError: a weight that is not a finite float32.
            OSError: ENOSPC, the disk cannot hold the grown file.
        """
        try:
            weight = float(weight)
        except (TypeError, ValueError):
            raise ValueError(f"weight must be a number, not {weight!r}") from None
        if not np.isfinite(weight) or abs(weight) > FLOAT32_MAX:
            raise ValueError(f"weight must be finite as a float32, not {weight}")
        def write() -> None:
            now = self._now()
            self._file.add_edge(self._live_offset(key, now), self._live_offset(other, now), weight)
        self._refuse_early(lambda c: _refuse_unknown([key, other], c, self._now()))
        self._write(write)

    def unlink(self, key: str, other: str) -> bool:
        """Removes the link key -> other; returns whether there was one.

        Raises:
            KeyError: an unknown key or other.
            OSError: ENOSPC, the disk cannot hold the grown file.
        """
        def write() -> bool:
            now = self._now()
            source = self._live_offset(key, now)
            target = self._live_offset(other, now)
            if all(t != target for t, _ in resolved_edges(self._reads, self._catalog, source)):
                return False
            self._file.add_edge(source, target, UNLINKED)
            return True
        self._refuse_early(lambda c: _refuse_unknown([key, other], c, self._now()))
        return self._write(write)

    def compact(self, *, progress: bool | None = None) -> dict[str, int]:
        """Rewrites the live memories into a new file that replaces this one,
        giving back the space of forgotten, superseded and expired memories
        (the expired ones are forgotten first). Keys, texts, vectors,
        metadata, times and links stay. Returns the file's
        used_bytes and file_size before and after. progress: a tqdm bar
        (default: for stores of 50,000 memories or more).

        In a shared file the compaction holds the file's write lock from the
        copy's first memory to the rename (other writers wait for it: give
        them a lock_timeout that covers it); the other processes find the
        old file retired at their next call, open the new one and reload.

        Raises:
            OSError: the disk cannot hold the copy (the old file stays as it was).
            TimeoutError: another process held the write lock too long.
        """
        with self._lock.write():
            self._check_open()
            with self._write_scope():
                now = self._now()
                self._drop_expired([self._catalog.off_to_key[o] for o in
                                    self._catalog.postings.expired(now).tolist()], now)
                before = self._reads.stats()
                # Never larger than the file is: size_bytes is for a file made new.
                min_size = min(self._size_bytes, before["file_size"])
                compaction.compact(self._file, self._catalog, min_size,
                                   vec.METRICS[self._metric], self._max_links, EF_CONSTRUCTION,
                                   progress)
            if self._file.shared:  # the old file retired and renamed over: open the new one
                self._file.reopen()
            self._reload()
            after = self._reads.stats()
            return {"used_bytes_before": before["used_bytes"], "used_bytes_after": after["used_bytes"],
                    "file_size_before": before["file_size"], "file_size_after": after["file_size"]}

    # --- reads --------------------------------------------------------------------

    def _hits(self, offsets: list[int], scores: list[float]) -> list[Hit]:
        get_text = self._reads.get_text
        fields = envelope.decode_fields([get_text(o) for o in offsets])
        return [_hit(k, t, s, m, st) for (k, t, m, st), s in zip(fields, scores)]

    def _texts_of(self, offsets: np.ndarray) -> list[str]:
        """The memories' texts at offsets (for where_text)."""
        get_text = self._reads.get_text
        return [f[1] for f in envelope.decode_fields([get_text(o) for o in offsets.tolist()])]

    def get(self, key: str) -> Hit:
        """The memory under key, with score 1.0.

        Raises:
            KeyError: an unknown (or expired) key.
        """
        self._catch_up()
        with self._lock.read():
            self._check_open()
            env = envelope.decode(self._reads.get_text(self._live_offset(key, self._now())))
            return _hit(env.key, env.text, 1.0, env.metadata, env.stamps)

    def recall(self, query: str | object, k: int = 5, *,
               where: Mapping[str, Any] | None = None,
               where_text: Mapping[str, Any] | None = None, ef: int | None = None,
               mode: str = "hybrid", min_score: float | None = None,
               half_life: float | None = None) -> list[Hit]:
        """The k memories that best answer query (a text, or a vector), best
        first. where: conditions on metadata and times, where_text on the
        text (_where.py: Chroma's operators); k hits whenever k memories
        match (and, for the keyword side, share a word with the query).
        ef: the graph search's breadth (at least k).

        mode: "vector" ranks by meaning (Hit.score: the similarity);
        "keyword" by the words shared with the query (BM25 over the texts,
        identifiers such as PRJ-4821, snake_case and CamelCase kept whole
        and in pieces; Hit.score: the BM25 score); "hybrid" (the default)
        fuses both: Hit.score = 0.5 * v + 0.5 * w, v and w each side's score
        min-max normalised over its best 50 (1 for the best, 0 for the
        50th or a memory the side did not find). A vector query is always
        searched by meaning (it has no words). half_life: seconds; recency
        blended into each score as _clock.py's formula says (a memory
        half_life seconds past its updated_at scores half), the best
        max(4k, k + 32) candidates ranked again by it. min_score: hits
        scoring below it (after the blend) are left out, so fewer than k
        may come back.

        k is any int >= 0: 0 gives [], a k beyond the store's size every
        memory (that matches). ef beyond the store's size is the store's size.

        Raises:
            TypeError: k or ef is not an int (a bool is not one either); a
                where or where_text of the wrong types (_where.compile); a
                min_score or half_life that is not a number.
            ValueError: k < 0, ef < 1, an unknown mode, a keyword recall by
                a vector, an empty query, a query text over MAX_TEXT_BYTES,
                a query vector that is not finite or not of the store's
                dimension, a min_score that is not finite; an unknown
                operator or a bad value in where or where_text; a half_life
                not above 0.
        """
        k, ef, found, mode, min_score = self._recall_args(k, ef, where, where_text, mode,
                                                          min_score)
        half_life = times.check_half_life(half_life)
        text = query if isinstance(query, str) else None
        q = self._query_for(query, mode)
        self._catch_up()
        with self._lock.read():
            self._check_open()
            return self._recall_locked(q, k, found, ef, text=text, mode=mode,
                                       min_score=min_score, half_life=half_life)

    def _recall_args(self, k: object, ef: object, where: object, where_text: object,
                     mode: object, min_score: object
                     ) -> tuple[int, int | None, _where.Filter, str, float | None]:
        k = envelope.check_count(k, "k", 0)
        if ef is not None:
            ef = envelope.check_count(ef, "ef", 1)
        return (k, ef, _where.compile(where, where_text), _check_mode(mode),
                _check_min_score(min_score))

    def _query_for(self, query: object, mode: str) -> np.ndarray | None:
        """The query's vector; None for a keyword recall (nothing to embed)."""
        if mode != "keyword":
            return self._query_vector(query)
        if not isinstance(query, str):
            raise ValueError("a keyword recall needs a text query, not a vector")
        envelope.check_text(query, "the query")
        if not query.strip():
            raise ValueError("the query is empty")
        return None

    def _allowed(self, found: _where.Filter, now: int) -> np.ndarray | None:
        """Under the lock (either hold): the sorted offsets a search may
        return (the filter's, less the expired), None: every memory (the
        search steps over the few expired ones itself)."""
        allowed = found.allowed(self._catalog.postings, self._texts_of) if found else None
        expired = self._catalog.postings.expired(now)
        if len(expired) and allowed is not None:
            allowed = np.setdiff1d(allowed, expired, assume_unique=True)
        elif len(expired) > OVERFETCH_MAX:
            allowed = np.setdiff1d(self._catalog.postings.every(), expired, assume_unique=True)
        return allowed

    def _matching(self, found: _where.Filter, now: int) -> np.ndarray | None:
        """Under the lock: exactly the sorted offsets of the unexpired
        memories found selects, None when that is every memory."""
        allowed = self._allowed(found, now)
        if allowed is None:
            expired = self._catalog.postings.expired(now)
            if len(expired):
                allowed = np.setdiff1d(self._catalog.postings.every(), expired, assume_unique=True)
        return allowed

    def _recall_locked(self, q: np.ndarray | None, k: int, found: _where.Filter,
                       ef: int | None, *, text: str | None = None, mode: str = "vector",
                       min_score: float | None = None,
                       half_life: float | None = None) -> list[Hit]:
        """Under the lock (either hold): recall's search."""
        live = len(self._catalog)
        if k == 0 or live == 0:
            return []
        self._check_query_dim(q)
        now = self._now()
        allowed = self._allowed(found, now)
        plan = self._plan(k, ef, live, allowed, now, half_life)
        vector = None
        if q is not None:
            vector = self._vector_ranking(q, plan.depth(mode, text), plan, live, allowed, now)
        return self._answer(vector, text, plan, mode, allowed, min_score, now, half_life)

    def _plan(self, k: int, ef: int | None, live: int, allowed: np.ndarray | None, now: int,
              half_life: float | None) -> _Plan:
        # A plain search steps over a few expired memories by asking for more;
        # a recency blend ranks again more candidates than it returns. No
        # search looks at more than every memory: k and ef beyond that ask
        # for nothing more (and must not size the engine's buffers).
        skip = 0 if allowed is not None else len(self._catalog.postings.expired(now))
        k = min(k, live)
        want = k if half_life is None else min(max(4 * k, k + 32), live)
        ef = None if ef is None else min(ef, max(live, want + skip))
        return _Plan(k, want, skip, ef, live)

    def _check_query_dim(self, q: np.ndarray | None) -> None:
        if q is not None and q.shape[0] != self._dim:
            raise ValueError(f"the query has dimension {q.shape[0]}, the store's is {self._dim}")

    def _unexpired(self, ranking: Ranking, skip: int, now: int) -> Ranking:
        if not skip:
            return ranking
        return [(o, s) for o, s in ranking if not self._catalog.is_expired(o, now)]

    def _vector_ranking(self, q: np.ndarray, depth: int, plan: _Plan, live: int,
                        allowed: np.ndarray | None, now: int) -> Ranking:
        fetch = min(depth + plan.skip, live)
        offsets, distances = search.search(self._reads, q, fetch, plan.ef, live, allowed)
        if allowed is None and self._file.shared:
            offsets, distances = self._known_hits(q, fetch, plan.ef, live, offsets, distances)
        ranking = list(zip(offsets, vec.scores(distances, self._metric)))
        return self._unexpired(ranking, plan.skip, now)[:depth]

    def _answer(self, vector: Ranking | None, text: str | None, plan: _Plan, mode: str,
                allowed: np.ndarray | None, min_score: float | None, now: int,
                half_life: float | None) -> list[Hit]:
        """The hits of one query from its vector ranking (None for a keyword
        recall) and its text (None for a vector query)."""
        if vector is not None and (mode == "vector" or text is None):
            ranking = vector[:plan.want]
        else:
            assert text is not None
            depth = plan.depth(mode, text) if vector is not None else plan.want
            words = self._catalog.keyword_index().search(text, min(depth + plan.skip, plan.live),
                                                         allowed)
            words = self._unexpired(words, plan.skip, now)[:depth]
            ranking = words if vector is None else fuse(vector, words, plan.want, "weighted",
                                                        weight=HYBRID_WEIGHT)
        get_text = self._reads.get_text
        fields = envelope.decode_fields([get_text(o) for o, _ in ranking])
        scores = [s for _, s in ranking]
        if half_life is not None:
            scores = [times.blend(s, f[3][1], now, half_life) for f, s in zip(fields, scores)]
            order = sorted(range(len(scores)), key=lambda i: -scores[i])
            fields, scores = [fields[i] for i in order], [scores[i] for i in order]
        hits = [_hit(key, t, s, m, st) for (key, t, m, st), s in
                zip(fields[:plan.k], scores[:plan.k])]
        if min_score is not None:
            hits = [h for h in hits if h.score >= min_score]
        return hits

    def recall_many(self, queries: Sequence[str] | object, k: int = 5, *,
                    where: Mapping[str, Any] | None = None,
                    where_text: Mapping[str, Any] | None = None, ef: int | None = None,
                    mode: str = "hybrid", min_score: float | None = None,
                    half_life: float | None = None) -> list[list[Hit]]:
        """recall of each query (texts, or the rows of a 2-D array of
        vectors), one list of Hits per query in order: the texts embedded
        in one call, the graph searches of an unfiltered recall run as one
        engine batch on every core.

        Raises:
            TypeError: queries is one str; what recall raises.
            ValueError: what recall raises for any query.
        """
        k, ef, found, mode, min_score = self._recall_args(k, ef, where, where_text, mode,
                                                          min_score)
        half_life = times.check_half_life(half_life)
        if isinstance(queries, str):
            raise TypeError("queries must be a sequence of str or a 2-D array, not one str")
        if isinstance(queries, np.ndarray) and queries.ndim == 2:
            texts: list[str | None] = [None] * len(queries)
            rows: np.ndarray | None = vec.check_matrix(queries, self._dim, self._metric) \
                if len(queries) else None
        else:
            items = list(queries)  # type: ignore[call-overload]
            texts = [x if isinstance(x, str) else None for x in items]
            for x in items:
                if isinstance(x, str):
                    self._query_for(x, "keyword")  # the text checks, nothing embedded
            if mode == "keyword":
                if any(t is None for t in texts):
                    raise ValueError("a keyword recall needs a text query, not a vector")
                rows = None
            else:
                rows = self._query_rows(items, texts)
        self._catch_up()
        with self._lock.read():
            self._check_open()
            return self._recall_many_locked(rows, texts, k, found, ef, mode, min_score,
                                            half_life)

    def _query_rows(self, items: list[object], texts: list[str | None]) -> np.ndarray | None:
        """The query vectors: texts embedded in one call, vectors checked."""
        if not items:
            return None
        words = [t for t in texts if t is not None]
        embedded = iter(vec.embed_texts(self._embedder(), words, self._dim, self._metric)
                        if words else [])
        return np.stack([next(embedded) if t is not None else
                         vec.check_vector(x, self._dim, self._metric, "query")
                         for x, t in zip(items, texts)]).astype(np.float32, copy=False)

    def _recall_many_locked(self, rows: np.ndarray | None, texts: list[str | None], k: int,
                            found: _where.Filter, ef: int | None, mode: str,
                            min_score: float | None,
                            half_life: float | None) -> list[list[Hit]]:
        live = len(self._catalog)
        if k == 0 or live == 0 or not texts:
            return [[] for _ in texts]
        if rows is not None:
            self._check_query_dim(rows[0])
        now = self._now()
        allowed = self._allowed(found, now)
        plan = self._plan(k, ef, live, allowed, now, half_life)
        vectors: list[Ranking | None] = [None] * len(texts)
        if rows is not None:
            depths = [plan.depth(mode, t) for t in texts]
            vectors = self._vector_rankings(rows, depths, plan, live, allowed, now)
        return [self._answer(v, t, plan, mode, allowed, min_score, now, half_life)
                for v, t in zip(vectors, texts)]

    def _vector_rankings(self, rows: np.ndarray, depths: list[int], plan: _Plan, live: int,
                         allowed: np.ndarray | None, now: int) -> list[Ranking | None]:
        """Each row's vector ranking, the unfiltered ones by one search_batch
        (rows it gives fewer than their depth are searched again alone)."""
        if allowed is not None or plan.skip:
            return [self._vector_ranking(r, d, plan, live, allowed, now)
                    for r, d in zip(rows, depths)]
        depth = max(depths)
        breadth = max(plan.ef or search.default_ef(depth), depth)
        offsets, distances = self._reads.search_batch(np.ascontiguousarray(rows), depth, breadth, 0)
        out: list[Ranking | None] = []
        for row, d, offs, dists in zip(rows, depths, offsets, distances):
            kept = np.isfinite(dists)
            if self._file.shared:  # committed since the catch-up: not yet a memory here
                kept &= np.fromiter((o in self._catalog.off_to_key for o in offs.tolist()),
                                    bool, len(offs))
            offs, dists = offs[kept][:d], dists[kept][:d]
            if len(offs) < d:
                out.append(self._vector_ranking(row, d, plan, live, None, now))
            else:
                out.append(list(zip(offs.tolist(), vec.scores(dists.tolist(), self._metric))))
        return out

    # --- without a query ---------------------------------------------------------

    def find(self, where: Mapping[str, Any] | None = None,
             where_text: Mapping[str, Any] | None = None, limit: int | None = None,
             offset: int = 0) -> list[Hit]:
        """The unexpired memories that where and where_text select (every
        one when both are None), score 1.0, oldest node first (as iteration
        gives keys: an updated memory counts as new), from the offset-th
        on, at most limit of them.

        Raises:
            TypeError: a where or where_text of the wrong types; limit or
                offset not an int.
            ValueError: limit or offset < 0; an unknown operator or a bad
                value in where or where_text.
        """
        found = _where.compile(where, where_text)
        limit = None if limit is None else envelope.check_count(limit, "limit", 0)
        offset = envelope.check_count(offset, "offset", 0)
        self._catch_up()
        with self._lock.read():
            self._check_open()
            offsets = self._matching(found, self._now())
            chosen = (self._catalog.live_offsets() if offsets is None else offsets.tolist())
            chosen = chosen[offset:None if limit is None else offset + limit]
            return self._hits(chosen, [1.0] * len(chosen))

    def count(self, where: Mapping[str, Any] | None = None,
              where_text: Mapping[str, Any] | None = None) -> int:
        """How many unexpired memories where (and where_text) select (every
        one when None).

        Raises:
            TypeError, ValueError: a where or where_text that find refuses.
        """
        found = _where.compile(where, where_text)
        self._catch_up()
        with self._lock.read():
            self._check_open()
            offsets = self._matching(found, self._now())
            return len(self._catalog) if offsets is None else len(offsets)

    def forget_where(self, where: Mapping[str, Any],
                     where_text: Mapping[str, Any] | None = None) -> int:
        """Forgets every unexpired memory where (and where_text) select, in
        one step: after a crash all of them are forgotten or none
        (_forget_where.py). Returns how many were forgotten.

        Raises:
            TypeError, ValueError: a where or where_text that find refuses;
                ValueError: an empty where and no where_text (forget_where
                never forgets everything).
            OSError: ENOSPC, the disk cannot hold the grown file.
        """
        found = _where.compile(where, where_text)
        if not where and where_text is None:
            raise ValueError("forget_where needs a non-empty where")
        def write() -> int:
            offsets = self._matching(found, self._now())
            doomed = self._catalog.live_offsets() if offsets is None else offsets.tolist()
            forget_nodes(self._file, self._catalog, doomed, self._new_ident)
            return len(doomed)
        return self._write(write)

    def upsert(self, text: str, *, key: str, metadata: Mapping[str, Any] | None = None,
               vector: object | None = None, ttl: float | None = None) -> str:
        """Remembers text under key, or, when key exists (and has not
        expired), replaces its text and its whole metadata (its links and
        created_at stay, as update keeps them); returns key. ttl: seconds
        until it expires (None: a new memory never expires, an existing one
        keeps its expiry; math.inf: never).

        Raises:
            TypeError, ValueError, OSError: as remember (or update) raises.
        """
        text = envelope.check_text(text)
        _check_caller_key(envelope.check_key(key))
        metadata = envelope.check_metadata(metadata)
        times.check_ttl(ttl)
        row = self._vectors_for([text], None if vector is None else
                                vec.check_vector(vector, self._dim, self._metric)[None, :])[0]
        def write() -> str:
            self._drop_expired([key], self._now())
            old = self._catalog.key_to_off.get(key)
            if old is None:
                return self._remember_row(text, key, metadata, row, ttl)
            env = envelope.decode(self._reads.get_text(old))
            changes: dict[str, Any] = {name: None for name in env.metadata}
            changes.update(metadata)
            self._update_locked(key, text, changes, row, env, ttl=ttl)
            return key
        return self._write(write)

    def _known_hits(self, q: np.ndarray, k: int, ef: int | None, live: int,
                    offsets: list[int], distances: list[float]) -> tuple[list[int], list[float]]:
        """The hits of a plain search that are memories of the catalog: a
        node another process committed since the catch-up is left out (and
        the search widened to still give k)."""
        known = self._catalog.off_to_key
        extra = 0
        while True:
            kept = [(o, d) for o, d in zip(offsets, distances) if o in known]
            dropped = len(offsets) - len(kept)
            if not dropped or len(kept) >= k or extra > live:
                kept = kept[:k]
                return [o for o, _ in kept], [d for _, d in kept]
            extra += dropped + k
            offsets, distances = search.search(self._reads, q, k + extra,
                                               None if ef is None else ef + extra,
                                               live + extra, None)

    def links(self, key: str) -> list[tuple[str, float]]:
        """key's outgoing links as (key, weight), in the order first linked.

        Raises:
            KeyError: an unknown key.
        """
        self._catch_up()
        with self._lock.read():
            self._check_open()
            catalog = self._catalog
            now = self._now()
            edges = [(t, w) for t, w in
                     resolved_edges(self._reads, catalog, self._live_offset(key, now))
                     if not catalog.is_expired(t, now)]
            # Weights are stored as float32: give back the shortest decimal
            # that reads as the same float32 (0.8, not 0.800000011920929).
            return [(catalog.off_to_key[t], float(str(np.float32(w)))) for t, w in edges]

    def focus(self, key: str, *, depth: int = 2, limit: int = 5) -> list[Hit]:
        """The memories that activation spreading from key along its links
        reaches within depth steps (_focus.py; the engine's context
        manager's rule and defaults), at most limit, most active first;
        key itself left out. Each Hit's score is its similarity to key's
        memory.

        Raises:
            KeyError: an unknown key.
            TypeError: depth or limit not an int.
            ValueError: depth or limit < 0.
        """
        depth = envelope.check_count(depth, "depth", 0)
        limit = envelope.check_count(limit, "limit", 0)
        self._catch_up()
        with self._lock.read():
            self._check_open()
            catalog, engine = self._catalog, self._reads
            now = self._now()
            start = self._live_offset(key, now)
            reached = spread(engine, catalog, start, depth, len(catalog))
            chosen = [o for o in reached if not catalog.is_expired(o, now)][:limit]
            if not chosen:
                return []
            anchor = np.asarray(engine.get_vector(start))
            rows = np.stack([engine.get_vector(o) for o in chosen])
            return self._hits(chosen, self._similarities(rows, anchor).tolist())

    def _similarities(self, rows: np.ndarray, anchor: np.ndarray) -> np.ndarray:
        if self._metric == "l2":
            return -((rows - anchor) ** 2).sum(axis=1, dtype=np.float64)
        return rows.astype(np.float64) @ anchor.astype(np.float64)

    def __len__(self) -> int:
        """The memories, expired ones left out."""
        self._catch_up()
        with self._lock.read():
            self._check_open()
            return self._live_count(self._now())

    def _live_count(self, now: int) -> int:
        return len(self._catalog) - len(self._catalog.postings.expired(now))

    def __contains__(self, key: object) -> bool:
        self._catch_up()
        with self._lock.read():
            self._check_open()
            offset = self._catalog.key_to_off.get(key)
            return offset is not None and not self._catalog.is_expired(offset, self._now())

    def __iter__(self) -> Iterator[str]:
        """The keys (a snapshot), oldest node first: an updated memory counts
        as new; expired ones left out."""
        self._catch_up()
        with self._lock.read():
            self._check_open()
            keys = self._keys()
        return iter(keys)

    def _keys(self) -> list[str]:
        catalog = self._catalog
        offsets = sorted(catalog.off_to_key)
        if catalog.expires:
            gone = set(catalog.postings.expired(self._now()).tolist())
            offsets = [o for o in offsets if o not in gone]
        return [catalog.off_to_key[o] for o in offsets]

    def stats(self) -> dict[str, Any]:
        """The engine's stats() (file_size, used_bytes, free_bytes, live,
        deleted, ...) and the layer's: memories, dim, metric_name, path, the
        file's growths since opening, updates the opening finished; shared:
        whether other Memory objects may have the file open."""
        self._catch_up()
        with self._lock.read():
            self._check_open()
            s = dict(self._reads.stats())
            s.update(memories=self._live_count(self._now()), dim=self._dim, metric_name=self._metric,
                     path=self._path, growths=self._file.growths, shared=self._file.shared,
                     updates_finished_at_open=self._updates_finished)
            return s

    # --- one hold of the lock for many calls ---------------------------------------

    @contextmanager
    def _session(self, *, write: bool) -> Iterator[Session]:
        """The lock held once (exclusively when write) for a run of calls
        through the Session yielded, for quarnel's adapters. A session's
        calls must not be mixed with Memory's own (the lock is not
        reentrant), and it ends with the with block.

        A writing session holds the engine's write lock too (in a shared
        file, other processes' writes wait for its end).

        Raises:
            RuntimeError: "Memory is closed".
            TimeoutError: another process held the write lock too long.
        """
        if not write:
            self._catch_up()
            with self._lock.read():
                self._check_open()
                yield Session(self, write)
            return
        with self._lock.write():
            self._check_open()
            with self._write_scope():
                yield Session(self, write)


class Session:
    """Memory's calls under one hold of its lock (``Memory._session``).

    Each envelope read here is kept until this session writes over it, so
    that an update or a forget of a memory just read decodes nothing again.
    Texts are embedded under the lock: pass vectors. Lives as long as its
    with block, in the thread that opened it.
    """

    def __init__(self, memory: Memory, write: bool) -> None:
        self._memory = memory
        self._write = write
        self._read: dict[int, envelope.Envelope] = {}

    def _writing(self) -> Memory:
        if not self._write:
            raise RuntimeError("a reading session does not write")
        return self._memory

    def find(self, key: str) -> Hit | None:
        """The memory under key (score 1.0), None when there is none (or it expired)."""
        m = self._memory
        offset = m._catalog.key_to_off.get(key)
        if offset is None or m._catalog.is_expired(offset, m._now()):
            return None
        env = self._read.get(offset)
        if env is None:
            env = self._read[offset] = envelope.decode(m._reads.get_text(offset))
        return _hit(env.key, env.text, 1.0, env.metadata, env.stamps)

    def select(self, where: Mapping[str, Any] | None) -> list[Hit]:
        """Memory.find(where) under this hold: the unexpired memories where
        selects (every one for None), oldest node first, score 1.0.

        Raises:
            TypeError, ValueError: a where that find refuses.
        """
        m = self._memory
        offsets = m._matching(_where.compile(where), m._now())
        chosen = m._catalog.live_offsets() if offsets is None else offsets.tolist()
        return m._hits(chosen, [1.0] * len(chosen))

    def keys(self) -> list[str]:
        """The keys, oldest node first (as iterating a Memory gives them)."""
        return self._memory._keys()

    def __len__(self) -> int:
        return self._memory._live_count(self._memory._now())

    def __contains__(self, key: object) -> bool:
        m = self._memory
        offset = m._catalog.key_to_off.get(key)
        return offset is not None and not m._catalog.is_expired(offset, m._now())

    def recall(self, query: object, k: int = 5, *, where: Mapping[str, Any] | None = None,
               where_text: Mapping[str, Any] | None = None, mode: str = "hybrid",
               min_score: float | None = None, half_life: float | None = None) -> list[Hit]:
        """Memory.recall; raises as it does."""
        m = self._memory
        k, _, found, mode, min_score = m._recall_args(k, None, where, where_text, mode,
                                                      min_score)
        half_life = times.check_half_life(half_life)
        return m._recall_locked(m._query_for(query, mode), k, found, None,
                                text=query if isinstance(query, str) else None, mode=mode,
                                min_score=min_score, half_life=half_life)

    def remember_many(self, texts: Sequence[str], *, keys: Sequence[str | None],
                      metadatas: Sequence[Metadata], vectors: object,
                      ttl: float | Sequence[float | None] | None = None) -> list[str]:
        """Memory.remember_many with vectors given, ttl one for all or one
        per text; raises as it does."""
        m = self._writing()
        texts, keys, given, metas = _checked_batch(texts, keys, metadatas)
        for t in (ttl if isinstance(ttl, Sequence) else [ttl]):
            times.check_ttl(t)
        if not texts:
            return []
        return m._remember_rows(texts, keys, given, metas, m._vectors_for(texts, vectors), ttl)

    def update(self, key: str, *, text: str | None = None,
               metadata: Mapping[str, envelope.Value | None] | None = None,
               vector: object | None = None, ttl: float | None = None) -> None:
        """Memory.update; raises as it does."""
        m = self._writing()
        if text is not None:
            envelope.check_text(text)
        changes = envelope.check_metadata(metadata, allow_none=True)
        times.check_ttl(ttl)
        row = m._update_row(text, vector)
        offset = m._live_offset(key, m._now())
        m._update_locked(key, text, None if metadata is None else changes, row,
                         self._read.pop(offset, None), ttl)

    def forget(self, key: str) -> None:
        """Memory.forget; raises as it does."""
        m = self._writing()
        offset = m._live_offset(key, m._now())
        m._forget_locked(key, self._read.pop(offset, None))

    def forget_expired(self) -> int:
        """Forgets the memories expired now (their nodes tombstoned);
        returns how many."""
        m = self._writing()
        now = m._now()
        keys = [m._catalog.off_to_key[o] for o in m._catalog.postings.expired(now).tolist()]
        for key in keys:
            m._forget_locked(key, self._read.pop(m._catalog.key_to_off[key], None))
        return len(keys)
