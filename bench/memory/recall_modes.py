"""Recall through quarnel.Memory by mode: quality on the look-alike
identifier set, latency of hybrid against vector recall, the opening of a
store in a fresh process with its first hybrid recall, and the score
distributions that the README's min_score advice rests on.

    .venv/bin/python -m bench.memory.recall_modes --out bench/results/recall_modes.md
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from bench.memory.retrieval_quality import machine, metrics
from bench.memory.retrieval_set import KINDS, build, speed_texts
from quarnel import Memory
from quarnel.embed import default_embedder

MODES = ("vector", "keyword", "hybrid")


def quality(folder: Path, embed) -> str:
    data = build()
    lines = ["| mode | " + " | ".join(f"{k} top-1 | {k} top-5 | {k} MRR" for k in KINDS) + " |",
             "|---" * (1 + 3 * len(KINDS)) + "|"]
    with Memory(folder / "quality.qdb", embed=embed) as mem:
        keys = mem.remember_many(data.memories, keys=[str(i) for i in range(len(data.memories))])
        for mode in MODES:
            ranked = mem.recall_many([q.text for q in data.questions], k=100, mode=mode)
            cells = []
            for kind in KINDS:
                picked = [i for i, q in enumerate(data.questions) if q.kind == kind]
                m = metrics([[int(h.key) for h in ranked[i]] for i in picked],
                            [data.questions[i].answer for i in picked])
                cells += [f"{x:.3f}" for x in m]
            lines.append(f"| {mode} | " + " | ".join(cells) + " |")
        # Scores of the answer against the best of the others (vector mode).
        best_right, best_wrong = [], []
        for q, hits in zip(data.questions, mem.recall_many([q.text for q in data.questions],
                                                           k=20, mode="vector")):
            right = [h.score for h in hits if int(h.key) == q.answer]
            wrong = [h.score for h in hits if int(h.key) != q.answer]
            if right:
                best_right.append(right[0])
            best_wrong.append(wrong[0])
        unrelated = ["What is the capital of Peru?", "recipe for banana bread",
                     "how tall is Mount Everest", "best football team in 1998",
                     "translate hello into Japanese", "symptoms of the flu",
                     "who painted the Mona Lisa", "the rules of chess castling"]
        off = [h[0].score for h in mem.recall_many(unrelated, k=1, mode="vector")]
    pct = lambda a, p: float(np.percentile(a, p))
    dist = (f"\nVector scores (cosine) with the default embedder: the answer, when in the top 20: "
            f"median {pct(best_right, 50):.3f}, 10th percentile {pct(best_right, 10):.3f}; "
            f"the best wrong memory: median {pct(best_wrong, 50):.3f}; the best hit of {len(off)} "
            f"questions about nothing stored: median {pct(off, 50):.3f}, max {max(off):.3f}.\n")
    return "\n".join(lines) + "\n" + dist


def latency(folder: Path, n: int, embed) -> tuple[str, Path]:
    texts = speed_texts(n)
    queries = [q.text for q in build().questions][:300]
    path = folder / f"lat{n}.qdb"
    vectors = embed(texts)
    qv = embed(queries)
    with Memory(path, embed=embed, size_bytes=1 << 28) as mem:
        for i in range(0, n, 10_000):
            mem.remember_many(texts[i:i + 10_000], vectors=vectors[i:i + 10_000])
        mem.recall(queries[0], mode="hybrid")  # the keyword index built
        out = {}
        for mode in ("vector", "hybrid", "keyword"):
            lat = []
            for text, v in zip(queries, qv):
                t0 = time.perf_counter()
                if mode == "vector":
                    mem.recall(v, k=10)
                else:  # the text's vector given: the embedder's time left out
                    mem._recall_locked(v if mode == "hybrid" else None, 10, {}, None, text=text,
                                       mode=mode)
                lat.append(time.perf_counter() - t0)
            out[mode] = np.array(lat) * 1e3
        per = mem.stats()["used_bytes"] / n
        kw = mem._catalog.keyword_index().nbytes / n
    row = (f"| {n:,} | {np.median(out['vector']):.2f} | {np.median(out['hybrid']):.2f} | "
           f"{np.median(out['keyword']):.2f} | {np.median(out['hybrid']) / np.median(out['vector']):.1f}x | "
           f"{per:.0f} | {kw:.0f} |")
    return row, path


OPEN_CHILD = """
import sys, time, numpy as np
from quarnel import Memory
from quarnel.embed import default_embedder
embed = default_embedder(); qv = embed(["What is PRJ-4821 about?"])
t0 = time.perf_counter()
mem = Memory(sys.argv[1], embed=lambda texts: qv)
t1 = time.perf_counter()
mem.recall(qv[0], k=10)
t2 = time.perf_counter()
mem.recall("What is PRJ-4821 about?", k=10)
t3 = time.perf_counter()
print(f"{(t1 - t0) * 1e3:.0f} {(t2 - t0) * 1e3:.0f} {(t3 - t0) * 1e3:.0f}")
"""


def opening(path: Path) -> str:
    runs = [subprocess.run([sys.executable, "-c", OPEN_CHILD, str(path)], capture_output=True,
                           text=True, check=True).stdout.split() for _ in range(3)]
    best = [min(int(r[i]) for r in runs) for i in range(3)]
    return (f"Opening {path.name} in a fresh process (best of 3): open {best[0]} ms, with a first "
            f"vector recall {best[1]} ms, with a first hybrid recall (keyword index built) "
            f"{best[2]} ms.\n")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", type=Path)
    ap.add_argument("--sizes", type=int, nargs="+", default=[20_000, 100_000])
    args = ap.parse_args()
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    embed = default_embedder()
    report = [f"# Recall by mode through Memory\n\nMachine: {machine()}; commit {commit}.\n",
              "## Quality on the look-alike identifier set (recall_many, k = 100)\n"]
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        report.append(quality(folder, embed))
        report.append("\n## Latency (median of 300 questions, k = 10, one thread, query vectors "
                      "given)\n\n| memories | vector ms | hybrid ms | keyword ms | hybrid / vector "
                      "| file bytes per memory | keyword index bytes per memory |\n"
                      "|---|---|---|---|---|---|---|")
        last = None
        for n in args.sizes:
            row, last = latency(folder, n, embed)
            report.append(row)
        report.append("\n## Opening\n")
        report.append(opening(last))
    text = "\n".join(report)
    print(text)
    if args.out:
        args.out.write_text(text)


if __name__ == "__main__":
    main()
