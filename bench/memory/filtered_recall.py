#!/usr/bin/env python3
"""Filtered and plain recall of quarnel.Memory: what each search costs and finds.

Data: the memory benchmark's real sentences (bench/memory/data.py: installed
docstrings embedded by quarnel's offline wordllama embedder, 256 dims), with
one metadata field set on a random 50%, 25%, 10%, 1% and 0.1% of the
memories each (one fixed permutation). k = 10; recall@10 against the exact
answer (brute force over the matching memories). Latencies are per call,
one query per call, p50 and mean over the held-out queries.

For each size it measures:

  * plain recall through Memory.recall at several breadths (ef), beside
    chromadb's query at its defaults on the same vectors (--no-chroma: not);
  * each filtered search the layer can pick, on the engine directly with the
    matching offsets at hand: the exact scan (search_exact) and the walk
    through every node that returns only matches (search_knn_allowed), at
    several breadths (and, on an engine that has it, the walk of the matches
    alone, search_knn_subset: bench/results/filtered_options.md);
  * filtered recall through Memory.recall(where=...) as the layer picks,
    against plain recall at its default.

Writes bench/results/filtered_recall.md and .json (or --out).

    bench/.venv-memory/bin/python -m bench.memory.filtered_recall
    bench/.venv-memory/bin/python -m bench.memory.filtered_recall --sizes 20000 --queries 200
"""

from __future__ import annotations

import argparse
import json
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import bench.memory.data as data
from bench.common.machine import machine_description, source_revision
from bench.common.paths import RESULTS, WORK

K = 10
WARMUP = 20
SHARES = {"f50": 2, "f25": 4, "f10": 10, "f1": 100, "f01": 1000}  # field -> one in every ...
SHARE_NAMES = {"f50": "50%", "f25": "25%", "f10": "10%", "f1": "1%", "f01": "0.1%"}
PLAIN_EFS = (64, 128, 256, 384, 448, 512, 768)
FILTER_EFS = (64, 100, 160, 256)


def metadata(n: int) -> list[dict]:
    rank = np.random.default_rng(data.SEED + 1).permutation(n)
    return [{name: "y" for name, every in SHARES.items() if rank[i] % every == 0}
            for i in range(n)]


def timed(fn, queries) -> tuple[list, dict]:
    for q in queries[:WARMUP]:
        fn(q)
    found, took = [], []
    for q in queries:
        t0 = time.perf_counter()
        found.append(fn(q))
        took.append(time.perf_counter() - t0)
    ms = np.array(took) * 1e3
    return found, {"p50_ms": float(np.percentile(ms, 50)), "mean_ms": float(ms.mean())}


