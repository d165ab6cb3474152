"""Speed of ContextManager.observe, for developers.

    .venv/bin/python -m bench.engine.observe [--n 100000]

Builds a graph of --n nodes (tiny vectors of dim 4, through insert_batch)
with --edges directed edges each, to random targets with random weights in
(0, 1] (fixed seed), then calls observe from random start nodes and reports
calls per second. observe spreads activation two hops deep (decay 0.8,
threshold 0.1), so each call visits up to edges + edges^2 nodes.
"""

from __future__ import annotations

import argparse
import gc
import shutil
import tempfile
import time
from pathlib import Path

import numpy as np

import quarnel_core as q
from bench.common.paths import WORK

SEED = 7


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=100_000, help="nodes (default 100,000)")
    ap.add_argument("--edges", type=int, default=10, help="edges per node (default 10)")
    ap.add_argument("--calls", type=int, default=100_000, help="observe calls (default 100,000)")
    ap.add_argument("--dir", default=str(WORK),
                    help="directory on a real disk for the database file")
    args = ap.parse_args()

    rng = np.random.default_rng(SEED)
    dim = 4
    data = rng.standard_normal((args.n, dim), dtype=np.float32)
    targets = rng.integers(0, args.n, (args.n, args.edges))
    # Uniform in (0, 1]: 1 - U with U in [0, 1).
    weights = (1.0 - rng.random((args.n, args.edges))).astype(np.float32)
    starts = rng.integers(0, args.n, args.calls)

    # Per node: the record, vector and link lists, plus edge lists that double
    # (4, 8, 16 entries of 16 bytes; nothing is freed).
    size = (64 << 20) + args.n * (12 * 1024 + 40 * 16 * args.edges)
    Path(args.dir).mkdir(parents=True, exist_ok=True)
    tmp = Path(tempfile.mkdtemp(prefix="observe-bench-", dir=args.dir))
    try:
        db = q.KVEngine(str(tmp / "graph.db"), size, q.DistanceMetric.L2)
        t0 = time.perf_counter()
        offsets = db.insert_batch(np.arange(args.n, dtype=np.uint64), data, [])
        t1 = time.perf_counter()
        add_edge = db.add_edge
        for src in range(args.n):
            s = offsets[src]
            for t, w in zip(targets[src].tolist(), weights[src].tolist()):
                add_edge(s, offsets[t], w)
        t2 = time.perf_counter()
        print(f"graph: {args.n:,} nodes (dim {dim}) in {t1 - t0:.1f} s, "
              f"{args.n * args.edges:,} edges in {t2 - t1:.1f} s "
              f"({args.n * args.edges / (t2 - t1):,.0f} add_edge/s)")

        cm = q.ContextManager(db)
        start_offsets = [offsets[i] for i in starts.tolist()]
        observe = cm.observe
        for s in start_offsets[:1000]:  # warm-up
            observe(s)
        t0 = time.perf_counter()
        for s in start_offsets:
            observe(s)
        elapsed = time.perf_counter() - t0
        context = cm.get_context()
        print(f"observe: {args.calls:,} calls from random start nodes in {elapsed:.2f} s: "
              f"{args.calls / elapsed:,.0f} calls/s ({1e6 * elapsed / args.calls:.1f} µs per call); "
              f"last context holds {len(context)} nodes")
        del cm, db
        gc.collect()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
