"""The memory benchmark's data: real sentences with their 256-dim embeddings,
held-out queries, and metadata whose values match chosen shares of the store.

Sentences come from the installed docstrings (bench/common/corpus.py), drawn with a fixed
seed; the first n_queries are the queries, never stored. Each is embedded
by quarnel's offline embedder (unit rows, cosine). Rows whose vector repeats
an earlier one are dropped, so that exact neighbours have no ties. Texts and
vectors are cached under cache_dir, keyed by the sizes, the seed and every
installed package's version (corpus.environment_key()).

Metadata: every memory has a "kind" (one of four), and "s50", "s10", "s1",
"s01" set to "y" on a random 50%, 10%, 1% and 0.1% of the memories (drawn
from one fixed permutation, so the sets of a smaller store are those of the
same prefix of a larger one at the same shares).
"""

from __future__ import annotations

import json
import os
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

SEED = 20240611
EMBED_CHUNK = 4096
SHARES = {"s50": 2, "s10": 10, "s1": 100, "s01": 1000}  # field -> one memory in every ...
SHARE_NAMES = {"s50": "50%", "s10": "10%", "s1": "1%", "s01": "0.1%"}
KINDS = ("fact", "preference", "event", "task")


@dataclass
class Corpus:
    texts: list[str]  # stored texts, row i is memory i
    vectors: np.ndarray  # (n, 256) float32 unit rows
    query_texts: list[str]
    queries: np.ndarray  # (nq, 256) float32 unit rows
    info: dict


def load(n: int, n_queries: int, cache_dir: Path, progress=None) -> Corpus:
    """n memories and n_queries queries (fewer memories when the installation
    has fewer sentences), from the cache when it has them."""
    from bench.common.corpus import collect, environment_key, real_sentences
    path = Path(cache_dir) / f"memory-{n}-{n_queries}-{SEED}-{environment_key()}-v2.npz"
    if path.exists():
        with np.load(path) as f:
            info = json.loads(str(f["info"]))
            return Corpus(json.loads(str(f["texts"])), f["vectors"],
                          json.loads(str(f["query_texts"])), f["queries"], {**info, "cached": True})
    t0 = time.perf_counter()
    # A few more than n, so that n remain once repeated vectors are dropped.
    texts = real_sentences(n_queries + n + n // 100 + 100, SEED, progress=progress)
    found = len(collect().sentences)
    from quarnel.embed import default_embedder
    embed = default_embedder()
    starts = range(0, len(texts), EMBED_CHUNK)
    if progress is not None:
        starts = progress(starts, desc="embedding sentences", unit="chunk")
    vectors = np.concatenate([embed(texts[s:s + EMBED_CHUNK]) for s in starts])
    _, first = np.unique(vectors, axis=0, return_index=True)
    keep = np.sort(first)
    q_rows, d_rows = keep[keep < n_queries], keep[keep >= n_queries][:n]
    corpus = Corpus([texts[i] for i in d_rows], np.ascontiguousarray(vectors[d_rows]),
                    [texts[i] for i in q_rows], np.ascontiguousarray(vectors[q_rows]),
                    {"sentences_found": found, "sentences_drawn": len(texts),
                     "duplicate_vectors_dropped": int(len(texts) - len(keep)),
                     "seconds_to_make": round(time.perf_counter() - t0, 1),
                     "embedder": "quarnel.embed.default_embedder (wordllama l2_supercat, 256 dims)"})
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(f".{os.getpid()}.npz")
    np.savez(partial, texts=json.dumps(corpus.texts), vectors=corpus.vectors,
             query_texts=json.dumps(corpus.query_texts), queries=corpus.queries,
             info=json.dumps(corpus.info))
    os.replace(partial, path)
    return corpus


def metadata(n: int) -> list[dict[str, str]]:
    """The metadata of memories 0..n-1."""
    rank = np.random.default_rng(SEED).permutation(1 << 20)[:n] if n <= 1 << 20 else \
        np.random.default_rng(SEED).permutation(n)
    out = []
    for i in range(n):
        m = {"kind": KINDS[i % len(KINDS)]}
        for name, every in SHARES.items():
            if rank[i] % every == 0:
                m[name] = "y"
        out.append(m)
    return out


def exact_top(vectors: np.ndarray, queries: np.ndarray, k: int,
              rows: np.ndarray | None = None) -> np.ndarray:
    """Exact top-k row numbers per query by cosine (unit rows), (nq, k); with
    rows, among those rows only."""
    data = vectors if rows is None else vectors[rows]
    out = np.empty((len(queries), min(k, len(data))), np.int64)
    for start in range(0, len(queries), 256):
        sims = queries[start:start + 256] @ data.T
        top = np.argsort(-sims, axis=1, kind="stable")[:, :k]
        out[start:start + 256] = top if rows is None else rows[top]
    return out
