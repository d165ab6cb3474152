"""One adapter per library: build, set ef, query, rows of an answer, save, open.

Each adapter imports its library in its constructor, which runs in the
phase's forked child, never in the parent process.
"""

from __future__ import annotations

import gc
import os
import sys
import time
from pathlib import Path

import numpy as np

from bench.compare.config import (DB_INDEX_BYTES_PER_VECTOR, EF_CONSTRUCTION, LEVEL_SEED,
                                  MAX_LINKS, K, M, tqdm)


class Unsupported(Exception):
    """The installed library cannot make this variant (an option it lacks)."""


def quarnel_size_bytes(n: int, dim: int,
                       index_bytes_per_vector: int = DB_INDEX_BYTES_PER_VECTOR) -> int:
    """Room for n vectors, generous on purpose: a database file cannot grow
    once made, and the index's share per vector depends on how the engine
    lays out and replaces its link lists. Twice the vector block on top."""
    per_vector = index_bytes_per_vector + 2 * (64 + 4 * dim)
    return (64 << 20) + n * per_vector


def quarnel_metric(q, metric: str):
    return {"l2": q.DistanceMetric.L2, "cosine": q.DistanceMetric.COSINE}[metric]


def _chunks(n, parts=20):
    step = max(1, -(-n // parts))
    return [(s, min(n, s + step)) for s in range(0, n, step)]


def quarnel_engine(q, path, size: int, metric, links: int = MAX_LINKS,
                   ef_construction: int = EF_CONSTRUCTION, seed: int | None = None):
    """KVEngine(path, size, metric), with max_links / ef_construction / seed
    passed only where they differ from the defaults; Unsupported when this
    build of the module does not take them."""
    options = {}
    if seed is not None:
        options["seed"] = seed
    if links != MAX_LINKS:
        options["max_links"] = links
    if ef_construction != EF_CONSTRUCTION:
        options["ef_construction"] = ef_construction
    try:
        return q.KVEngine(str(path), size, metric, **options)
    except TypeError as err:
        if not options:
            raise
        wanted = ", ".join(f"{k}={v}" for k, v in options.items())
        why = str(err).strip().split(". ")[0].rstrip(".")
        raise Unsupported(f"this build of quarnel_core's KVEngine does not take {wanted} "
                          f"(TypeError: {why})") from err


def unreachable_and_used(path) -> dict:
    """The file checker's view of a closed database: used space and the live
    nodes with no level-0 path from the entry point (None where the checker
    does not count them)."""
    try:
        from quarnel.check import check_file
    except ImportError:
        return {"used_bytes": None, "unreachable_nodes": None}
    t0 = time.perf_counter()
    report = check_file(path)
    return {"used_bytes": report.bytes_allocated, "check_s": time.perf_counter() - t0,
            "check_ok": report.ok, "check_violations": report.violations[:5],
            "unreachable_nodes": getattr(report, "unreachable_nodes", None)}


class Quarnel:
    name = "quarnel"

    def __init__(self, ds, workdir: Path, links: int = MAX_LINKS,
                 db_bytes_per_vector: int = DB_INDEX_BYTES_PER_VECTOR, seed: int = LEVEL_SEED):
        import quarnel_core as q
        self.q = q
        self.links = links
        self.seed = seed
        self.metric = quarnel_metric(q, ds.metric)
        self.dim = ds.dim
        self.path = workdir / f"quarnel{links}-{ds.name}.db"
        self.offsets_path = workdir / f"quarnel{links}-{ds.name}.offsets.npy"
        self.size = quarnel_size_bytes(len(ds.data), ds.dim, db_bytes_per_vector)
        self.db = None
        self.ef = 50
        self.offsets = None

    def build(self, data, progress_desc):
        if self.path.exists():
            self.path.unlink()
        t0 = time.perf_counter()
        self.db = quarnel_engine(self.q, self.path, self.size, self.metric, self.links,
                                 seed=self.seed)
        t1 = time.perf_counter()
        ids = np.arange(len(data), dtype=np.uint64)
        print(f"  {progress_desc}: insert_batch of {len(data)} vectors in one call ...",
              file=sys.stderr, flush=True)
        offsets = self.db.insert_batch(ids, data, [])
        t2 = time.perf_counter()
        self._set_offsets(offsets)
        return {"create_s": t1 - t0, "build_s": t2 - t1}

    def _set_offsets(self, offsets):
        self.offsets = np.asarray(offsets, dtype=np.int64)
        # Offsets come from a bump allocator, so they grow with the row.
        self.sorted_offsets = bool(np.all(np.diff(self.offsets) > 0))
        if not self.sorted_offsets:
            self.row_of = {int(o): r for r, o in enumerate(self.offsets)}

    def set_ef(self, ef):
        self.ef = ef

    def query(self, q):
        return self.db.search_knn(q, K, self.ef)

    def rows(self, answer):
        found = np.fromiter((o for o, _ in answer), dtype=np.int64, count=len(answer))
        return self.rows_of_offsets(found)

    def search_batch(self, queries, k: int = K):
        """The module's multi-threaded batch search over every core this
        process may run on, or None when this build has none: (offsets
        (n, k) uint64, distances)."""
        if not hasattr(self.db, "search_batch"):
            return None
        return self.db.search_batch(queries, k, self.ef, num_threads=0)

    def rows_of_offsets(self, found):
        if self.sorted_offsets:
            rows = np.searchsorted(self.offsets, found)
            rows[rows >= len(self.offsets)] = -1
            ok = rows >= 0
            rows[ok & (self.offsets[np.clip(rows, 0, len(self.offsets) - 1)] != found)] = -1
            return rows
        return np.array([self.row_of.get(int(o), -1) for o in found], dtype=np.int64)

    def save(self):
        # The database is its file; closing marks a clean shutdown and flushes.
        t0 = time.perf_counter()
        self.db = None
        gc.collect()
        t1 = time.perf_counter()
        np.save(self.offsets_path, self.offsets)  # each row's node, for a later open
        out = unreachable_and_used(self.path)
        n = len(self.offsets)
        used = out["used_bytes"]
        out.update({
            "close_s": t1 - t0,
            "bytes_per_vector": used / n if used is not None else None,
            "file_bytes_per_vector": os.path.getsize(self.path) / n,
            "file_bytes": os.path.getsize(self.path),
        })
        return out

    def open(self):
        self.db = quarnel_engine(self.q, self.path, os.path.getsize(self.path), self.metric,
                                 self.links)

    def load_rows(self):
        """Each row's node as the build returned it, for rows() after open()."""
        self._set_offsets(np.load(self.offsets_path))

    def close(self):
        self.db = None
        gc.collect()


class _Peer:
    """A peer's index lives in memory and is saved to one file."""

    suffix = ".index"

    def __init__(self, ds, workdir: Path, links: int = M, seed: int | None = None, **_unused):
        self.links = links  # M, or usearch's connectivity
        # The level draws, where the library takes a seed: None leaves each
        # library its own default (hnswlib's is the bench's LEVEL_SEED).
        self.seed = seed
        self.dim = ds.dim
        self.n = len(ds.data)
        self.path = workdir / f"{self.name}-{links}-{ds.name}{self.suffix}"
        self.index = None

    def build(self, data, progress_desc):
        t0 = time.perf_counter()
        index = self._new_index()
        for s, e in tqdm(list(_chunks(len(data))), desc=progress_desc, unit="chunk",
                         leave=False):
            self._add(index, data, s, e)
        self.index = index
        return {"build_s": time.perf_counter() - t0}

    def save(self):
        t0 = time.perf_counter()
        self._write()
        size = os.path.getsize(self.path)
        return {"save_s": time.perf_counter() - t0, "bytes_per_vector": size / self.n,
                "file_bytes": size}

    def load_rows(self):
        """Nothing to load: a peer answers with the rows' own ids."""

    def close(self):
        self.index = None


class Hnswlib(_Peer):
    name = "hnswlib"
    suffix = ".bin"

    def __init__(self, ds, workdir: Path, **kwargs):
        import hnswlib
        super().__init__(ds, workdir, **kwargs)
        self.hnswlib = hnswlib
        self.space = {"l2": "l2", "cosine": "ip"}[ds.metric]  # unit vectors: ip == cosine

    def _new_index(self):
        index = self.hnswlib.Index(space=self.space, dim=self.dim)
        index.init_index(max_elements=self.n, ef_construction=EF_CONSTRUCTION, M=self.links,
                         random_seed=LEVEL_SEED if self.seed is None else self.seed)
        index.set_num_threads(1)
        self.ids = np.arange(self.n)
        return index

    def _add(self, index, data, s, e):
        index.add_items(data[s:e], self.ids[s:e], num_threads=1)

    def set_ef(self, ef):
        self.index.set_ef(ef)

    def query(self, q):
        return self.index.knn_query(q, k=K, num_threads=1)

    def rows(self, answer):
        return np.asarray(answer[0][0], dtype=np.int64)

    def _write(self):
        self.index.save_index(str(self.path))

    def open(self):
        index = self.hnswlib.Index(space=self.space, dim=self.dim)
        index.load_index(str(self.path), max_elements=self.n)
        index.set_num_threads(1)
        self.index = index


class Faiss(_Peer):
    name = "faiss"
    same_shape = False  # True: as many links on level 0 as above

    def __init__(self, ds, workdir: Path, **kwargs):
        import faiss
        super().__init__(ds, workdir, **kwargs)
        faiss.omp_set_num_threads(1)
        self.faiss = faiss
        self.metric = {"l2": faiss.METRIC_L2, "cosine": faiss.METRIC_INNER_PRODUCT}[ds.metric]

    def _new_index(self):
        index = self.faiss.IndexHNSWFlat(self.dim, self.links, self.metric)
        if self.same_shape:
            index.hnsw.set_nb_neighbors(0, self.links)
        index.hnsw.efConstruction = EF_CONSTRUCTION
        if self.seed is not None:
            index.hnsw.rng = self.faiss.RandomGenerator(self.seed)  # its level draws
        return index

    def _add(self, index, data, s, e):
        index.add(data[s:e])

    def set_ef(self, ef):
        self.index.hnsw.efSearch = ef

    def query(self, q):
        return self.index.search(q[None, :], K)

    def rows(self, answer):
        return np.asarray(answer[1][0], dtype=np.int64)

    def _write(self):
        self.faiss.write_index(self.index, str(self.path))

    def open(self):
        self.index = self.faiss.read_index(str(self.path))


class Faiss16(Faiss):
    """FAISS HNSWFlat with M links on level 0 too: one width on every level,
    to tell the graph's shape apart from the rest of the search."""
    name = "faiss16"
    same_shape = True


class Usearch(_Peer):
    name = "usearch"
    suffix = ".usearch"

    def __init__(self, ds, workdir: Path, **kwargs):
        from usearch.index import Index
        super().__init__(ds, workdir, **kwargs)
        self.Index = Index
        self.metric = {"l2": "l2sq", "cosine": "ip"}[ds.metric]  # unit vectors: ip == cosine

    def _new_index(self):
        self.keys = np.arange(self.n, dtype=np.uint64)
        return self.Index(ndim=self.dim, metric=self.metric, dtype="f32", connectivity=self.links,
                          expansion_add=EF_CONSTRUCTION)

    def _add(self, index, data, s, e):
        index.add(self.keys[s:e], data[s:e], threads=1)

    def set_ef(self, ef):
        self.index.expansion_search = ef

    def query(self, q):
        return self.index.search(q, K, threads=1)

    def rows(self, answer):
        return np.asarray(answer.keys, dtype=np.int64)

    def _write(self):
        self.index.save(str(self.path))

    def open(self):
        self.index = self.Index.restore(str(self.path))


ADAPTERS = {"quarnel": Quarnel, "hnswlib": Hnswlib, "faiss": Faiss, "usearch": Usearch,
            "faiss16": Faiss16}
