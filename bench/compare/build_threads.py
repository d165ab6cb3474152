"""The build on several threads, side by side: quarnel_core's insert_batch
(num_threads) against hnswlib's add_items (num_threads) and FAISS HNSWFlat
(OpenMP threads), at equal level-0 width and ef_construction 100.

    bench/run_build_threads.sh --n 40000                      # the whole table
    bench/.venv/bin/python -m bench.compare.build_threads --n 40000 --threads 1,2 --curve ""

For each data set and width, every library builds the whole set in one call
at each thread count of --threads, the libraries taking turns at each count,
best of --repeats. The graphs quarnel_core built are then searched on one
thread (search_batch, num_threads=1) over an ef sweep: QPS at recall@10 0.90,
0.95 and 0.98 (interpolated on log QPS between sweep points) against the
one-thread graph's, and the file checker's count of live nodes no level-0
walk reaches. --curve adds the speed-up of each library at more thread
counts (first data set, width 32) for the plot. Writes OUT/build_threads.md,
.json and .png, with the machine and the cores other processes kept busy.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from bench.common.datasets import ground_truth, make_dataset, recall_at_k
from bench.common.machine import machine_description
from bench.common.paths import RESULTS, WORK
from bench.common.proc import BusyCores
from bench.compare.adapters import quarnel_size_bytes, unreachable_and_used
from bench.compare.config import EF_CONSTRUCTION, EF_SWEEP, K, LEVEL_SEED
from bench.compare.report import machine_lines

TARGETS = (0.90, 0.95, 0.98)
QUALITY_EF = 64  # recall at a fixed ef: the graphs compared without a clock
LIBS = ("quarnel", "hnswlib", "faiss")
LABELS = {"quarnel": "quarnel_core insert_batch", "hnswlib": "hnswlib add_items",
          "faiss": "FAISS HNSWFlat add"}


def build_quarnel(ds, width: int, threads: int, path: Path):
    import quarnel_core as q
    if path.exists():
        path.unlink()
    metric = {"l2": q.DistanceMetric.L2, "cosine": q.DistanceMetric.COSINE}[ds.metric]
    db = q.KVEngine(str(path), quarnel_size_bytes(len(ds.data), ds.dim), metric,
                    max_links=width, ef_construction=EF_CONSTRUCTION, seed=LEVEL_SEED)
    ids = np.arange(len(ds.data), dtype=np.uint64)
    t0 = time.perf_counter()
    offsets = db.insert_batch(ids, ds.data, [], num_threads=threads)
    return time.perf_counter() - t0, db, np.asarray(offsets, dtype=np.uint64)


def build_hnswlib(ds, width: int, threads: int):
    import hnswlib
    index = hnswlib.Index(space={"l2": "l2", "cosine": "ip"}[ds.metric], dim=ds.dim)
    index.init_index(max_elements=len(ds.data), ef_construction=EF_CONSTRUCTION, M=width // 2,
                     random_seed=LEVEL_SEED)
    t0 = time.perf_counter()
    index.add_items(ds.data, np.arange(len(ds.data)), num_threads=threads)
    return time.perf_counter() - t0


def build_faiss(ds, width: int, threads: int):
    import faiss
    faiss.omp_set_num_threads(threads)
    metric = {"l2": faiss.METRIC_L2, "cosine": faiss.METRIC_INNER_PRODUCT}[ds.metric]
    index = faiss.IndexHNSWFlat(ds.dim, width // 2, metric)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    t0 = time.perf_counter()
    index.add(ds.data)
    return time.perf_counter() - t0


def available(lib: str) -> bool:
    try:
        __import__({"quarnel": "quarnel_core", "hnswlib": "hnswlib", "faiss": "faiss"}[lib])
        return True
    except ImportError:
        print(f"!! {lib} is not installed: skipped", file=sys.stderr)
        return False


def sweep(graphs: dict, ds, truth, passes: int) -> dict:
    """recall@10 and one-thread QPS of each graph ({threads: (db, offsets)})
    at each ef of the sweep; the graphs take turns within each pass, so a
    slow spell of the machine falls on all of them."""
    out = {t: [] for t in graphs}
    for ef in EF_SWEEP:
        best = {t: math.inf for t in graphs}
        rows = {}
        for _ in range(passes):
            for t, (db, offsets) in graphs.items():
                t0 = time.perf_counter()
                found, _ = db.search_batch(ds.queries, K, ef, num_threads=1)
                best[t] = min(best[t], time.perf_counter() - t0)
                rows[t] = np.searchsorted(offsets, found)
        for t in graphs:
            out[t].append({"ef": ef, "recall": recall_at_k(rows[t], truth),
                           "qps": len(ds.queries) / best[t]})
    return out


def qps_at(points: list[dict], target: float) -> float | None:
    """QPS at the recall target, interpolated on log QPS between the sweep's
    points around it; None when the sweep does not reach it."""
    for lo, hi in zip(points, points[1:]):
        if lo["recall"] < target <= hi["recall"]:
            f = (target - lo["recall"]) / (hi["recall"] - lo["recall"])
            return math.exp(math.log(lo["qps"]) + f * (math.log(hi["qps"]) - math.log(lo["qps"])))
    if points and points[0]["recall"] >= target:
        return points[0]["qps"]
    return None


def timed_builds(ds, width, threads, libs, repeats, work, truth, passes, quality=True):
    """{lib: {threads: seconds}} and, for quarnel_core, the graphs' quality."""
    times = {lib: {} for lib in libs}
    graphs = {}
    for t in threads:
        for rep in range(repeats):
            for lib in libs:
                if lib == "quarnel":
                    path = work / f"q{width}-{t}-{rep}.db"
                    seconds, db, offsets = build_quarnel(ds, width, t, path)
                    if rep == 0 and quality:
                        graphs[t] = (db, offsets, path)
                    else:
                        db.close()
                        path.unlink()
                elif lib == "hnswlib":
                    seconds = build_hnswlib(ds, width, t)
                else:
                    seconds = build_faiss(ds, width, t)
                times[lib][t] = min(times[lib].get(t, math.inf), seconds)
                print(f"  {ds.name} width {width} {lib} {t} threads: {seconds:.2f} s",
                      file=sys.stderr, flush=True)
    quality_rows = {}
    if graphs:
        points = sweep({t: (db, offsets) for t, (db, offsets, _) in graphs.items()}, ds, truth,
                       passes)
        for t, (db, _, path) in graphs.items():
            db.close()
            quality_rows[t] = {"sweep": points[t], **unreachable_and_used(path)}
            path.unlink()
    return times, quality_rows


