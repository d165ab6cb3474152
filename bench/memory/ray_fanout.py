"""Recall served to concurrent callers: one Memory against quarnel.ray's
ShardedMemory on a local Ray instance, and the fan-out's latency.

    taskset -c 0,1 .venv/bin/python -m bench.memory.ray_fanout --out bench/results/ray.json

Stores, all over the same unit vectors (fixed seed), k=10, default breadth:
  memory        one Memory in this process (callers are threads)
  ray-1         one Memory in one Ray actor (ShardedMemory, 1 shard)
  ray-2         2 shards, every recall fanned out to both
  ray-2-part    2 shards, the memories remembered under 8 partitions and
                each recall given one (it asks one shard)
Each at the default breadth and at ``--heavy-ef`` (a search-bound recall).
Throughput: ``callers`` threads recall for ``seconds`` each store; latency:
one caller, p50 and p99 per call; ``rounds`` rounds over all the stores in
turn (the machine is shared: the report gives each figure's median and the
throughput's spread). Writes --out (json) and prints the markdown table of
bench/results/ray.md.
"""

from __future__ import annotations

import argparse
import atexit
import json
import os
import shutil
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


def tree_cpu_seconds() -> float:
    """CPU seconds used so far by this process and every process it started
    (Ray's: its servers and the shards' workers), from /proc."""
    children: dict[int, list[int]] = {}
    used: dict[int, float] = {}
    tick = os.sysconf("SC_CLK_TCK")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(entry))
        used[int(entry)] = (int(fields[11]) + int(fields[12])) / tick
    total, todo = 0.0, [os.getpid()]
    while todo:
        pid = todo.pop()
        total += used.get(pid, 0.0)
        todo.extend(children.get(pid, []))
    return total


def throughput(recall, queries: np.ndarray, callers: int, seconds: float
               ) -> tuple[float, float]:
    """Recalls per second of callers threads for seconds, and the CPU
    milliseconds a recall cost (this process and Ray's, all told)."""
    stop = threading.Event()
    counts = [0] * callers

    def run(c: int) -> None:
        i = c
        while not stop.is_set():
            recall(queries[i % len(queries)], i)
            counts[c] += 1
            i += callers

    threads = [threading.Thread(target=run, args=(c,)) for c in range(callers)]
    cpu = tree_cpu_seconds()
    start = time.perf_counter()
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    return sum(counts) / elapsed, (tree_cpu_seconds() - cpu) * 1e3 / max(1, sum(counts))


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


