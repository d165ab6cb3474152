"""quarnel_core against hnswlib, FAISS (IndexHNSWFlat) and usearch.

Run through bench/run_compare.sh, which makes the environment. For each data
set (see bench/common/datasets.py) and each pairing at equal level-0 width (quarnel_core
max_links=16 against hnswlib and FAISS M=8; max_links=32 against hnswlib,
FAISS M=16 and usearch connectivity 16), each library in one process,
single-threaded:

  build       the whole set in one batch call (quarnel_core: insert_batch),
              twice (the second after the sweep, in the reverse order of
              the libraries), the faster counting;
              quarnel_core one `insert` per vector on a subset, extrapolated
  sweep       recall@10 and queries per second at ef 10 ... 512, one query at
              a time through the library's Python API, k = 10; the saved
              indexes of a pairing opened side by side in one process and
              timed in turns, one pass over the queries each
  at recall   QPS at recall@10 0.90 / 0.95 / 0.98 / 0.99, interpolated
  disk        bytes per vector of the saved index
  open        time to open the saved index and answer a first query
  memory      peak resident-set growth of the build + sweep phase, and the
              resident set after open + first query
  graph       quarnel_core: live nodes with no level-0 path from the entry
              point, as the file checker counts them
  threads     quarnel_core at recall 0.95: two Python threads on one engine,
              and search_batch over every core the run may use, against one
              thread, the three in turns

Every library's build, open and single-insert phases run in forked children
of their own, so that each starts from the same resident set and none sees
another's allocations; the sweep of a pairing runs in one more child. The
peers are imported only inside those children.

Output: OUT/compare.md (tables, machine description), OUT/compare.json (raw
numbers) and OUT/recall_qps_<dataset>.png.
"""

from __future__ import annotations

import os

# Single-threaded everywhere, before numpy or any library is imported.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"
os.environ["TOKENIZERS_PARALLELISM"] = "false"  # the embedder's tokenizer (real256)

import argparse  # noqa: E402
import json  # noqa: E402
import shutil  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

from bench.common.datasets import DATASETS, REAL, ground_truth, make_dataset  # noqa: E402
from bench.common.machine import machine_description, source_revision  # noqa: E402
from bench.common.paths import RESULTS, WORK  # noqa: E402
from bench.common.proc import BusyCores  # noqa: E402
from bench.compare.config import (DB_INDEX_BYTES_PER_VECTOR, DISTRIBUTIONS,  # noqa: E402
                                  EF_CONSTRUCTION, EF_SWEEP, INTO_FULL_INSERTS, LABELS,
                                  LIBRARIES, MAX_LINKS, MAX_PASSES, MIN_TIMED_S, MODES, MODULES,
                                  RECALL_TARGETS, SINGLE_SUBSET, WIDTHS, K, Config, Variant,
                                  pairing, tqdm)
from bench.compare.fork import import_error, run_in_child  # noqa: E402
from bench.compare.phases import (phase_build, phase_open, phase_quarnel_into_full,  # noqa: E402
                                  phase_quarnel_single, phase_rebuild, phase_sweep)
from bench.compare.plot import plot  # noqa: E402
from bench.compare.report import figures_of, fmt, write_markdown  # noqa: E402


def parse_args(argv=None) -> tuple[Config, list[str]]:
    """The run's Config from the command line, and the arguments as given."""
    ap = argparse.ArgumentParser(prog="python -m bench.compare", description=__doc__.split("\n\n")[0])
    size = ap.add_mutually_exclusive_group()
    size.add_argument("--quick", action="store_true", help="20,000 vectors, 200 queries")
    size.add_argument("--million", action="store_true", help="1,000,000 vectors")
    ap.add_argument("--n", type=int, help="number of vectors (overrides the mode)")
    ap.add_argument("--queries", type=int, help="number of queries (overrides the mode)")
    ap.add_argument("--datasets", default=",".join(DATASETS),
                    help=f"comma-separated, of {', '.join(DATASETS)}")
    ap.add_argument("--libs", default=",".join(LIBRARIES),
                    help=f"comma-separated, of {', '.join(LIBRARIES)}")
    ap.add_argument("--widths", default=",".join(map(str, WIDTHS)),
                    help="level-0 widths of the pairings to run, comma-separated, of "
                         f"{', '.join(map(str, WIDTHS))}")
    ap.add_argument("--out", default=str(RESULTS), help="output directory")
    ap.add_argument("--workdir", default=str(WORK),
                    help="directory on a real disk for the index files (a temporary "
                         "directory is made inside it and removed at the end)")
    ap.add_argument("--single-subset", type=int, default=None,
                    help="vectors inserted one by one into a fresh file for the single-insert "
                         "estimate; 0 also skips the inserts into the full database")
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
    try:
        widths = [int(w) for w in args.widths.split(",") if w.strip()]
    except ValueError:
        widths = None
    if not widths or any(w not in WIDTHS for w in widths):
        ap.error(f"--widths: comma-separated, of {', '.join(map(str, WIDTHS))}")
    cfg = Config(mode=mode, n=args.n or n, n_queries=args.queries or nq, datasets=names,
                 libs=libs, out_dir=Path(args.out), workdir=Path(args.workdir),
                 single_subset=single_subset, db_bytes_per_vector=args.db_bytes_per_vector,
                 passes=args.passes, widths=widths)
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


