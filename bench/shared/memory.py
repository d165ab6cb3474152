#!/usr/bin/env python3
"""quarnel.Memory on one file shared by several processes.

  * recall rate of one process, the file opened shared (no writer) against
    exclusive (``shared=False``): queries per second, k = 10;
  * one writer (``remember_many`` of 100 memories at a time) and three
    readers (recall), each a process of its own: every reader's rate and the
    writer's, together against alone; on two CPUs (every process pinned to
    the same two) and on four or more (one CPU each);
  * catching up: after another process's single ``remember`` (acknowledged
    through a pipe), the first call's catch-up in a store of --size
    memories; and a call's check when nothing changed.

Vectors are random (fixed seed), 256-dim, passed as vectors (nothing is
embedded). Writes bench/results/shared.md and shared.json (or --out).

    .venv/bin/python -m bench.shared.memory                 # 100,000 memories
    .venv/bin/python -m bench.shared.memory --size 20000 --seconds 2
"""

from __future__ import annotations

import argparse
import json
import multiprocessing as mp
import os
import shutil
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

from bench.common.machine import machine_description, source_revision
from bench.common.paths import ROOT

DIM = 256
K = 10


def rows(n: int, seed: int) -> np.ndarray:
    v = np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def refuse(_texts):
    raise AssertionError("the bench passes vectors")


def open_memory(path: str, shared: bool = True):
    from quarnel import Memory
    return Memory(path, dim=DIM, embed=refuse, shared=shared, lock_timeout=60.0)


def build(path: str, size: int) -> None:
    with open_memory(path, shared=False) as mem:
        for start in range(0, size, 10_000):
            n = min(10_000, size - start)
            mem.remember_many([f"memory {start + i}" for i in range(n)],
                              vectors=rows(n, start))


def pin(cpus: list[int] | None) -> None:
    if cpus:
        os.sched_setaffinity(0, cpus)


# --- roles, each in a process of its own -------------------------------------------------

def reader(path: str, shared: bool, seconds: float, cpus, start, out) -> None:
    pin(cpus)
    mem = open_memory(path, shared)
    queries = rows(256, 999)
    for q in queries[:32]:
        mem.recall(q, k=K)
    start.wait()
    n, t0 = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - t0) < seconds:
        mem.recall(queries[n % len(queries)], k=K)
        n += 1
    out.put(("reader", n / elapsed))
    mem.close()


def writer(path: str, seconds: float, cpus, start, out) -> None:
    pin(cpus)
    mem = open_memory(path, True)
    batch = rows(100, 12345)
    mem.remember_many([f"warm {i}" for i in range(100)], vectors=batch)
    start.wait()
    n, t0, b = 0, time.perf_counter(), 0
    while (elapsed := time.perf_counter() - t0) < seconds:
        b += 1
        mem.remember_many([f"w {b} {i}" for i in range(100)], vectors=batch)
        n += 100
    out.put(("writer", n / elapsed))
    mem.close()


def remember_one(path: str, todo, done) -> None:
    mem = open_memory(path, True)
    v = rows(1, 4242)[0]
    while (i := todo.get()) is not None:
        mem.remember(f"one more {i}", vector=v)
        done.put(i)
    mem.close()


def run_roles(path: str, roles: list[tuple], seconds: float) -> list[tuple[str, float]]:
    ctx = mp.get_context("spawn")
    start, out = ctx.Event(), ctx.Queue()
    procs = []
    for role, shared, cpus in roles:
        if role == "reader":
            p = ctx.Process(target=reader, args=(path, shared, seconds, cpus, start, out))
        else:
            p = ctx.Process(target=writer, args=(path, seconds, cpus, start, out))
        p.start()
        procs.append(p)
    time.sleep(3.0)  # every process opened and warmed up (the start is the event)
    start.set()
    results = [out.get(timeout=600) for _ in procs]
    for p in procs:
        p.join()
    return results


# --- measurements ---------------------------------------------------------------------------