def summary(values: list[float]) -> dict[str, float]:
    """The median of a store's rounds and their spread."""
    return {"median": float(np.median(values)), "min": float(min(values)),
            "max": float(max(values)), "rounds": [float(v) for v in values]}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=50_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--callers", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--latency-calls", type=int, default=1000)
    parser.add_argument("--heavy-ef", type=int, default=1024,
                        help="the breadth of the second, search-bound round (0: none)")
    parser.add_argument("--in-flight", type=int, default=None,
                        help="ShardedMemory's in_flight (its default when not given)")
    parser.add_argument("--out", type=Path, default=Path("bench/results/ray.json"))
    args = parser.parse_args()

    import ray

    from quarnel import Memory
    from quarnel.ray import ShardedMemory

    cores = sorted(os.sched_getaffinity(0))
    # Logical CPUs only (every process is on the cores above): all the
    # stores' actors live at once, so that each round measures them all
    # under the same load of the shared machine.
    ray.init(num_cpus=8, include_dashboard=False, _node_ip_address="127.0.0.1",
             log_to_driver=False)
    vectors = unit_rows(args.n, args.dim, seed=1)
    queries = unit_rows(1000, args.dim, seed=2)
    texts = [f"memory {i}" for i in range(args.n)]
    parts = [f"agent-{i % PARTITIONS}" for i in range(args.n)]
    work = Path(tempfile.mkdtemp(prefix="quarnel-ray-bench-"))
    atexit.register(shutil.rmtree, work, True)  # 1.6 GB of stores, whatever ends the run

    def opts(shards: int) -> dict:
        extra = {} if args.in_flight is None else {"in_flight": args.in_flight}
        return dict(shards=shards, root=work, dim=args.dim, embed=None, num_cpus=1.0,
                    concurrency=args.callers, size_bytes=256 << 20, **extra)

    one = Memory(work / "one.qdb", dim=args.dim, size_bytes=256 << 20)
    one.remember_many(texts, vectors=vectors)
    ray1 = ShardedMemory("bench1", **opts(1))
    ray1.remember_many(texts, vectors=vectors)
    ray2 = ShardedMemory("bench2", **opts(2))
    ray2.remember_many(texts, vectors=vectors)
    ray2p = ShardedMemory("bench2p", **opts(2))
    for p in sorted(set(parts)):
        idx = [i for i, x in enumerate(parts) if x == p]
        ray2p.remember_many([texts[i] for i in idx], vectors=vectors[idx], partition=p)
    stores = {
        "memory": lambda q, i, ef: one.recall(q, k=10, ef=ef),
        "ray-1": lambda q, i, ef: ray1.recall(q, k=10, ef=ef),
        "ray-2": lambda q, i, ef: ray2.recall(q, k=10, ef=ef),
        "ray-2-part": lambda q, i, ef: ray2p.recall(q, k=10, ef=ef,
                                                    partition=f"agent-{i % PARTITIONS}"),
    }
    results: dict[str, dict[str, dict[str, float]]] = {}
    for ef in (None, args.heavy_ef or None) if args.heavy_ef else (None,):
        rounds: dict[str, dict[str, list[float]]] = {
            name: {"qps": [], "cpu_ms": [], "p50_ms": [], "p99_ms": []} for name in stores}
        calls = args.latency_calls if ef is None else max(100, args.latency_calls // 4)
        for r in range(args.rounds):
            for name, recall in stores.items():
                lat = latencies(lambda q, i: recall(q, i, ef), queries, calls)
                qps, cpu_ms = throughput(lambda q, i: recall(q, i, ef), queries, args.callers,
                                         args.seconds)
                rounds[name]["qps"].append(qps)
                rounds[name]["cpu_ms"].append(cpu_ms)
                rounds[name]["p50_ms"].append(lat["p50_ms"])
                rounds[name]["p99_ms"].append(lat["p99_ms"])
                print(f"round {r} {name}{'' if ef is None else f', ef {ef}'}: {qps:,.0f} "
                      f"recalls/s, {cpu_ms:.2f} CPU ms each, p50 {lat['p50_ms']:.3f} ms, p99 {lat['p99_ms']:.3f} ms",
                      flush=True)
        for name, figures in rounds.items():
            label = name if ef is None else f"{name}, ef {ef}"
            results[label] = {f: summary(v) for f, v in figures.items()}
    for mem in (ray1, ray2, ray2p):
        mem.close()
    one.close()
    ray.shutdown()

    report = {"n": args.n, "dim": args.dim, "callers": args.callers, "seconds": args.seconds,
              "rounds": args.rounds, "in_flight": args.in_flight, "cores": cores,
              "machine": machine_description(("quarnel_core", "ray")), "results": results}
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(report, indent=2))
    print(table(report))


def table(report: dict) -> str:
    """The report's figures as a markdown table: medians of the rounds, the
    spread of throughput, the ratios to one Memory here and through one actor."""
    res = report["results"]
    lines = ["| store | recalls/s, 4 callers (median) | spread | against `memory` | "
             "against `ray-1` | CPU ms a recall | p50 ms | p99 ms |",
             "|---|---|---|---|---|---|---|---|"]
    for label, f in res.items():
        suffix = label[len(label.split(",")[0]):]
        base = res["memory" + suffix]["qps"]["median"]
        one_actor = res["ray-1" + suffix]["qps"]["median"]
        q = f["qps"]
        lines.append(f"| {label} | {q['median']:,.0f} | {q['min']:,.0f}-{q['max']:,.0f} | "
                     f"{q['median'] / base:.2f}x | {q['median'] / one_actor:.2f}x | "
                     f"{f['cpu_ms']['median']:.2f} | "
                     f"{f['p50_ms']['median']:.3f} | {f['p99_ms']['median']:.3f} |")
    return "\n".join(lines)


if __name__ == "__main__":
    main()