def run_library(variant: Variant, ds, cfg: Config) -> dict:
    """Build, open and single-insert phases of one library variant on one
    data set, each in its own child; its index file stays for the sweep."""
    n = len(ds.data)
    r = {"n": n, "variant": {"lib": variant.lib, "width": variant.width,
                             "links": variant.links, "label": variant.label}}
    r["build"] = run_in_child(phase_build, variant, ds, cfg)
    if "error" in r["build"]:
        skipped = bool(r["build"].get("skipped"))
        print(f"!! {variant.label} {'skipped' if skipped else 'failed'} on {ds.name}:\n"
              f"{r['build']['error']}", file=sys.stderr)
        return {**r["build"], "variant": r["variant"]}
    r["open"] = run_in_child(phase_open, variant, ds, cfg)
    if variant.lib == "quarnel" and cfg.single_subset > 0:
        r["single"] = run_in_child(phase_quarnel_single, variant, ds, cfg,
                                   min(cfg.single_subset, n))
    return r


def remove_index_files(ds, cfg: Config) -> None:
    """Every index file made for the data set in the run's work directory."""
    for f in cfg.workdir.glob(f"*{ds.name}*"):
        f.unlink()


def sweep_pairing(variants: list[Variant], results: dict, ds, truth, cfg: Config) -> None:
    """The ef sweep of every built variant of one pairing, timed in turns in
    one child; each variant's sweep (and threads) goes into its build entry.
    Then quarnel_core's inserts into its full database, which change it; the
    index files are removed afterwards."""
    built = [v for v in variants if v.key in results and "error" not in results[v.key]]
    swept = run_in_child(phase_sweep, built, ds, truth, cfg, EF_SWEEP) if built else {}
    for v in built:
        r = results[v.key]
        got = swept.get(v.key) or {"error": swept.get("error", "no sweep")}
        if "error" in got:
            print(f"!! {v.label} sweep failed on {ds.name}:\n{got['error']}", file=sys.stderr)
            results[v.key] = {"error": got["error"], "variant": r["variant"]}
            continue
        r["build"].update(got)
        fig = figures_of(r)
        print(f"   {v.label:>30}: build {fig['build_s']:.1f} s, "
              f"QPS@0.95 {fmt(fig['qps@0.95'])}, best recall {fig['best_recall']:.4f}, "
              f"{fmt(fig['bytes_per_vector'])} B/vector"
              + (f", unreachable {fig['unreachable_nodes']}" if "unreachable_nodes" in fig
                 else ""), file=sys.stderr)
    for v in built:
        r = results[v.key]
        if v.lib == "quarnel" and "error" not in r and cfg.single_subset > 0:
            r["into_full"] = run_in_child(phase_quarnel_into_full, v, ds, cfg,
                                          min(INTO_FULL_INSERTS, len(ds.queries)))
    remove_index_files(ds, cfg)


def rebuild_pairing(variants: list[Variant], results: dict, ds, cfg: Config) -> None:
    """Every built variant of one pairing built once more, in the reverse
    order, each in a child; the faster of its two builds counts. A build is
    one call that cannot be timed in turns; two, minutes apart and in
    opposite orders, keep one slow spell from deciding a build ratio."""
    for v in reversed(variants):
        r = results.get(v.key)
        if r is None or "error" in r:
            continue
        again = run_in_child(phase_rebuild, v, ds, cfg)
        remove_index_files(ds, cfg)
        if "error" in again:
            print(f"!! {v.label} second build failed on {ds.name}:\n{again['error']}",
                  file=sys.stderr)
            continue
        b = r["build"]
        b["build_s_runs"] = [b["build_s"], again["build_s"]]
        b["build_s"] = min(b["build_s_runs"])


