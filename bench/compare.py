"""quarnel_core against hnswlib, FAISS (IndexHNSWFlat) and usearch.

Run through bench/run_compare.sh, which makes the environment. For each data
set (see datasets.py) and each library, in one process, single-threaded:

  build       the whole set in one batch call (quarnel_core: insert_batch);
              quarnel_core one `insert` per vector on a subset, extrapolated
  sweep       recall@10 and queries per second at ef 10 ... 512, one query at
              a time through the library's Python API, k = 10
  at recall   QPS at recall@10 0.90 / 0.95 / 0.99, interpolated on the sweep
  disk        bytes per vector of the saved index
  open        time to open the saved index and answer a first query
  memory      peak resident-set growth of the build + sweep phase, and the
              resident set after open + first query

Every library's phases run in forked children, so that each starts from the
same resident set and none sees another's allocations; the peers are imported
only inside those children.

Output: OUT/compare.md (tables, machine description), OUT/compare.json (raw
numbers) and OUT/recall_qps_<dataset>.png.
"""

from __future__ import annotations

import os

# Single-threaded everywhere, before numpy or any library is imported.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import json  # noqa: E402
import shutil  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

from compare_config import (DB_INDEX_BYTES_PER_VECTOR, EF_CONSTRUCTION, EF_SWEEP, HERE,  # noqa: E402
                            LABELS, LIBRARIES, MAX_PASSES, MIN_TIMED_S, MODES, MODULES, K, M,
                            SINGLE_SUBSET, Config, tqdm)
from compare_fork import import_error, run_in_child  # noqa: E402
from compare_machine import machine_description, source_revision  # noqa: E402
from compare_phases import (phase_build_and_sweep, phase_open,  # noqa: E402
                            phase_quarnel_single)
from compare_plot import plot  # noqa: E402
from compare_proc import BusyCores  # noqa: E402
from compare_report import figures_of, fmt, write_markdown  # noqa: E402
from datasets import DATASETS, ground_truth, make_dataset  # noqa: E402


def parse_args(argv=None) -> tuple[Config, list[str]]:
    """The run's Config from the command line, and the arguments as given."""
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    size = ap.add_mutually_exclusive_group()
    size.add_argument("--quick", action="store_true", help="20,000 vectors, 200 queries")
    size.add_argument("--million", action="store_true", help="1,000,000 vectors")
    ap.add_argument("--n", type=int, help="number of vectors (overrides the mode)")
    ap.add_argument("--queries", type=int, help="number of queries (overrides the mode)")
    ap.add_argument("--datasets", default=",".join(DATASETS),
                    help=f"comma-separated, of {', '.join(DATASETS)}")
    ap.add_argument("--libs", default=",".join(LIBRARIES),
                    help=f"comma-separated, of {', '.join(LIBRARIES)}")
    ap.add_argument("--out", default=str(HERE / "results"), help="output directory")
    ap.add_argument("--workdir", default=str(HERE / ".work"),
                    help="directory on a real disk for the index files (a temporary "
                         "directory is made inside it and removed at the end)")
    ap.add_argument("--single-subset", type=int, default=None,
                    help="vectors inserted one by one for the single-insert estimate")
    ap.add_argument("--db-bytes-per-vector", type=int, default=DB_INDEX_BYTES_PER_VECTOR,
                    help="room for the index per vector in quarnel_core's database file, on "
                         "top of twice the vector block (the file is allocated whole)")
    ap.add_argument("--passes", type=int, default=3,
                    help="timed passes over the queries per ef, at least (more while "
                         f"under {MIN_TIMED_S} s, up to {MAX_PASSES}); the fastest counts")
    args = ap.parse_args(argv)

    mode = "quick" if args.quick else "million" if args.million else "default"
    n, nq = MODES[mode]
    single_subset = args.single_subset if args.single_subset is not None else \
        (2000 if args.quick else SINGLE_SUBSET)
    names = [d.strip() for d in args.datasets.split(",") if d.strip()]
    for d in names:
        if d not in DATASETS:
            ap.error(f"unknown data set {d!r}; known: {', '.join(DATASETS)}")
    libs = [x.strip() for x in args.libs.split(",") if x.strip()]
    for lib in libs:
        if lib not in LIBRARIES:
            ap.error(f"unknown library {lib!r}; known: {', '.join(LIBRARIES)}")
    if "quarnel" not in libs:
        libs.insert(0, "quarnel")
    cfg = Config(mode=mode, n=args.n or n, n_queries=args.queries or nq, datasets=names,
                 libs=libs, out_dir=Path(args.out), workdir=Path(args.workdir),
                 single_subset=single_subset, db_bytes_per_vector=args.db_bytes_per_vector,
                 passes=args.passes)
    return cfg, (argv or sys.argv[1:])