def fmt_ratio(a, b):
    return f"{a / b:.2f}" if a and b else "—"


def markdown(result) -> str:
    m = result["machine"]
    lines = ["# The build on several threads", "",
             "quarnel_core `insert_batch(..., num_threads=t)` against hnswlib `add_items(..., "
             "num_threads=t)` and FAISS `IndexHNSWFlat.add` (`omp_set_num_threads(t)`), each "
             f"building the whole set in one call; level-0 width w (quarnel_core max_links=w, "
             f"the peers M=w/2), ef_construction {EF_CONSTRUCTION}; best of "
             f"{result['repeats']}, the libraries taking turns at each thread count.",
             "", *machine_lines(m, result.get("source")),
             f"Other processes kept {result['others_busy']:.1f} cores busy on average during "
             "the run (the machine is shared).", ""]
    for ds in result["datasets"]:
        lines += [f"## {ds['name']}: {ds['n']} vectors of {ds['dim']}, {ds['metric']}, "
                  f"{ds['queries']} queries", ""]
        for w in ds["widths"]:
            times = w["times"]
            libs = [lib for lib in LIBS if lib in times]
            threads = sorted({int(t) for lib in libs for t in times[lib]})
            lines += [f"### width {w['width']}", "",
                      "| threads | " + " | ".join(f"{LABELS[lib]} s" for lib in libs) +
                      " | ours / hnswlib | ours / FAISS | our speed-up |",
                      "|---|" + "---|" * (len(libs) + 3)]
            q1 = times["quarnel"].get("1")
            for t in threads:
                ours = times["quarnel"].get(str(t))
                cells = [f"{times[lib][str(t)]:.2f}" if str(t) in times[lib] else "—"
                         for lib in libs]
                lines.append(f"| {t} | " + " | ".join(cells) + " | "
                             + fmt_ratio(ours, times.get("hnswlib", {}).get(str(t))) + " | "
                             + fmt_ratio(ours, times.get("faiss", {}).get(str(t))) + " | "
                             + (f"{q1 / ours:.2f}x" if q1 and ours else "—") + " |")
            lines.append("")
            if w["quality"]:
                lines += ["The graphs quarnel_core built, searched on one thread, taking "
                          "turns: QPS at recall@10 (and against the one-thread graph), "
                          "recall@10 at a fixed ef, live nodes that no level-0 walk from the "
                          "entry point reaches.", "",
                          "| threads | " + " | ".join(f"QPS @{r:.2f}" for r in TARGETS)
                          + f" | recall@10 at ef {QUALITY_EF} | unreachable |",
                          "|---|" + "---|" * (len(TARGETS) + 2)]
                base = w["quality"].get("1")
                for t, qrow in sorted(w["quality"].items(), key=lambda kv: int(kv[0])):
                    cells = []
                    for r in TARGETS:
                        v = qps_at(qrow["sweep"], r)
                        b = qps_at(base["sweep"], r) if base else None
                        cells.append("—" if v is None else
                                     f"{v:.0f}" + (f" ({v / b:.3f})" if b and t != "1" else ""))
                    at_ef = next((p["recall"] for p in qrow["sweep"] if p["ef"] == QUALITY_EF),
                                 None)
                    lines.append(f"| {t} | " + " | ".join(cells)
                                 + f" | {at_ef:.4f} | {qrow.get('unreachable_nodes')} |")
                lines.append("")
    if result.get("curve"):
        c = result["curve"]
        lines += [f"## Speed-up curve ({c['dataset']}, width {c['width']})", "",
                  "| threads | " + " | ".join(LABELS[lib] for lib in c["times"]) + " |",
                  "|---|" + "---|" * len(c["times"])]
        threads = sorted({int(t) for lib in c["times"] for t in c["times"][lib]})
        for t in threads:
            cells = []
            for lib, ts in c["times"].items():
                one, this = ts.get("1"), ts.get(str(t))
                cells.append(f"{this:.2f} s ({one / this:.2f}x)" if one and this else "—")
            lines.append(f"| {t} | " + " | ".join(cells) + " |")
        lines += ["", "![speed-up](build_threads.png)", ""]
    return "\n".join(lines) + "\n"


