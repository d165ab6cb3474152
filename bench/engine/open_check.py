#!/usr/bin/env python3
"""Time of opening a cleanly closed database: 100,000 nodes of 64 values
(max_links 16), an edge list on every 10th node and metadata on every 7th.

The opening checks the header, the node chain and, per node, its edge list,
metadata chain, link block and level lists before it writes anything; this
measures that whole opening (construction of KVEngine on a file in the page
cache, then its close), median of --rounds.

Usage: bench/open_check.py [--nodes 100000] [--rounds 15] [--path FILE]
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time

import numpy as np

import quarnel_core as q


def build(path: str, nodes: int, dim: int) -> None:
    rows = np.random.default_rng(7).standard_normal((nodes, dim)).astype(np.float32)
    e = q.KVEngine(path, nodes * 1400 + (1 << 24), q.DistanceMetric.L2,
                   max_links=16, seed=7)
    offsets = e.insert_batch(np.arange(nodes, dtype=np.uint64), rows, [])
    for i in range(0, nodes, 10):
        e.add_edge(offsets[i], offsets[(i * 7 + 1) % nodes], 0.5)
        e.add_edge(offsets[i], offsets[(i * 13 + 5) % nodes], 1.5)
    for i in range(0, nodes, 7):
        e.set_metadata(offsets[i], "kind", "fact")
    e.close()


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--dim", type=int, default=64)
    p.add_argument("--rounds", type=int, default=15)
    p.add_argument("--path", help="keep the database here (built when missing)")
    args = p.parse_args()
    path = args.path or os.path.join(tempfile.mkdtemp(prefix="open-check-"), "db")
    if not os.path.exists(path):
        build(path, args.nodes, args.dim)
    size = os.path.getsize(path)
    times = []
    for _ in range(args.rounds):
        t = time.perf_counter()
        e = q.KVEngine(path, size)
        times.append(time.perf_counter() - t)
        e.close()
        del e
    print(f"{args.nodes} nodes, {os.path.getsize(path):,} bytes: opening median "
          f"{statistics.median(times) * 1000:.1f} ms, min {min(times) * 1000:.1f} ms "
          f"over {args.rounds} rounds")


if __name__ == "__main__":
    main()
