"""Retrieval quality of vector, keyword and hybrid recall on the look-alike
identifier set (retrieval_set.py), and the keyword index's speed at 100,000
texts beside bm25s.

Quality: memories and questions are embedded with the offline wordllama
embedder (quarnel.embed); vector recall is the exact cosine ranking (numpy),
keyword recall the BM25 index (quarnel.memory._keywords), hybrid the fusion
of each side's top 100 by reciprocal rank (k_rrf = 60) and by a weighted
sum of min-max normalised scores at a few vector shares. Reported per
question kind: top-1, top-5 and MRR (the reciprocal rank of the answer
within the top 100, 0 past it).

Speed (``--speed``): tokenising and building the index from 100,000 short
texts (best of 3), query latency over it for the set's questions (median and
95th percentile), bytes per text; the same for bm25s when it is installed
(``pip install bm25s``; not a dependency of the package).

    .venv/bin/python -m bench.memory.retrieval_quality --speed --out bench/results/retrieval_quality.md
"""

from __future__ import annotations

import argparse
import platform
import subprocess
import time
from pathlib import Path

import numpy as np

from bench.memory.retrieval_set import KINDS, build, speed_texts
from quarnel.memory._keywords import KeywordIndex, fuse

DEPTH = 100
WEIGHTS = (0.3, 0.4, 0.5, 0.6, 0.7)


def machine() -> str:
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        model = next(line.split(":", 1)[1].strip() for line in out.splitlines()
                     if line.startswith("Model name"))
    except (OSError, subprocess.CalledProcessError, StopIteration):
        model = platform.processor() or "unknown"
    import os
    return f"{model}, {os.cpu_count()} cores, Python {platform.python_version()}, numpy {np.__version__}"


def metrics(rankings: list[list[int]], answers: list[int]) -> tuple[float, float, float]:
    top1 = top5 = rr = 0.0
    for ranking, answer in zip(rankings, answers):
        if answer in ranking:
            r = ranking.index(answer) + 1
            top1 += r == 1
            top5 += r <= 5
            rr += 1.0 / r
    n = max(len(answers), 1)
    return top1 / n, top5 / n, rr / n


def quality() -> tuple[str, dict]:
    from quarnel.embed import default_embedder
    data = build()
    embed = default_embedder()
    t0 = time.perf_counter()
    mv = embed(data.memories)
    qv = embed([q.text for q in data.questions])
    embed_s = time.perf_counter() - t0
    sims = qv @ mv.T
    vector = []
    for row in sims:
        top = np.argsort(-row, kind="stable")[:DEPTH]
        vector.append([(int(i), float(row[i])) for i in top])
    index = KeywordIndex()
    index.build(enumerate(data.memories))
    keyword = [index.search(q.text, DEPTH) for q in data.questions]
    methods = {"vector": vector, "keyword": keyword,
               "hybrid rrf (k=60)": [fuse(v, w, DEPTH) for v, w in zip(vector, keyword)]}
    for weight in WEIGHTS:
        methods[f"hybrid weighted (vector {weight})"] = [
            fuse(v, w, DEPTH, "weighted", weight=weight) for v, w in zip(vector, keyword)]
    results: dict = {}
    lines = ["| method | " + " | ".join(f"{k} top-1 | {k} top-5 | {k} MRR" for k in KINDS) + " |",
             "|---" * (1 + 3 * len(KINDS)) + "|"]
    for name, rankings in methods.items():
        cells = []
        for kind in KINDS:
            picked = [i for i, q in enumerate(data.questions) if q.kind == kind]
            m = metrics([[d for d, _ in rankings[i]] for i in picked],
                        [data.questions[i].answer for i in picked])
            results[(name, kind)] = m
            cells += [f"{x:.3f}" for x in m]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    counts = {k: sum(q.kind == k for q in data.questions) for k in KINDS}
    head = (f"{len(data.memories)} memories, {len(data.questions)} questions "
            f"({', '.join(f'{v} {k}' for k, v in counts.items())}); embedding all took {embed_s:.2f} s.\n")
    return head + "\n" + "\n".join(lines) + "\n", results


def speed(n: int) -> str:
    texts = speed_texts(n)
    queries = [q.text for q in build().questions]
    lines = []
    builds = []
    index = None
    for _ in range(3):
        t0 = time.perf_counter()
        index = KeywordIndex()
        index.build(enumerate(texts))
        builds.append(time.perf_counter() - t0)
    assert index is not None
    lat = []
    for q in queries:
        t0 = time.perf_counter()
        index.search(q, 10)
        lat.append(time.perf_counter() - t0)
    lat_ms = np.array(lat) * 1e3
    t0 = time.perf_counter()
    for i in range(1000):
        index.remove(i)
        index.add(i, texts[i])
    upd_us = (time.perf_counter() - t0) / 1000 * 1e6
    lines.append(f"| own index | {min(builds) * 1e3:.0f} ms | {np.median(lat_ms):.2f} ms | "
                 f"{np.percentile(lat_ms, 95):.2f} ms | {index.nbytes / len(index):.0f} | {upd_us:.0f} µs |")
    try:
        import bm25s
    except ImportError:
        lines.append("| bm25s | not installed | | | | |")
    else:
        builds = []
        for _ in range(3):
            t0 = time.perf_counter()
            tokens = bm25s.tokenize(texts, stopwords=None, show_progress=False)
            retriever = bm25s.BM25(k1=1.2, b=0.75)
            retriever.index(tokens, show_progress=False)
            builds.append(time.perf_counter() - t0)
        lat = []
        for q in queries:
            t0 = time.perf_counter()
            qt = bm25s.tokenize([q], stopwords=None, show_progress=False)
            retriever.retrieve(qt, k=10, show_progress=False, n_threads=1)
            lat.append(time.perf_counter() - t0)
        lat_ms = np.array(lat) * 1e3
        lines.append(f"| bm25s {bm25s.__version__} (its tokenizer, no stop words) | {min(builds) * 1e3:.0f} ms | "
                     f"{np.median(lat_ms):.2f} ms | {np.percentile(lat_ms, 95):.2f} ms | | full rebuild |")
    head = (f"{n:,} short texts ({sum(map(len, texts)) / n:.0f} characters each on average); "
            f"queries: the set's {len(queries)} questions, k = 10, one thread.\n\n"
            "| index | tokenise + build (best of 3) | query median | query p95 | bytes per text | update (remove + add) |\n"
            "|---|---|---|---|---|---|\n")
    return head + "\n".join(lines) + "\n"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--speed", action="store_true", help="also time the index at --n texts")
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--out", type=Path)
    args = ap.parse_args()
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                            cwd=Path(__file__).parent).stdout.strip()
    report = [f"# Retrieval quality: vector, keyword, hybrid\n\nMachine: {machine()}; commit {commit}.\n",
              "## Quality on the look-alike identifier set\n"]
    table, _ = quality()
    report.append(table)
    if args.speed:
        report.append("\n## Keyword index speed\n")
        report.append(speed(args.n))
    text = "\n".join(report)
    print(text)
    if args.out:
        args.out.write_text(text)


if __name__ == "__main__":
    main()