def plot(path: Path, curve) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("!! matplotlib missing: no plot", file=sys.stderr)
        return
    fig, ax = plt.subplots(figsize=(6.4, 4.4))
    top = 1
    for lib, ts in curve["times"].items():
        xs = sorted(int(t) for t in ts)
        one = ts["1"]
        ax.plot(xs, [one / ts[str(x)] for x in xs], marker="o", label=LABELS[lib])
        top = max(top, xs[-1])
    ax.plot([1, top], [1, top], color="grey", linestyle=":", label="linear")
    ax.set_xlabel("threads")
    ax.set_ylabel("build speed-up over one thread")
    ax.set_title(f"Build on several threads: {curve['dataset']}, width {curve['width']}, "
                 f"ef_construction {EF_CONSTRUCTION}")
    ax.grid(alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)


def main(argv=None) -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--n", type=int, default=40_000)
    p.add_argument("--queries", type=int, default=500)
    p.add_argument("--datasets", default="real256,clustered128")
    p.add_argument("--widths", default="16,32")
    cores = len(os.sched_getaffinity(0))
    p.add_argument("--threads", default=",".join(str(t) for t in sorted({1, 2, 4, cores})))
    p.add_argument("--curve", default=",".join(str(t) for t in sorted(
        {1, 2, 4, 6, 8, 10, 12, cores} & set(range(1, cores + 1)))))
    p.add_argument("--repeats", type=int, default=1)
    p.add_argument("--passes", type=int, default=3, help="timed search passes per ef")
    p.add_argument("--out", type=Path, default=RESULTS)
    a = p.parse_args(argv)
    threads = [int(t) for t in a.threads.split(",") if t]
    curve_threads = [int(t) for t in a.curve.split(",") if t]
    libs = [lib for lib in LIBS if available(lib)]
    WORK.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="build-threads-", dir=WORK))
    busy = BusyCores()
    t_start = time.perf_counter()
    result = {"machine": machine_description(("quarnel_core", "hnswlib", "faiss-cpu")),
              "source": os.environ.get("QUARNEL_BENCH_SOURCE"), "repeats": a.repeats,
              "datasets": []}
    try:
        for name in a.datasets.split(","):
            ds = make_dataset(name, a.n, a.queries, cache_dir=WORK / "cache")
            truth = ground_truth(ds, K)
            entry = {"name": name, "n": len(ds.data), "dim": ds.dim, "metric": ds.metric,
                     "queries": len(ds.queries), "widths": []}
            for width in [int(w) for w in a.widths.split(",")]:
                times, quality = timed_builds(ds, width, threads, libs, a.repeats, work, truth,
                                              a.passes)
                entry["widths"].append({"width": width,
                                        "times": {lib: {str(t): s for t, s in ts.items()}
                                                  for lib, ts in times.items()},
                                        "quality": {str(t): q for t, q in quality.items()}})
                if name == a.datasets.split(",")[0] and width == 32 and curve_threads:
                    extra = [t for t in curve_threads if t not in threads]
                    more, _ = timed_builds(ds, width, extra, libs, a.repeats, work, truth,
                                           a.passes, quality=False)
                    result["curve"] = {"dataset": name, "width": width, "times": {
                        lib: {str(t): s for t, s in sorted({**times[lib], **more[lib]}.items())}
                        for lib in libs}}
            result["datasets"].append(entry)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    result["others_busy"] = busy.others(time.perf_counter() - t_start)
    a.out.mkdir(parents=True, exist_ok=True)
    (a.out / "build_threads.json").write_text(json.dumps(result, indent=1))
    (a.out / "build_threads.md").write_text(markdown(result))
    if result.get("curve"):
        plot(a.out / "build_threads.png", result["curve"])
    print(markdown(result))


if __name__ == "__main__":
    main()