def recall_shared_vs_exclusive(path: str, seconds: float, cpu: int, repeats: int) -> dict:
    got: dict[str, list[float]] = {"exclusive": [], "shared": []}
    for _ in range(repeats):  # alternated, so that drift hits both
        for mode in ("exclusive", "shared"):
            (_, qps), = run_roles(path, [("reader", mode == "shared", [cpu])], seconds)
            got[mode].append(qps)
    ex, sh = statistics.median(got["exclusive"]), statistics.median(got["shared"])
    return {"exclusive_qps": ex, "shared_qps": sh, "ratio": sh / ex, "runs": got}


def writer_and_readers(path: str, seconds: float, cpus: list[int], spread: bool,
                       reset) -> dict:
    """spread: one CPU each (4 needed); else all on cpus together. reset()
    puts the store back as built before each run."""
    def where(i):
        return [cpus[i]] if spread else cpus
    reset()
    readers_alone = run_roles(path, [("reader", True, where(i + 1)) for i in range(3)], seconds)
    reset()
    writer_alone = run_roles(path, [("writer", True, where(0))], seconds)
    reset()
    together = run_roles(path, [("writer", True, where(0))] +
                         [("reader", True, where(i + 1)) for i in range(3)], seconds)
    alone_r = [r for _, r in readers_alone]
    with_r = [r for role, r in together if role == "reader"]
    w_alone = writer_alone[0][1]
    w_with = next(r for role, r in together if role == "writer")
    return {"cpus": cpus if not spread else cpus[:4], "spread": spread,
            "reader_qps_alone": alone_r, "reader_qps_with_writer": with_r,
            "reader_ratio": statistics.mean(with_r) / statistics.mean(alone_r),
            "reader_ratio_min": min(with_r) / statistics.mean(alone_r),
            "writer_rows_alone": w_alone, "writer_rows_with_readers": w_with,
            "writer_ratio": w_with / w_alone}


def catch_up_cost(path: str, rounds: int) -> dict:
    ctx = mp.get_context("spawn")
    todo, done = ctx.Queue(), ctx.Queue()
    peer = ctx.Process(target=remember_one, args=(path, todo, done))
    peer.start()
    mem = open_memory(path, True)
    size = len(mem)
    after_one, nothing = [], []
    for i in range(rounds):
        todo.put(i)
        done.get(timeout=60)  # acknowledged by the other process
        t0 = time.perf_counter()
        mem._catch_up()
        after_one.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        mem._catch_up()
        nothing.append(time.perf_counter() - t0)
    todo.put(None)
    peer.join()
    assert len(mem) == size + rounds
    t0 = time.perf_counter()
    for _ in range(10_000):
        len(mem)
    per_len = (time.perf_counter() - t0) / 10_000
    mem.close()

    def q(xs, p):
        return float(np.percentile(np.array(xs) * 1e6, p))
    return {"memories": size, "rounds": rounds,
            "after_one_remember_us": {"p50": q(after_one, 50), "p99": q(after_one, 99),
                                      "max": max(after_one) * 1e6},
            "nothing_new_us": {"p50": q(nothing, 50), "p99": q(nothing, 99)},
            "len_call_us": per_len * 1e6}


