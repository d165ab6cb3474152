"""Data sets and exact ground truth for the benchmarks.

Everything comes from a fixed seed; nothing is downloaded.

  clustered128  100 clusters in a 24-dim latent space, projected to 128 dims
                with small noise; squared L2.
  clustered384  the same shape from a 64-dim latent space to 384 dims, every
                vector unit-normalised; cosine (1 - dot).
  gaussian128   isotropic Gaussian at dim 128; squared L2 (the worst case for
                a graph index: no structure to exploit).
  real256       real sentences from the installed docstrings (bench/common/corpus.py),
                embedded by quarnel.embed.default_embedder(): 256 dims, unit
                rows; cosine. Cached under cache_dir, keyed by the sizes, the
                seed and every installed package's version.

Queries are held out: drawn the same way as the data, from a separate random
stream (real256: the first sentences of the draw), and never inserted.

Ground truth is exact top-k by brute force: distances in float32 blocks pick a
generous candidate pool, which is then re-ranked in float64 so that near ties
are ordered exactly. A query whose pool might have missed a true neighbour
(the float32 margin is too thin) is recomputed in float64 over the whole set.
"""

from __future__ import annotations

import json
import os
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

SEED = 20240611

# name -> (dim, latent dim or None for Gaussian, metric, normalise)
SYNTHETIC = {
    "clustered128": (128, 24, "l2", False),
    "clustered384": (384, 64, "cosine", True),
    "gaussian128": (128, None, "l2", False),
}
REAL = {"real256": "cosine"}  # sentence embeddings
DATASETS = [*SYNTHETIC, *REAL]
EMBED_CHUNK = 4096  # sentences per call of the embedder

N_CLUSTERS = 100
CLUSTER_SPREAD = 0.45  # within-cluster standard deviation in the latent space
AMBIENT_NOISE = 0.05  # noise added after the projection, per coordinate


@dataclass
class Dataset:
    name: str
    metric: str  # "l2" (squared) or "cosine" (1 - dot on unit vectors)
    data: np.ndarray  # (n, dim) float32, C order
    queries: np.ndarray  # (nq, dim) float32, C order
    info: dict = field(default_factory=dict)  # how a real set was made

    @property
    def dim(self) -> int:
        return self.data.shape[1]


def _clustered(rng_model, rng_points, n, dim, latent, normalise, chunk=65536):
    centres = rng_model.standard_normal((N_CLUSTERS, latent))
    projection = rng_model.standard_normal((latent, dim)) / np.sqrt(latent)
    out = np.empty((n, dim), dtype=np.float32)
    for start in range(0, n, chunk):
        m = min(chunk, n - start)
        labels = rng_points.integers(0, N_CLUSTERS, m)
        z = centres[labels] + CLUSTER_SPREAD * rng_points.standard_normal((m, latent))
        x = z @ projection + AMBIENT_NOISE * rng_points.standard_normal((m, dim))
        if normalise:
            x /= np.linalg.norm(x, axis=1, keepdims=True)
        out[start:start + m] = x
    return out


def _gaussian(rng_points, n, dim, chunk=65536):
    out = np.empty((n, dim), dtype=np.float32)
    for start in range(0, n, chunk):
        m = min(chunk, n - start)
        out[start:start + m] = rng_points.standard_normal((m, dim), dtype=np.float32)
    return out


def make_dataset(name: str, n: int, n_queries: int, cache_dir: Path | None = None,
                 progress=None) -> Dataset:
    """The data set `name` with n vectors and n_queries held-out queries
    (real256: fewer vectors when the installation has fewer sentences).

    The first n vectors of a larger set are the same as those of a smaller one
    (the streams are drawn in fixed-size chunks), so runs of different sizes
    share their prefix.
    """
    if name in REAL:
        return real_dataset(n, n_queries, cache_dir, progress=progress)
    dim, latent, metric, normalise = SYNTHETIC[name]
    index = list(SYNTHETIC).index(name)
    model_rng = np.random.default_rng([SEED, index, 0])
    data_rng = np.random.default_rng([SEED, index, 1])
    query_rng = np.random.default_rng([SEED, index, 2])
    if latent is None:
        data = _gaussian(data_rng, n, dim)
        queries = _gaussian(query_rng, n_queries, dim)
    else:
        # The model (centres, projection) is drawn once; data and queries
        # come from their own streams.
        state = model_rng.bit_generator.state
        data = _clustered(model_rng, data_rng, n, dim, latent, normalise)
        model_rng.bit_generator.state = state
        queries = _clustered(model_rng, query_rng, n_queries, dim, latent, normalise)
    return Dataset(name, metric, data, queries)


