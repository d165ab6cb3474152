"""Take-over time of a shared file: a writer is SIGKILLed inside its write
bracket (a batch of 100 rows under write_lock()), and the next engine that
takes the write lock rolls back and repairs. Measured: from kill() to the
return of the survivor's next insert (the lock's hand-over, the repair, the
insert), and the insert alone without a take-over, for comparison.

Usage: .venv/bin/python bench/shared/take_over.py [--nodes 100000] [--dim 64] [--rounds 3]
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import os
import signal
import statistics
import tempfile
import time

import numpy as np

import quarnel_core as q


def _die_in_bracket(path: str, dim: int, ready) -> None:
    e = q.KVEngine(path, 1 << 30, q.DistanceMetric.L2, shared=True)
    rows = np.random.default_rng(99).standard_normal((100, dim)).astype(np.float32)
    with e.write_lock():
        e.insert_batch(np.arange(10**9, 10**9 + 100, dtype=np.uint64), rows, [])
        ready.send("inside")
        signal.pause()


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    ctx = mp.get_context("spawn")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "db")
        survivor = q.KVEngine(path, 1 << 30, q.DistanceMetric.L2, shared=True, seed=1)
        rng = np.random.default_rng(1)
        t0 = time.perf_counter()
        for start in range(0, args.nodes, 10_000):
            n = min(10_000, args.nodes - start)
            survivor.insert_batch(np.arange(start, start + n, dtype=np.uint64),
                                  rng.standard_normal((n, args.dim)).astype(np.float32), [])
        print(f"filled {args.nodes} nodes of dim {args.dim} in {time.perf_counter() - t0:.1f} s")
        plain, taken = [], []
        for r in range(args.rounds):
            v = rng.standard_normal(args.dim).astype(np.float32)
            t = time.perf_counter()
            survivor.insert(2 * 10**9 + r, v)
            plain.append(time.perf_counter() - t)
            ready, ready_child = ctx.Pipe()
            child = ctx.Process(target=_die_in_bracket, args=(path, args.dim, ready_child))
            child.start()
            assert ready.recv() == "inside"
            t = time.perf_counter()
            os.kill(child.pid, signal.SIGKILL)
            survivor.insert(3 * 10**9 + r, v)
            taken.append(time.perf_counter() - t)
            child.join()
        stats = survivor.stats()
        print(f"take-overs: {stats['take_overs']}, repaired: {stats['repaired']}")
        print(f"insert alone: median {statistics.median(plain) * 1e3:.1f} ms")
        print(f"kill -> survivor's insert returned (take-over included): median "
              f"{statistics.median(taken) * 1e3:.1f} ms, min {min(taken) * 1e3:.1f}, "
              f"max {max(taken) * 1e3:.1f} ({args.rounds} rounds)")
        survivor.close()


if __name__ == "__main__":
    main()
