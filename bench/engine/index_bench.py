"""Build rate and search speed of the index, for developers.

    .venv/bin/python -m bench.engine.index_bench [--n 100000]

Clustered vectors of dim 128 (the clustered128 set of bench/common/datasets.py), squared L2.
Prints the build rate of single `insert` calls (on a subset: each call flushes
the header twice, so a full run would take long) and of one `insert_batch` of
the whole set, then queries per second (one query per call, k = 10) and
recall@10 against exact numpy search at ef_search 10, 20, 50, 100, 200.
"""

from __future__ import annotations

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse
import gc
import shutil
import tempfile
import time
from pathlib import Path

import numpy as np

import quarnel_core as q
from bench.common.datasets import ground_truth, make_dataset, recall_at_k
from bench.common.paths import WORK

K = 10


def db_size(n, dim):
    return (64 << 20) + n * (12 * 1024 + 2 * (64 + 4 * dim))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=100_000, help="vectors (default 100,000)")
    ap.add_argument("--queries", type=int, default=1000, help="queries (default 1,000)")
    ap.add_argument("--single", type=int, default=2000,
                    help="vectors inserted one by one (default 2,000)")
    ap.add_argument("--dir", default=str(WORK),
                    help="directory on a real disk for the database files")
    args = ap.parse_args()

    ds = make_dataset("clustered128", args.n, args.queries)
    dim = ds.dim
    Path(args.dir).mkdir(parents=True, exist_ok=True)
    tmp = Path(tempfile.mkdtemp(prefix="index-bench-", dir=args.dir))
    print(f"{args.n:,} vectors of dim {dim} (clustered, squared L2), {args.queries:,} queries")
    try:
        t0 = time.perf_counter()
        truth = ground_truth(ds, K)
        print(f"exact top-{K} by numpy in {time.perf_counter() - t0:.1f} s")

        # Single inserts on a subset.
        s = min(args.single, args.n)
        db = q.KVEngine(str(tmp / "single.db"), db_size(s, dim), q.DistanceMetric.L2)
        t0 = time.perf_counter()
        for i in range(s):
            db.insert(i, ds.data[i])
        single_s = time.perf_counter() - t0
        del db
        gc.collect()
        print(f"insert, one call per vector ({s:,} vectors): {s / single_s:,.0f} vectors/s "
              f"({1e3 * single_s / s:.2f} ms per insert)")

        # The whole set in one batch.
        db = q.KVEngine(str(tmp / "batch.db"), db_size(args.n, dim), q.DistanceMetric.L2)
        t0 = time.perf_counter()
        offsets = np.asarray(
            db.insert_batch(np.arange(args.n, dtype=np.uint64), ds.data, []), dtype=np.int64)
        batch_s = time.perf_counter() - t0
        print(f"insert_batch, one call ({args.n:,} vectors): {args.n / batch_s:,.0f} vectors/s "
              f"({batch_s:.1f} s)")
        row_of = {int(o): r for r, o in enumerate(offsets)}

        for ef in (10, 20, 50, 100, 200):
            answers = []
            t0 = time.perf_counter()
            for qv in ds.queries:
                answers.append(db.search_knn(qv, K, ef))
            elapsed = time.perf_counter() - t0
            rows = [np.array([row_of.get(o, -1) for o, _ in a]) for a in answers]
            print(f"ef_search {ef:>3}: {len(ds.queries) / elapsed:>9,.0f} QPS, "
                  f"recall@{K} {recall_at_k(rows, truth):.4f}")
        del db
        gc.collect()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