def real_dataset(n: int, n_queries: int, cache_dir: Path | None = None, seed: int = SEED,
                 progress=None) -> Dataset:
    """real256: n_queries + n real sentences drawn with a fixed seed, the
    first n_queries held out as queries, embedded into unit rows of 256
    dims. Rows whose vector repeats an earlier one (the same words in
    another order) are dropped, so that no two vectors tie exactly.

    Loaded from cache_dir when it was made before with the same sizes, seed
    and installed versions; made and written there otherwise."""
    from bench.common.corpus import collect, environment_key, real_sentences
    path = None
    if cache_dir is not None:
        path = Path(cache_dir) / f"real256-{n}-{n_queries}-{seed}-{environment_key()}.npz"
        if path.exists():
            with np.load(path) as f:
                info = json.loads(str(f["info"]))
                info["cached"] = True
                return Dataset("real256", REAL["real256"], f["data"], f["queries"], info)
    t0 = time.perf_counter()
    texts = real_sentences(n_queries + n, seed, progress=progress)
    corpus = collect()
    collect_s = time.perf_counter() - t0
    if len(texts) <= n_queries:
        raise ValueError(f"only {len(texts)} real sentences found, {n_queries} queries wanted")
    from quarnel.embed import default_embedder
    embed = default_embedder()
    t0 = time.perf_counter()
    starts = range(0, len(texts), EMBED_CHUNK)
    if progress is not None:
        starts = progress(starts, desc="embedding real256", unit="chunk")
    vectors = np.concatenate([embed(texts[s:s + EMBED_CHUNK]) for s in starts])
    embed_s = time.perf_counter() - t0
    _, first = np.unique(vectors, axis=0, return_index=True)
    keep = np.sort(first)
    queries = vectors[keep[keep < n_queries]]
    data = vectors[keep[keep >= n_queries]]
    info = {"sentences_found": len(corpus.sentences), "files_read": corpus.files,
            "sources": corpus.sources, "sentences_drawn": len(texts),
            "duplicate_vectors_dropped": int(len(texts) - len(keep)),
            "embedder": "quarnel.embed.default_embedder (wordllama l2_supercat, 256 dims)",
            "collect_s": collect_s, "embed_s": embed_s, "seed": seed, "cached": False}
    if path is not None:
        path.parent.mkdir(parents=True, exist_ok=True)
        partial = path.with_suffix(f".{os.getpid()}.npz")
        np.savez(partial, data=data, queries=queries, info=json.dumps(info))
        os.replace(partial, path)
    return Dataset("real256", REAL["real256"], np.ascontiguousarray(data),
                   np.ascontiguousarray(queries), info)


def _distances32(metric, queries, data, data_sq):
    dots = queries @ data.T
    if metric == "l2":
        q_sq = np.einsum("ij,ij->i", queries, queries)
        return q_sq[:, None] - 2.0 * dots + data_sq[None, :]
    return 1.0 - dots  # cosine on unit vectors


def _distances64(metric, query, rows):
    q = query.astype(np.float64)
    x = rows.astype(np.float64)
    if metric == "l2":
        d = x - q
        return np.einsum("ij,ij->i", d, d)
    return 1.0 - x @ q


def ground_truth(ds: Dataset, k: int = 10, pool: int = 64, block: int | None = None,
                 progress=None) -> np.ndarray:
    """Exact top-k row numbers per query, (nq, k) int64, nearest first."""
    data, queries, metric = ds.data, ds.queries, ds.metric
    n = data.shape[0]
    pool = min(max(pool, k), n)
    if block is None:
        # About 256 MiB of float32 distances per block.
        block = max(1, min(len(queries), (64 << 20) // max(n, 1)))
    data_sq = np.einsum("ij,ij->i", data, data) if metric == "l2" else None
    out = np.empty((len(queries), k), dtype=np.int64)
    starts = range(0, len(queries), block)
    if progress is not None:
        starts = progress(starts, desc=f"ground truth {ds.name}", unit="block")
    for start in starts:
        q = queries[start:start + block]
        d32 = _distances32(metric, q, data, data_sq)
        cand = np.argpartition(d32, pool - 1, axis=1)[:, :pool] if pool < n else \
            np.broadcast_to(np.arange(n), (len(q), n))
        for i in range(len(q)):
            rows = cand[i]
            exact = _distances64(metric, q[i], data[rows])
            order = np.argsort(exact, kind="stable")
            kth = exact[order[k - 1]]
            # The pool holds every true neighbour unless a row outside it could
            # be within float32 error of the k-th distance.
            worst_in_pool = d32[i, rows].max()
            scale = max(abs(float(kth)), float(np.abs(d32[i, rows]).max()), 1.0)
            if pool < n and worst_in_pool - kth <= 1e-4 * scale:
                exact = _distances64(metric, q[i], data)
                order = np.argsort(exact, kind="stable")[:k]
                out[start + i] = order
            else:
                out[start + i] = rows[order[:k]]
    return out


def recall_at_k(found: list[np.ndarray] | np.ndarray, truth: np.ndarray) -> float:
    """Mean fraction of the true top-k that each answer holds."""
    k = truth.shape[1]
    hits = 0
    for answer, exact in zip(found, truth):
        hits += len(np.intersect1d(np.asarray(answer)[:k], exact, assume_unique=False))
    return hits / (k * len(truth))