def report(res: dict) -> str:
    m, r, c = res["machine"], res["recall"], res["catch_up"]
    lines = [f"# Memory on a file shared by several processes",
             "",
             f"Generated by `python -m bench.shared.memory` ({res['size']:,} memories, "
             f"{DIM}-dim random unit vectors, k = {K}, {res['seconds']} s a run).",
             f"Machine: {m['cpu']}, {m['cores']} cores ({m['usable_cores']} usable), "
             f"{m['memory_gib']:.0f} GiB, Linux {m['kernel']}, Python {m['versions']['python']}; "
             f"build {res['revision']}. Files in {res['dir']}.",
             "",
             "## Recall, one process, no writer",
             "",
             f"Pinned to CPU {res['recall_cpu']}; median of {len(r['runs']['shared'])} "
             f"alternating runs each.",
             "",
             "| open | queries/s |", "|---|---:|",
             f"| exclusive (`shared=False`) | {r['exclusive_qps']:,.0f} |",
             f"| shared | {r['shared_qps']:,.0f} |",
             f"| shared / exclusive | **{r['ratio']:.3f}** (target >= 0.9) |",
             "",
             "## One writer (remember_many of 100) and three readers",
             "",
             "| CPUs | reader q/s alone | reader q/s with the writer | readers' ratio (mean, worst) "
             "| writer rows/s alone | with the readers | writer's ratio |",
             "|---|---|---|---|---:|---:|---:|"]
    for w in res["writer_readers"]:
        cpus = (f"{len(w['cpus'])} CPUs {w['cpus']}, one each" if w["spread"]
                else f"{len(w['cpus'])} CPUs {w['cpus']}, shared by all")
        lines.append(
            f"| {cpus} | {', '.join(f'{x:,.0f}' for x in w['reader_qps_alone'])} | "
            f"{', '.join(f'{x:,.0f}' for x in w['reader_qps_with_writer'])} | "
            f"**{w['reader_ratio']:.2f}**, {w['reader_ratio_min']:.2f} | "
            f"{w['writer_rows_alone']:,.0f} | {w['writer_rows_with_readers']:,.0f} | "
            f"**{w['writer_ratio']:.2f}** |")
    lines += ["",
              "Targets: 0.7x each. On two CPUs the processes share the CPUs: three readers "
              "alone get 2/3 of a CPU each, with the writer four processes get 1/2 each, so "
              "the CPU-share bound is (1/2) / (2/3) = 0.75 for the readers and 1/2 for the "
              "writer (alone it has a whole CPU). With one CPU each the processes compete "
              "only for the file's lock, memory and disk.",
              "",
              f"## Catching up ({c['memories']:,} memories, {c['rounds']} rounds)",
              "",
              "Another process remembers one memory and says so through a pipe; then this "
              "process's catch-up (the start of its next call) is timed.",
              "",
              "| | p50 | p99 | max |", "|---|---:|---:|---:|",
              f"| after another process's remember | {c['after_one_remember_us']['p50']:.1f} µs | "
              f"{c['after_one_remember_us']['p99']:.1f} µs | "
              f"{c['after_one_remember_us']['max']:.1f} µs |",
              f"| nothing new | {c['nothing_new_us']['p50']:.2f} µs | "
              f"{c['nothing_new_us']['p99']:.2f} µs | |",
              "",
              f"A whole `len(mem)` call with nothing new: {c['len_call_us']:.2f} µs. "
              "Target: < 1 ms after a remember."]
    return "\n".join(lines) + "\n"


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--size", type=int, default=100_000)
    p.add_argument("--seconds", type=float, default=4.0)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--catch-up-rounds", type=int, default=300)
    p.add_argument("--dir", default=None, help="scratch directory (default: a temporary one)")
    p.add_argument("--two-cpus", default="13,14")
    p.add_argument("--four-cpus", default="9,10,11,12")
    p.add_argument("--out", default=str(ROOT / "bench" / "results" / "shared"))
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="shared-bench-", dir=args.dir)
    try:
        path = os.path.join(work, "bench.qdb")
        build(path, args.size)
        two = [int(x) for x in args.two_cpus.split(",")]
        four = [int(x) for x in args.four_cpus.split(",")]
        res = {"size": args.size, "seconds": args.seconds, "dir": args.dir or tempfile.gettempdir(),
               "machine": machine_description(), "revision": source_revision(),
               "recall_cpu": four[0]}
        res["recall"] = recall_shared_vs_exclusive(path, args.seconds, four[0], args.repeats)
        print(json.dumps(res["recall"]), flush=True)
        snapshot = os.path.join(work, "snapshot.qdb")
        shutil.copy(path, snapshot)
        res["writer_readers"] = []
        def reset():
            shutil.copy(snapshot, path)  # every run starts from the same store
        for cpus, spread in ((two, False), (four, True)):
            res["writer_readers"].append(writer_and_readers(path, args.seconds, cpus, spread,
                                                            reset))
            print(json.dumps(res["writer_readers"][-1]), flush=True)
        shutil.copy(snapshot, path)
        res["catch_up"] = catch_up_cost(path, args.catch_up_rounds)
        print(json.dumps(res["catch_up"]), flush=True)
        Path(args.out + ".json").write_text(json.dumps(res, indent=1))
        Path(args.out + ".md").write_text(report(res))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
