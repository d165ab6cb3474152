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

from . import _compaction as compaction
from . import _search as search
from . import _vectors as vec
from . import _envelope as envelope
from . import _file_header as file_header
from ._catalog import Catalog
from ._hit import Hit
from ._links import copy_edges, resolved_edges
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
MAX_REOPENS = 8  # a write finding its file replaced opens the new one and tries again
LOAD_ATTEMPTS = 4
REPLACED = "was replaced by a compaction"  # the engine's refusal of a retired file's write


def _bytes_per_row(dim: int, text_bytes: int, max_links: int) -> int:
    """A generous guess at one new node's bytes (record, vector, text, links)."""
    return 4 * dim + text_bytes + 48 * max_links + 256


def _checked_batch(texts: Sequence[str], keys: Sequence[str | None] | None,
                   metadatas: Sequence[Mapping[str, str] | None] | None
                   ) -> tuple[list[str], list[str | None], list[str], list[dict[str, str]]]:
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
    given = [envelope.check_key(k) for k in keys if k is not None]
    if len(set(given)) != len(given):
        raise ValueError("a key appears twice in the batch")
    return texts, keys, given, [envelope.check_metadata(m) for m in metadatas]

def _refuse_taken(keys: Sequence[str], catalog: Catalog, *, batch: bool) -> None:
    """ValueError when a key given to remember (or to remember_many: batch)
    exists already."""
    taken = [k for k in keys if k in catalog.key_to_off]
    if taken and not batch:
        raise ValueError(f"key {taken[0]!r} exists already: update it, or forget it first")
    if taken:
        raise ValueError(f"{len(taken)} keys exist already (first {taken[0]!r}): "
                         f"update them, or forget them first")