def load_dataset(name, cfg: Config):
    """The data set; a real one is made (embedded) in a child first, so that
    this process never loads the embedder, and read back from the cache."""
    cache = cfg.workdir.parent
    if name in REAL:
        made = run_in_child(lambda: make_dataset(name, cfg.n, cfg.n_queries, cache,
                                                 progress=tqdm).info)
        if "error" in made:
            raise RuntimeError(f"{name} could not be made:\n{made['error']}")
        ds = make_dataset(name, cfg.n, cfg.n_queries, cache)
        ds.info["cached"] = made.get("cached", False)
        return ds
    return make_dataset(name, cfg.n, cfg.n_queries)


def run_dataset(name, cfg: Config, available) -> dict:
    t0 = time.perf_counter()
    ds = load_dataset(name, cfg)
    gen_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    truth = ground_truth(ds, K, progress=tqdm)
    gt_s = time.perf_counter() - t0
    print(f"== {name}: {len(ds.data):,} vectors, data in {gen_s:.1f} s, ground truth in "
          f"{gt_s:.1f} s", file=sys.stderr)
    meta = {"n": len(ds.data), "n_queries": len(ds.queries), "dim": ds.dim,
            "metric": ds.metric, "data_s": gen_s, "ground_truth_s": gt_s}
    if ds.info:
        meta["real"] = ds.info
    ds_result = {"meta": meta, "efs": EF_SWEEP, "libraries": {}, "pairings": []}
    for width in cfg.widths:
        variants = pairing(width, cfg.libs)
        entry = {"width": width, "keys": [v.key for v in variants]}
        ds_result["pairings"].append(entry)
        print(f"== {name}, level-0 width {width}: "
              f"{', '.join(v.label for v in variants)}", file=sys.stderr)
        for v in variants:
            if available[v.lib] is not None:
                ds_result["libraries"][v.key] = {"error": available[v.lib], "skipped": True}
                continue
            r = run_library(v, ds, cfg)
            ds_result["libraries"][v.key] = r
            if v.lib == "quarnel" and r.get("skipped"):
                entry["skipped"] = r["error"]
                print(f"!! level-0 width {width} skipped: {r['error']}", file=sys.stderr)
                break
        if "skipped" not in entry:
            sweep_pairing(variants, ds_result["libraries"], ds, truth, cfg)
            rebuild_pairing(variants, ds_result["libraries"], ds, cfg)
    return ds_result


def main(argv=None):
    cfg, args = parse_args(argv)
    available = importable(cfg.libs)
    if available["quarnel"] is not None:
        sys.exit("quarnel_core is not importable: nothing to compare")

    cfg.out_dir.mkdir(parents=True, exist_ok=True)
    cfg.workdir.mkdir(parents=True, exist_ok=True)
    cfg.workdir = Path(tempfile.mkdtemp(prefix="compare-", dir=cfg.workdir))

    results = {"command": " ".join(["python -m bench.compare"] + args), "mode": cfg.mode,
               "source": os.environ.get("QUARNEL_BENCH_SOURCE") or source_revision(),
               "started": time.time(), "machine": machine_description(DISTRIBUTIONS.values()), "k": K,
               "max_links": MAX_LINKS, "widths": cfg.widths, "ef_construction": EF_CONSTRUCTION,
               "recall_targets": RECALL_TARGETS, "datasets": {}}
    busy = BusyCores()
    print(f"== {cfg.mode}: {cfg.n:,} vectors, {cfg.n_queries:,} queries; data sets "
          f"{', '.join(cfg.datasets)}; libraries {', '.join(cfg.libs)}; index files in "
          f"{cfg.workdir}", file=sys.stderr)
    try:
        for name in cfg.datasets:
            ds_result = run_dataset(name, cfg, available)
            results["datasets"][name] = ds_result
            plot(cfg.out_dir / f"recall_qps_{name}.png", name, ds_result)
            results["elapsed_s"] = time.time() - results["started"]
            results["other_cores_busy"] = busy.others(results["elapsed_s"])
            # Written after every data set, so that a long run leaves its part.
            (cfg.out_dir / "compare.json").write_text(json.dumps(results, indent=1))
            write_markdown(cfg.out_dir / "compare.md", results)
    finally:
        shutil.rmtree(cfg.workdir, ignore_errors=True)
    print(f"== wrote {cfg.out_dir / 'compare.md'}, {cfg.out_dir / 'compare.json'} and the plots",
          file=sys.stderr)


if __name__ == "__main__":
    main()