def recall_at_k(found: list[list[int]], truth: np.ndarray) -> float:
    hits = sum(len(set(map(int, f)) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / max(sum(len(t) for t in truth), 1)


def chroma_plain(folder: Path, vectors, queries, truth) -> dict:
    import chromadb
    from chromadb.config import Settings
    client = chromadb.PersistentClient(path=str(folder / "chroma"),
                                       settings=Settings(anonymized_telemetry=False))
    col = client.create_collection("memories", embedding_function=None,
                                   configuration={"hnsw": {"space": "cosine"}})
    for s in range(0, len(vectors), 5000):
        col.add(ids=[str(i) for i in range(s, min(s + 5000, len(vectors)))],
                embeddings=vectors[s:s + 5000])
    found, t = timed(lambda q: col.query(query_embeddings=[q], n_results=K)["ids"][0], queries)
    from chromadb.api.client import SharedSystemClient
    del col, client
    SharedSystemClient.clear_system_cache()
    return {**t, "recall_at_10": recall_at_k(found, truth)}


def run_size(n: int, corpus: data.Corpus, queries: np.ndarray, args, work: Path) -> dict:
    from quarnel import Memory
    from quarnel.memory import _search
    folder = Path(tempfile.mkdtemp(prefix="filtered-", dir=work))
    out: dict = {"n": n}
    try:
        vectors = corpus.vectors[:n]
        metas = metadata(n)
        mem = Memory(folder / "m.qdb", dim=256, embed=_no_text)
        for s in range(0, n, 5000):
            mem.remember_many(corpus.texts[s:s + 5000], keys=[str(i) for i in range(s, min(s + 5000, n))],
                              vectors=vectors[s:s + 5000], metadatas=metas[s:s + 5000])
        engine = mem._store._reads if hasattr(mem, "_store") else mem._reads
        catalog = mem._store._catalog if hasattr(mem, "_store") else mem._catalog
        row_of = {off: int(key) for key, off in catalog.key_to_off.items()}
        truth = data.exact_top(vectors, queries, K)

        def rows(offsets) -> list[int]:
            return [row_of[int(o)] for o in offsets]

        for q in queries:  # one untimed pass: the first timed series is not the one warming up
            mem.recall(q, k=K)
        plain = {}
        for ef in (None, *PLAIN_EFS):
            found, t = timed(lambda q: [int(h.key) for h in mem.recall(q, k=K, ef=ef)], queries)
            plain["default" if ef is None else str(ef)] = {**t, "recall_at_10":
                                                          recall_at_k(found, truth)}
        out["plain"] = plain
        out["default_ef"] = _search.default_ef(K)
        if args.chroma:
            out["chroma"] = chroma_plain(folder, vectors, queries, truth)

        out["filtered"] = {}
        for field in SHARES:
            match_rows = np.array([i for i, m in enumerate(metas) if field in m])
            ftruth = data.exact_top(vectors, queries, K, match_rows)
            allowed = catalog.postings.lookup({field: "y"})
            res = {"matches": len(match_rows)}
            found, t = timed(lambda q: rows(engine.search_exact(q, allowed, K)[0]), queries)
            res["exact"] = {**t, "recall_at_10": recall_at_k(found, ftruth)}
            for ef in FILTER_EFS:
                if len(match_rows) >= 2000:
                    found, t = timed(lambda q: rows(engine.search_knn_allowed(q, K, allowed, ef)[0]),
                                     queries)
                    res[f"walk ef {ef}"] = {**t, "recall_at_10": recall_at_k(found, ftruth)}
                if hasattr(engine, "search_knn_subset"):  # tried at a335a9c, then dropped
                    found, t = timed(lambda q: rows(engine.search_knn_subset(q, K, allowed, ef)[0]),
                                     queries)
                    res[f"subset ef {ef}"] = {**t, "recall_at_10": recall_at_k(found, ftruth)}
            found, t = timed(lambda q: [int(h.key) for h in mem.recall(q, k=K, where={field: "y"})],
                             queries)
            res["recall(where=...)"] = {**t, "recall_at_10": recall_at_k(found, ftruth)}
            out["filtered"][field] = res
            print(f"   {n:,} {SHARE_NAMES[field]}: " + ", ".join(
                f"{name} {r['p50_ms']:.3f} ms {r['recall_at_10']:.3f}"
                for name, r in res.items() if name != "matches"), flush=True)
        mem.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return out


def _no_text(_texts):
    raise AssertionError("the benchmark passes vectors")


def write_markdown(report: dict, path: Path) -> None:
    m = report["machine"]
    v = m["versions"]
    lines = ["# Filtered and plain recall of quarnel.Memory", "",
             f"Machine: {m['cpu']}, {m['cores']} cores, {m['memory_gib']:.1f} GiB, ISA "
             f"{', '.join(m['isa'])}, shared with other work while measured. Versions: "
             + ", ".join(f"{k} {x}" for k, x in v.items())
             + (f"; quarnel_core built from {report['source']}" if report.get("source") else "")
             + ".",
             f"Run: `python -m bench.memory.filtered_recall`, {report['started']}, "
             f"{report['minutes']:.1f} min; {report['queries']} held-out queries, k = {K}.", "",
             f"Data: {report['data']['embedder']}, real sentences from the installed docstrings "
             f"({report['data']['sentences_found']:,} found). Filters: one metadata field equal to "
             "\"y\" on the given share of the memories. recall@10 against the exact answer over "
             "the matching memories (brute force). Engine rows: the search called directly with "
             "the matching offsets at hand; `recall(where=...)`: through Memory, as the layer "
             "picks, the lookup of the matches included.", ""]
    for run in report["runs"]:
        n = run["n"]
        lines += [f"## {n:,} memories", "", "### Plain recall", "",
                  "| search | p50 (ms) | mean (ms) | recall@10 |", "|---|---|---|---|"]
        for name, r in run["plain"].items():
            label = f"Memory.recall, default ef ({run['default_ef']})" if name == "default" \
                else f"Memory.recall(ef={name})"
            lines.append(f"| {label} | {r['p50_ms']:.3f} | {r['mean_ms']:.3f} | "
                         f"{r['recall_at_10']:.3f} |")
        if "chroma" in run:
            c = run["chroma"]
            lines.append(f"| chromadb query, defaults | {c['p50_ms']:.3f} | {c['mean_ms']:.3f} | "
                         f"{c['recall_at_10']:.3f} |")
            d = run["plain"]["default"]
            lines += ["", f"Default against chromadb: {c['p50_ms'] / d['p50_ms']:.1f}x faster "
                      f"(p50), recall@10 {d['recall_at_10'] - c['recall_at_10']:+.3f}."]
        base = run["plain"]["default"]["p50_ms"]
        narrow = run["plain"]["64"]["p50_ms"]
        lines += ["", "### Filtered recall", "",
                  f"p50 ms (recall@10); the last columns: `recall(where=...)` against plain recall "
                  f"at the default ({base:.3f} ms) and at ef 64 ({narrow:.3f} ms).", ""]
        allnames = []
        for res in run["filtered"].values():
            allnames += [x for x in res if x != "matches" and x not in allnames]
        lines += ["| share (matches) | " + " | ".join(allnames) +
                  " | against the default | against ef 64 |",
                  "|---|" + "---|" * (len(allnames) + 2)]
        for field, res in run["filtered"].items():
            cells = [f"{res[x]['p50_ms']:.3f} ({res[x]['recall_at_10']:.3f})" if x in res else "-"
                     for x in allnames]
            took = res["recall(where=...)"]["p50_ms"]
            lines.append(f"| {SHARE_NAMES[field]} ({res['matches']:,}) | " + " | ".join(cells) +
                         f" | {took / base:.2f}x | {took / narrow:.2f}x |")
        lines.append("")
    path.write_text("\n".join(lines) + "\n")


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="python -m bench.memory.filtered_recall",
                                description=__doc__.split("\n")[0])
    p.add_argument("--sizes", default="20000,100000")
    p.add_argument("--queries", type=int, default=500)
    p.add_argument("--no-chroma", dest="chroma", action="store_false")
    p.add_argument("--out", default=str(RESULTS))
    p.add_argument("--name", default="filtered_recall", help="the results' file name")
    args = p.parse_args(argv)
    sizes = [int(s) for s in args.sizes.split(",")]
    work = WORK
    work.mkdir(parents=True, exist_ok=True)
    corpus = data.load(100_000, 500, work)
    queries = corpus.queries[:args.queries]
    started, t0 = time.strftime("%Y-%m-%d %H:%M"), time.perf_counter()
    runs = []
    for n in sizes:
        print(f"== {n:,} memories", flush=True)
        runs.append(run_size(min(n, len(corpus.vectors)), corpus, queries, args, work))
    report = {"started": started, "minutes": (time.perf_counter() - t0) / 60,
              "machine": machine_description(("quarnel_core", "chromadb")),
              "source": source_revision(), "queries": len(queries), "data": corpus.info,
              "runs": runs}
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / f"{args.name}.json").write_text(json.dumps(report, indent=1))
    write_markdown(report, out / f"{args.name}.md")
    print(f"wrote {out / (args.name + '.md')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
