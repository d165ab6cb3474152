#!/usr/bin/env python3
"""The memory layer (quarnel.Memory) against chromadb, side by side.

Both stores get the same real sentences with their 256-dim embeddings (passed
as vectors: nothing is embedded while timing), the same metadata and k = 10,
in one process, one store after the other. For each size:

  * remember_many / add in batches of --batch rows: memories per second;
  * recall of --queries held-out queries, one call each: p50 and p99 latency,
    recall@10 against an exact search (quarnel also at another search
    breadth, --wide-ef);
  * filtered recall where one metadata field matches 50%, 10%, 1% and 0.1%
    of the memories: latency and recall@10 against an exact search of the
    matching memories;
  * opening the saved store in a fresh process and answering one query;
  * bytes on disk per memory.

Writes bench/results/memory.json, memory.md and memory.png (or --out).
Run through bench/run_memory.sh, which installs chromadb.

    bench/run_memory.sh                  # 20,000 and 100,000 memories
    bench/run_memory.sh --quick          # 20,000 memories, 200 queries
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from tqdm import tqdm

import bench.memory.data as data
from bench.common.machine import machine_description
from bench.common.paths import RESULTS, WORK
from bench.common.proc import BusyCores
from bench.memory.report import write_report
from bench.memory.stores import STORES, open_in_child
from quarnel.memory._search import DEFAULT_EF, FILTERED_EF

K = 10
WARMUP = 20


def percentiles(seconds: list[float]) -> dict:
    ms = np.array(seconds) * 1e3
    return {"p50_ms": float(np.percentile(ms, 50)), "p99_ms": float(np.percentile(ms, 99)),
            "mean_ms": float(ms.mean())}


def recall_at_k(found: list[list[str]], truth: np.ndarray) -> float:
    hits = sum(len({int(x) for x in f} & set(t.tolist())) for f, t in zip(found, truth))
    return hits / max(sum(len(t) for t in truth), 1)


def timed_queries(store, queries: np.ndarray, where: dict | None, **extra) -> tuple[list, list]:
    for q in queries[:WARMUP]:
        store.query(q, K, where, **extra)
    found, took = [], []
    for q in queries:
        t0 = time.perf_counter()
        found.append(store.query(q, K, where, **extra))
        took.append(time.perf_counter() - t0)
    return found, took


def run_store(name: str, n: int, corpus: data.Corpus, metas: list[dict], args, work: Path) -> dict:
    folder = Path(tempfile.mkdtemp(prefix=f"{name}-", dir=work))
    busy = BusyCores()
    t_all = time.perf_counter()
    try:
        store = STORES[name](folder)
        vectors, texts = corpus.vectors[:n], corpus.texts[:n]
        keys = [str(i) for i in range(n)]
        t0 = time.perf_counter()
        for s in tqdm(range(0, n, args.batch), desc=f"{name} {n:,}: add", unit="batch",
                      leave=False):
            store.add(keys[s:s + args.batch], texts[s:s + args.batch],
                      vectors[s:s + args.batch], metas[s:s + args.batch])
        add_s = time.perf_counter() - t0
        queries = corpus.queries[:args.queries]
        out = {"n": n, "add_seconds": add_s, "adds_per_s": n / add_s}
        found, took = timed_queries(store, queries, None)
        truth = data.exact_top(vectors, queries, K)
        out["recall"] = {**percentiles(took), "recall_at_10": recall_at_k(found, truth)}
        if name == "quarnel" and args.wide_ef:
            found, took = timed_queries(store, queries, None, ef=args.wide_ef)
            out["recall_wide"] = {**percentiles(took), "recall_at_10": recall_at_k(found, truth),
                                  "ef": args.wide_ef}
        out["filtered"] = {}
        for field in tqdm(data.SHARES, desc=f"{name} {n:,}: filtered", leave=False):
            rows = np.array([i for i, m in enumerate(metas) if field in m])
            found, took = timed_queries(store, queries, {field: "y"})
            truth = data.exact_top(vectors, queries, K, rows)
            out["filtered"][field] = {**percentiles(took), "matches": len(rows),
                                      "recall_at_10": recall_at_k(found, truth)}
        out.update(store.sizes(n))
        store.close()
        out["open_ms"] = 1e3 * open_in_child(store, queries[0], n, work)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    out["seconds"] = time.perf_counter() - t_all
    out["other_cores_busy"] = busy.others(out["seconds"])
    return out


def versions() -> dict:
    import importlib.metadata as md
    v = {"python": sys.version.split()[0]}
    for dist in ("numpy", "quarnel_core", "chromadb", "wordllama"):
        try:
            v[dist] = md.version(dist)
        except md.PackageNotFoundError:
            v[dist] = None
    return v


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="python -m bench.memory", description=__doc__.split("\n")[0])
    p.add_argument("--sizes", default="20000,100000", help="store sizes, comma-separated")
    p.add_argument("--queries", type=int, default=500)
    p.add_argument("--batch", type=int, default=5000, help="rows per remember_many / add")
    p.add_argument("--libs", default="quarnel,chromadb")
    p.add_argument("--wide-ef", type=int, default=64,
                   help="also time quarnel's plain recall at this search breadth (0: no)")
    p.add_argument("--quick", action="store_true", help="20,000 memories, 200 queries")
    p.add_argument("--workdir", default=str(WORK))
    p.add_argument("--out", default=str(RESULTS))
    args = p.parse_args(argv)
    if args.quick:
        args.sizes, args.queries = "20000", 200
    sizes = [int(s) for s in args.sizes.split(",")]
    libs = [x for x in args.libs.split(",") if x]
    work = Path(args.workdir)
    work.mkdir(parents=True, exist_ok=True)

    corpus = data.load(max(sizes), args.queries, work, progress=tqdm)
    if len(corpus.vectors) < max(sizes):
        print(f"only {len(corpus.vectors):,} distinct sentences found: sizes capped", file=sys.stderr)
        sizes = sorted({min(s, len(corpus.vectors)) for s in sizes})
    metas = data.metadata(max(sizes))
    started = time.strftime("%Y-%m-%d %H:%M")
    t0 = time.perf_counter()
    runs = []
    for n in sizes:
        for name in libs:
            print(f"== {name}, {n:,} memories", flush=True)
            result = run_store(name, n, corpus, metas[:n], args, work)
            print(f"   {result['adds_per_s']:,.0f} adds/s, recall p50 "
                  f"{result['recall']['p50_ms']:.3f} ms, filtered 1% p50 "
                  f"{result['filtered']['s1']['p50_ms']:.3f} ms, open {result['open_ms']:.0f} ms, "
                  f"other processes kept {result['other_cores_busy']:.2f} cores busy", flush=True)
            runs.append({"store": name, **result})
    report = {"started": started, "minutes": (time.perf_counter() - t0) / 60,
              "machine": machine_description(), "versions": versions(),
              "source": os.environ.get("QUARNEL_BENCH_SOURCE"), "k": K, "queries": args.queries,
              "batch": args.batch, "data": corpus.info, "runs": runs,
              "defaults": {"ef": DEFAULT_EF, "filtered_ef": FILTERED_EF}}
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "memory.json").write_text(json.dumps(report, indent=1))
    write_report(report, out)
    print(f"wrote {out / 'memory.md'}, memory.json, memory.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