def importable(libs) -> dict:
    """lib -> None when its module imports, else the message why it is skipped."""
    available = {}
    for lib in libs:
        error = import_error(MODULES[lib])
        if error is not None:
            msg = f"{LABELS[lib]} cannot be imported ({error}); skipping it"
            print(f"!! {msg}", file=sys.stderr)
            available[lib] = msg
        else:
            available[lib] = None
    return available


def run_library(lib, ds, truth, cfg: Config) -> dict:
    """All phases of one library on one data set, each in its own child."""
    r = {"n": cfg.n}
    r["build"] = run_in_child(phase_build_and_sweep, lib, ds, truth, cfg, EF_SWEEP)
    if "error" in r["build"]:
        print(f"!! {LABELS[lib]} failed on {ds.name}:\n{r['build']['error']}", file=sys.stderr)
        return {"error": r["build"]["error"]}
    r["open"] = run_in_child(phase_open, lib, ds, cfg)
    if lib == "quarnel" and cfg.single_subset > 0:
        r["single"] = run_in_child(phase_quarnel_single, ds, cfg, min(cfg.single_subset, cfg.n))
    for f in cfg.workdir.glob(f"*{ds.name}*"):
        f.unlink()
    fig = figures_of(r)
    print(f"   {LABELS[lib]:>15}: build {fig['build_s']:.1f} s, "
          f"QPS@0.95 {fmt(fig['qps@0.95'])}, best recall {fig['best_recall']:.4f}, "
          f"{fig['bytes_per_vector']:.0f} B/vector", file=sys.stderr)
    return r


def run_dataset(name, cfg: Config, available) -> dict:
    t0 = time.perf_counter()
    ds = make_dataset(name, cfg.n, cfg.n_queries)
    gen_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    truth = ground_truth(ds, K, progress=tqdm)
    gt_s = time.perf_counter() - t0
    print(f"== {name}: data in {gen_s:.1f} s, ground truth in {gt_s:.1f} s", file=sys.stderr)
    ds_result = {"meta": {"n": cfg.n, "n_queries": cfg.n_queries, "dim": ds.dim,
                          "metric": ds.metric, "data_s": gen_s, "ground_truth_s": gt_s},
                 "efs": EF_SWEEP, "libraries": {}}
    for lib in cfg.libs:
        if available[lib] is not None:
            ds_result["libraries"][lib] = {"error": available[lib], "skipped": True}
        else:
            ds_result["libraries"][lib] = run_library(lib, ds, truth, cfg)
    return ds_result


def main(argv=None):
    cfg, args = parse_args(argv)
    available = importable(cfg.libs)
    if available["quarnel"] is not None:
        sys.exit("quarnel_core is not importable: nothing to compare")

    cfg.out_dir.mkdir(parents=True, exist_ok=True)
    cfg.workdir.mkdir(parents=True, exist_ok=True)
    cfg.workdir = Path(tempfile.mkdtemp(prefix="compare-", dir=cfg.workdir))

    results = {"command": " ".join(["compare.py"] + args), "mode": cfg.mode,
               "source": os.environ.get("QUARNEL_BENCH_SOURCE") or source_revision(),
               "started": time.time(), "machine": machine_description(), "k": K,
               "m": M, "ef_construction": EF_CONSTRUCTION, "datasets": {}}
    busy = BusyCores()
    print(f"== {cfg.mode}: {cfg.n:,} vectors, {cfg.n_queries:,} queries; data sets "
          f"{', '.join(cfg.datasets)}; libraries {', '.join(cfg.libs)}; index files in "
          f"{cfg.workdir}", file=sys.stderr)
    try:
        for name in cfg.datasets:
            ds_result = run_dataset(name, cfg, available)
            results["datasets"][name] = ds_result
            plot(cfg.out_dir / f"recall_qps_{name}.png", name, ds_result, cfg.libs)
            results["elapsed_s"] = time.time() - results["started"]
            results["other_cores_busy"] = busy.others(results["elapsed_s"])
            # Written after every data set, so that a long run leaves its part.
            (cfg.out_dir / "compare.json").write_text(json.dumps(results, indent=1))
            write_markdown(cfg.out_dir / "compare.md", results, cfg.libs)
    finally:
        shutil.rmtree(cfg.workdir, ignore_errors=True)
    print(f"== wrote {cfg.out_dir / 'compare.md'}, {cfg.out_dir / 'compare.json'} and the plots",
          file=sys.stderr)


if __name__ == "__main__":
    main()