def _refuse_unknown(keys: Sequence[str], catalog: Catalog) -> None:
    """KeyError for the first key that names no memory."""
    for key in keys:
        catalog.key_to_off[key]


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
                 max_links: int = 16, shared: bool = True, lock_timeout: float = 10.0) -> None:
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

    @property
    def _reads(self) -> q.KVEngine:
        """The engine, for reads only: every write goes through self._file."""
        return self._file.reads

    # --- writes -------------------------------------------------------------------

    def remember(self, text: str, *, key: str | None = None,
                 metadata: Mapping[str, str] | None = None, vector: object | None = None) -> str:
        """Stores one memory; returns its key (a new one when key is None).

        Raises:
            TypeError: a text, key or metadata key or value that is not a str.
            ValueError: the key exists already (use update); an empty text
                to embed, a text over MAX_TEXT_BYTES, a key that is empty
                or over 1024 characters; a vector that is not finite or not
                of the store's dimension.
            OSError: ENOSPC, the disk cannot hold the grown file.
        """
        text = envelope.check_text(text)
        if key is not None:
            envelope.check_key(key)
        metadata = envelope.check_metadata(metadata)
        row = self._vectors_for([text], None if vector is None else
                                vec.check_vector(vector, self._dim, self._metric)[None, :])[0]
        if key is not None:
            self._refuse_early(lambda c: _refuse_taken([key], c, batch=False))
        return self._write(lambda: self._remember_row(text, key, metadata, row))

    def _remember_row(self, text: str, key: str | None, metadata: dict[str, str],
                      row: np.ndarray) -> str:
        """Under the write lock: remember's write."""
        self._fix_dim(row[None, :])
        if key is None:
            key = self._new_key()
        else:
            _refuse_taken([key], self._catalog, batch=False)
        ident = self._new_ident()
        offset = self._file.insert(ident, row, envelope.encode(key, text, metadata))
        self._catalog.add(key, ident, offset, metadata)
        return key

    def _new_key(self) -> str:
        while True:
            key = f"{self._ids.getrandbits(64):016x}"
            if key not in self._catalog.key_to_off:
                return key

    def remember_many(self, texts: Sequence[str], *, keys: Sequence[str | None] | None = None,
                      metadatas: Sequence[Mapping[str, str] | None] | None = None,
                      vectors: object | None = None) -> list[str]:
        """Stores many memories with one engine batch (all or none of them
        land, even across a crash); returns their keys in order. A key of
        None in keys is generated.

        Raises:
            TypeError: texts is one str; a text, key or metadata key or
                value that is not a str.
            ValueError: texts, keys, metadatas (and vectors) not as many; a
                key twice in the batch or existing already; what remember
                refuses in any one memory.
            OSError: ENOSPC, the disk cannot hold the grown file.
        """
        texts, keys, given, metas = _checked_batch(texts, keys, metadatas)
        if not texts:
            return []
        rows = self._vectors_for(texts, vectors)
        self._refuse_early(lambda c: _refuse_taken(given, c, batch=True))
        return self._write(lambda: self._remember_rows(texts, keys, given, metas, rows))

    def _remember_rows(self, texts: list[str], keys: list[str | None], given: list[str],
                       metas: list[dict[str, str]], rows: np.ndarray) -> list[str]:
        """Under the write lock: remember_many's write."""
        n = len(texts)
        self._fix_dim(rows)
        _refuse_taken(given, self._catalog, batch=True)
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
        bodies = [envelope.encode(k, t, m) for k, t, m in zip(out, texts, metas)]
        estimate = sum(_bytes_per_row(self._dim, len(b.encode()), self._max_links)
                       for b in bodies)
        offsets = self._file.insert_batch(np.array(idents, np.uint64), rows, bodies, estimate)
        for k, ident, offset, m in zip(out, idents, offsets, metas):
            self._catalog.add(k, ident, offset, m)
        return out

    def update(self, key: str, *, text: str | None = None,
               metadata: Mapping[str, str | None] | None = None,
               vector: object | None = None) -> None:
        """Changes a memory, keeping its key, its links (both ways) and the
        metadata not given. New text is embedded (unless vector is given);
        metadata is merged: given keys overwrite or add, a None value
        removes the key.

        The new version is written first, then the links are copied to it,
        then the old version is tombstoned, all in one commit of a shared
        file (other processes never see the key twice; a crash rolls the
        whole update back); in a file of one Memory a crash in between is
        finished by the next opening.

        Raises:
            KeyError: an unknown key.
            TypeError, ValueError: a text, metadata or vector that remember
                refuses (a None metadata value is allowed: it removes).
            OSError: ENOSPC, the disk cannot hold the grown file.
        """
        if text is not None:
            envelope.check_text(text)
        changes = envelope.check_metadata(metadata, allow_none=True)
        row = self._update_row(text, vector)
        self._refuse_early(lambda c: _refuse_unknown([key], c))
        self._write(lambda: self._update_locked(key, text, None if metadata is None else changes,
                                                row))

    def _update_row(self, text: str | None, vector: object | None) -> np.ndarray | None:
        """The new vector of an update: given, embedded from the new text, or None."""
        if vector is None and text is None:
            return None
        return self._vectors_for([text if text is not None else ""],
                                 None if vector is None else
                                 vec.check_vector(vector, self._dim, self._metric)[None, :])[0]

    def _update_locked(self, key: str, text: str | None,
                       changes: dict[str, str | None] | None, row: np.ndarray | None,
                       env: envelope.Envelope | None = None) -> None:
        """Under the write lock: update's writes. changes None: the metadata
        stays; env: the current node's envelope when the caller read it
        under this hold already."""
        catalog, engine = self._catalog, self._reads
        old = catalog.key_to_off[key]
        if env is None:
            env = envelope.decode(engine.get_text(old))
        if row is None:
            if changes is None:
                return
            row = np.array(engine.get_vector(old), np.float32)
        else:
            self._fix_dim(row[None, :])
        merged = envelope.merge_metadata(env.metadata, changes or {})
        new_text = env.text if text is None else text
        ident = catalog.off_to_id[old]
        new = self._file.insert(ident, row, envelope.encode(key, new_text, merged))
        catalog.replace(key, new, env.metadata, merged)
        copy_edges(self._file.add_edge, self._reads, catalog, old, new)
        self._file.delete_node(old)

    def forget(self, key: str) -> None:
        """Removes a memory (its links go with it).

        Raises:
            KeyError: an unknown key.
        """
        self._refuse_early(lambda c: _refuse_unknown([key], c))
        self._write(lambda: self._forget_locked(key))

    def _forget_locked(self, key: str, env: envelope.Envelope | None = None) -> None:
        """Under the write lock: forget's write (env as for _update_locked)."""
        offset = self._catalog.key_to_off[key]
        if env is None:
            env = envelope.decode(self._reads.get_text(offset))
        self._file.delete_node(offset)
        self._catalog.remove(key, env.metadata)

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
            source = self._catalog.key_to_off[key]
            target = self._catalog.key_to_off[other]
            self._file.add_edge(source, target, weight)
        self._refuse_early(lambda c: _refuse_unknown([key, other], c))
        self._write(write)

    def compact(self, *, progress: bool | None = None) -> dict[str, int]:
        """Rewrites the live memories into a new file that replaces this one,
        giving back the space of forgotten and superseded memories. Keys,
        texts, vectors, metadata and links stay. Returns the file's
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
        return [Hit(k, t, s, m) for (k, t, m), s in zip(fields, scores)]

    def get(self, key: str) -> Hit:
        """The memory under key, with score 1.0.

        Raises:
            KeyError: an unknown key.
        """
        self._catch_up()
        with self._lock.read():
            self._check_open()
            env = envelope.decode(self._reads.get_text(self._catalog.key_to_off[key]))
            return Hit(env.key, env.text, 1.0, env.metadata)

    def recall(self, query: str | object, k: int = 5, *, where: Mapping[str, str] | None = None,
               ef: int | None = None) -> list[Hit]:
        """The k memories nearest to query (a text, or a vector), best first.
        where: metadata equality on every pair given; k hits whenever k
        memories match. ef: the graph search's breadth (at least k).

        k is any int >= 0: 0 gives [], a k beyond the store's size every
        memory (that matches). ef beyond the store's size is the store's size.

        Raises:
            TypeError: k or ef is not an int (a bool is not one either).
            ValueError: k < 0, ef < 1, an empty query, a query text over
                MAX_TEXT_BYTES, a query vector that is not finite or not of
                the store's dimension.
        """
        k = envelope.check_count(k, "k", 0)
        if ef is not None:
            ef = envelope.check_count(ef, "ef", 1)
        where = envelope.check_metadata(where)
        q = self._query_vector(query)
        self._catch_up()
        with self._lock.read():
            self._check_open()
            return self._recall_locked(q, k, where, ef)

    def _recall_locked(self, q: np.ndarray, k: int, where: dict[str, str],
                       ef: int | None) -> list[Hit]:
        """Under the lock (either hold): recall's search."""
        live = len(self._catalog)
        if k == 0 or live == 0:
            return []
        if q.shape[0] != self._dim:
            raise ValueError(f"the query has dimension {q.shape[0]}, the store's is {self._dim}")
        allowed = self._catalog.postings.lookup(where) if where else None
        # No search looks at more than every memory: k and ef beyond that
        # ask for nothing more (and must not size the engine's buffers).
        k = min(k, live)
        ef = None if ef is None else min(ef, max(live, k))
        offsets, distances = search.search(self._reads, q, k, ef, live, allowed)
        if allowed is None and self._file.shared:
            offsets, distances = self._known_hits(q, k, ef, live, offsets, distances)
        return self._hits(offsets, vec.scores(distances, self._metric))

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
            edges = resolved_edges(self._reads, catalog, catalog.key_to_off[key])
            # Weights are stored as float32: give back the shortest decimal
            # that reads as the same float32 (0.8, not 0.800000011920929).
            return [(catalog.off_to_key[t], float(str(np.float32(w)))) for t, w in edges]

    def focus(self, key: str) -> list[Hit]:
        """The memories that activation spreading from key along its links
        reaches (the engine's context manager: two steps, at most five),
        most active first; key itself left out. Each Hit's score is its
        similarity to key's memory.

        The spreading walks the engine's edges: a link made to a memory
        before its update points at the old version's node, so the second
        step from there follows the links that memory had at its update
        (those made since are reached from the memory itself).

        Raises:
            KeyError: an unknown key.
        """
        self._catch_up()
        with self._lock.read():
            self._check_open()
            catalog, engine = self._catalog, self._reads
            start = catalog.key_to_off[key]
            manager = q.ContextManager(engine)
            manager.observe(start)
            context = manager.get_context()
            if not context:
                return []
            ids = engine.get_ids(np.array(context, np.uint64)).tolist()
            chosen: list[int] = []
            for ident in ids:
                current = catalog.current(ident)
                if current is not None and current != start and current not in chosen:
                    chosen.append(current)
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
        self._catch_up()
        return len(self._catalog)

    def __contains__(self, key: object) -> bool:
        self._catch_up()
        return key in self._catalog.key_to_off

    def __iter__(self) -> Iterator[str]:
        """The keys (a snapshot), oldest node first: an updated memory counts
        as new."""
        self._catch_up()
        with self._lock.read():
            self._check_open()
            keys = self._keys()
        return iter(keys)

    def _keys(self) -> list[str]:
        return [self._catalog.off_to_key[o] for o in sorted(self._catalog.off_to_key)]

    def stats(self) -> dict[str, Any]:
        """The engine's stats() (file_size, used_bytes, free_bytes, live,
        deleted, ...) and the layer's: memories, dim, metric_name, path, the
        file's growths since opening, updates the opening finished; shared:
        whether other Memory objects may have the file open."""
        self._catch_up()
        with self._lock.read():
            self._check_open()
            s = dict(self._reads.stats())
            s.update(memories=len(self._catalog), dim=self._dim, metric_name=self._metric,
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
        """The memory under key (score 1.0), None when there is none."""
        m = self._memory
        offset = m._catalog.key_to_off.get(key)
        if offset is None:
            return None
        env = self._read.get(offset)
        if env is None:
            env = self._read[offset] = envelope.decode(m._reads.get_text(offset))
        return Hit(env.key, env.text, 1.0, env.metadata)

    def keys(self) -> list[str]:
        """The keys, oldest node first (as iterating a Memory gives them)."""
        return self._memory._keys()

    def __len__(self) -> int:
        return len(self._memory._catalog)

    def __contains__(self, key: object) -> bool:
        return key in self._memory._catalog.key_to_off

    def recall(self, query: object, k: int = 5, *,
               where: Mapping[str, str] | None = None) -> list[Hit]:
        """Memory.recall; raises as it does."""
        m = self._memory
        k = envelope.check_count(k, "k", 0)
        return m._recall_locked(m._query_vector(query), k, envelope.check_metadata(where), None)

    def remember_many(self, texts: Sequence[str], *, keys: Sequence[str | None],
                      metadatas: Sequence[Mapping[str, str]], vectors: object) -> list[str]:
        """Memory.remember_many with vectors given; raises as it does."""
        m = self._writing()
        texts, keys, given, metas = _checked_batch(texts, keys, metadatas)
        if not texts:
            return []
        return m._remember_rows(texts, keys, given, metas, m._vectors_for(texts, vectors))

    def update(self, key: str, *, text: str | None = None,
               metadata: Mapping[str, str | None] | None = None,
               vector: object | None = None) -> None:
        """Memory.update; raises as it does."""
        m = self._writing()
        if text is not None:
            envelope.check_text(text)
        changes = envelope.check_metadata(metadata, allow_none=True)
        row = m._update_row(text, vector)
        offset = m._catalog.key_to_off[key]
        m._update_locked(key, text, None if metadata is None else changes, row,
                         self._read.pop(offset, None))

    def forget(self, key: str) -> None:
        """Memory.forget; raises as it does."""
        m = self._writing()
        m._forget_locked(key, self._read.pop(m._catalog.key_to_off[key], None))
