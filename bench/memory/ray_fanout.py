"""Recall served to concurrent callers: one Memory against quarnel.ray's
ShardedMemory on a local Ray instance, and the fan-out's latency.

    taskset -c 0,1 .venv/bin/python -m bench.memory.ray_fanout --out bench/results

Stores, all over the same unit vectors (fixed seed), k=10, default breadth:
  memory        one Memory in this process (callers are threads)
  ray-1         one Memory in one Ray actor (ShardedMemory, 1 shard)
  ray-2         2 shards, every recall fanned out to both
  ray-2-part    2 shards, the memories remembered under 8 partitions and
                each recall given one (it asks one shard)
Each at the default breadth and at ``--heavy-ef`` (a search-bound recall).
Throughput: ``callers`` threads recall for ``seconds`` each store; latency:
one caller, p50 and p99 per call. Writes bench/results/ray.md (and .json).
"""

from __future__ import annotations

import argparse
import json
import os
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

from bench.common.machine import machine_description

PARTITIONS = 8


def unit_rows(n: int, dim: int, seed: int) -> np.ndarray:
    v = np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def throughput(recall, queries: np.ndarray, callers: int, seconds: float) -> float:
    """Recalls per second of callers threads for seconds."""
    stop = threading.Event()
    counts = [0] * callers

    def run(c: int) -> None:
        i = c
        while not stop.is_set():
            recall(queries[i % len(queries)], i)
            counts[c] += 1
            i += callers

    threads = [threading.Thread(target=run, args=(c,)) for c in range(callers)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    return sum(counts) / (time.perf_counter() - start)


def latencies(recall, queries: np.ndarray, n: int) -> dict[str, float]:
    """p50 and p99 in ms of n sequential recalls (after 50 warm-up calls)."""
    for i in range(50):
        recall(queries[i % len(queries)], i)
    out = []
    for i in range(n):
        t = time.perf_counter()
        recall(queries[i % len(queries)], i)
        out.append(time.perf_counter() - t)
    ms = np.array(out) * 1e3
    return {"p50_ms": float(np.percentile(ms, 50)), "p99_ms": float(np.percentile(ms, 99))}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=50_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--callers", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--latency-calls", type=int, default=2000)
    parser.add_argument("--heavy-ef", type=int, default=1024,
                        help="the breadth of the second, search-bound round")
    parser.add_argument("--out", type=Path, default=Path("bench/results"))
    args = parser.parse_args()

    import ray

    from quarnel import Memory
    from quarnel.ray import ShardedMemory

    cores = sorted(os.sched_getaffinity(0))
    ray.init(num_cpus=len(cores), include_dashboard=False, _node_ip_address="127.0.0.1",
             log_to_driver=False)
    vectors = unit_rows(args.n, args.dim, seed=1)
    queries = unit_rows(1000, args.dim, seed=2)
    texts = [f"memory {i}" for i in range(args.n)]
    parts = [f"agent-{i % PARTITIONS}" for i in range(args.n)]
    results: dict[str, dict[str, float]] = {}
    work = Path(tempfile.mkdtemp(prefix="quarnel-ray-bench-"))

    def measure(name: str, recall) -> None:
        for ef in (None, args.heavy_ef):
            label = name if ef is None else f"{name}, ef {ef}"
            calls = args.latency_calls if ef is None else args.latency_calls // 4
            lat = latencies(lambda q, i: recall(q, i, ef), queries, calls)
            qps = throughput(lambda q, i: recall(q, i, ef), queries, args.callers, args.seconds)
            results[label] = {"qps": qps, **lat}
            print(f"{label}: {qps:,.0f} recalls/s with {args.callers} callers, "
                  f"p50 {lat['p50_ms']:.3f} ms, p99 {lat['p99_ms']:.3f} ms", flush=True)

    def opts(shards: int) -> dict:
        return dict(shards=shards, root=work, dim=args.dim, embed=None,
                    num_cpus=len(cores) / shards, concurrency=args.callers, size_bytes=256 << 20)

    with Memory(work / "one.qdb", dim=args.dim, size_bytes=256 << 20) as one:
        one.remember_many(texts, vectors=vectors)
        measure("memory", lambda q, i, ef: one.recall(q, k=10, ef=ef))
    with ShardedMemory("bench1", **opts(1)) as mem:
        mem.remember_many(texts, vectors=vectors)
        measure("ray-1", lambda q, i, ef: mem.recall(q, k=10, ef=ef))
    with ShardedMemory("bench2", **opts(2)) as mem:
        mem.remember_many(texts, vectors=vectors)
        measure("ray-2", lambda q, i, ef: mem.recall(q, k=10, ef=ef))
    with ShardedMemory("bench2p", **opts(2)) as mem:
        for p in sorted(set(parts)):
            idx = [i for i, x in enumerate(parts) if x == p]
            mem.remember_many([texts[i] for i in idx], vectors=vectors[idx], partition=p)
        measure("ray-2-part", lambda q, i, ef: mem.recall(q, k=10, ef=ef,
                                                          partition=f"agent-{i % PARTITIONS}"))
    ray.shutdown()

    report = {"n": args.n, "dim": args.dim, "callers": args.callers, "seconds": args.seconds,
              "cores": cores, "machine": machine_description(("quarnel_core", "ray")),
              "results": results}
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "ray.json").write_text(json.dumps(report, indent=2))
    print(json.dumps(report["machine"], indent=2, default=str))


if __name__ == "__main__":
    main()
