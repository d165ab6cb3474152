"""How much of a QPS ratio is the luck of one graph: quarnel_core and a peer
(hnswlib, or FAISS HNSWFlat with --peer faiss) built with several level seeds
each, on one data set at one level-0 width, all indexes saved, opened side by
side and timed in turns in one process.

An HNSW graph depends on its random level draws. bench.compare builds each
library once, with one fixed seed, so a ratio it reports holds for that pair
of graphs; this script measures how far the ratio moves when both libraries
draw other levels. It writes seed_spread_<data set>_<width>.md / .json to
--out: QPS at each recall target per library and seed, the same-seed
ratios, the ratio of the medians over the seeds and the range over every
pair of seeds (seed_spread_<data set>_<width>_faiss.* against FAISS).

Run it with the bench's environment (made by bench/run_compare.sh):

    bench/.venv/bin/python -m bench.compare.seed_spread --dataset real256 --width 32
"""

from __future__ import annotations

import argparse
import json
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

# bench.compare.run makes every library single-threaded before numpy is imported.
from bench.compare.run import load_dataset  # isort: skip
from bench.common.datasets import DATASETS, ground_truth
from bench.common.machine import machine_description, source_revision
from bench.common.paths import RESULTS, WORK
from bench.common.proc import BusyCores
from bench.compare.adapters import ADAPTERS
from bench.compare.config import (DISTRIBUTIONS, EF_SWEEP, LABELS, K, LEVEL_SEED, MODES,
                                  RECALL_TARGETS, WIDTHS, Config, Variant, tqdm)
from bench.compare.phases import sweep_in_turns
from bench.compare.recall import qps_at_recall
from bench.compare.report import machine_lines

PEERS = ["hnswlib", "faiss"]
DEFAULT_SEEDS = [LEVEL_SEED, 1, 2, 3]


def parse_args(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--dataset", default="real256", choices=list(DATASETS))
    ap.add_argument("--width", type=int, default=32, choices=WIDTHS,
                    help="links on level 0 (quarnel_core max_links, the peer's 2·M)")
    ap.add_argument("--peer", default="hnswlib", choices=PEERS,
                    help="the library compared with quarnel_core")
    ap.add_argument("--seeds", default=",".join(map(str, DEFAULT_SEEDS)),
                    help="level seeds, comma-separated; the first is bench.compare's")
    ap.add_argument("--n", type=int, default=MODES["default"][0], help="number of vectors")
    ap.add_argument("--queries", type=int, default=MODES["default"][1],
                    help="number of queries")
    ap.add_argument("--passes", type=int, default=3,
                    help="timed passes over the queries per ef and index, at least")
    ap.add_argument("--out", default=str(RESULTS), help="output directory")
    ap.add_argument("--workdir", default=str(WORK),
                    help="directory on a real disk for the index files")
    args = ap.parse_args(argv)
    try:
        seeds = [int(s) for s in args.seeds.split(",") if s.strip()]
    except ValueError:
        seeds = []
    if len(seeds) < 2 or len(set(seeds)) != len(seeds):
        ap.error("--seeds: two or more distinct integers, comma-separated")
    return args, seeds


def build_all(ds, libs: list[str], width: int, seeds: list[int],
              workdir: Path) -> tuple[dict, dict]:
    """(key -> adapter, key -> build seconds) for every library and seed, each
    index saved and closed; the libraries alternate within a seed, so that a
    slow spell falls on both."""
    adapters, builds = {}, {}
    for seed in seeds:
        folder = workdir / f"seed{seed}"
        folder.mkdir()
        for lib in libs:
            variant = Variant(lib, width)
            adapter = ADAPTERS[lib](ds, folder, links=variant.links, seed=seed)
            key = f"{lib}:{seed}"
            builds[key] = adapter.build(ds.data, f"{variant.label}, seed {seed}")["build_s"]
            adapter.save()
            adapter.close()
            adapters[key] = adapter
            print(f"  {variant.label}, seed {seed}: built in {builds[key]:.1f} s",
                  file=sys.stderr)
    return adapters, builds


def sweep_all(adapters: dict, ds, truth, passes: int) -> dict:
    """key -> the ef sweep of each saved index, all opened side by side and
    timed in turns, as bench.compare's sweep does."""
    for adapter in adapters.values():
        adapter.open()
        adapter.load_rows()
    return sweep_in_turns(adapters, ds, truth, passes, EF_SWEEP,
                          f"sweep, {len(adapters)} indexes in turns")


def spread(sweeps: dict, builds: dict, seeds: list[int], peer: str) -> dict:
    """QPS at each recall target per index, and the ratios ours / the peer's:
    same seed, of the medians over the seeds, and the range over every pair
    of seeds (None where a library never reaches the target)."""
    qps = {key: [qps_at_recall(s, t)[0] for t in RECALL_TARGETS] for key, s in sweeps.items()}

    def ratio(a, b):
        return a / b if a is not None and b is not None else None

    out = {"qps": qps, "build_s": builds, "same_seed": {}, "median": {}, "pairs": {}}
    for seed in seeds:
        ours, theirs = qps[f"quarnel:{seed}"], qps[f"{peer}:{seed}"]
        out["same_seed"][seed] = {
            "qps": [ratio(a, b) for a, b in zip(ours, theirs)],
            "build": builds[f"quarnel:{seed}"] / builds[f"{peer}:{seed}"]}
    for i, target in enumerate(RECALL_TARGETS):
        ours = [qps[f"quarnel:{s}"][i] for s in seeds if qps[f"quarnel:{s}"][i] is not None]
        theirs = [qps[f"{peer}:{s}"][i] for s in seeds if qps[f"{peer}:{s}"][i] is not None]
        out["median"][target] = ratio(statistics.median(ours) if ours else None,
                                      statistics.median(theirs) if theirs else None)
        pairs = [a / b for a in ours for b in theirs]
        out["pairs"][target] = [min(pairs), max(pairs)] if pairs else None
    ours_b = statistics.median(builds[f"quarnel:{s}"] for s in seeds)
    peer_b = statistics.median(builds[f"{peer}:{s}"] for s in seeds)
    out["median"]["build"] = ours_b / peer_b
    return out


def compare_seeds(peer: str) -> str:
    """Which level draws bench.compare's single run uses."""
    if peer == "hnswlib":
        return f"bench.compare uses {LEVEL_SEED}"
    return f"bench.compare uses {LEVEL_SEED} for quarnel_core and {LABELS[peer]}'s own default"


def markdown(result: dict) -> str:
    s, seeds = result["spread"], result["seeds"]
    peer = result.get("peer", "hnswlib")
    head = "| " + " | ".join(f"@{t:.2f}" for t in RECALL_TARGETS)

    def cells(values, digits):
        return " | ".join("—" if v is None else f"{v:,.{digits}f}" for v in values)

    lines = [f"# Seed spread: {result['dataset']}, {result['width']} links on level 0", "",
             f"{result['meta']['n']:,} vectors, dim {result['meta']['dim']}, "
             f"{result['meta']['metric']}, {result['meta']['n_queries']:,} queries, k={K}; "
             f"quarnel_core max_links={result['width']} against "
             f"{Variant(peer, result['width']).label}, level seeds {', '.join(map(str, seeds))} "
             f"({compare_seeds(peer)}). All {2 * len(seeds)} indexes were built in one "
             "process, the libraries alternating within a seed, and saved; then opened side by "
             "side and timed in turns at each ef, single-threaded, as bench.compare's sweep does; "
             "the fastest pass counts.", "",
             *machine_lines(result["machine"], result["source"]),
             f"Run: {result['elapsed_s'] / 60:.1f} min; other processes kept "
             f"{result['other_cores_busy']:.2f} cores busy on average.", "",
             "## QPS at recall@10", "", "| index " + head + " | build s |",
             "|---" * (len(RECALL_TARGETS) + 2) + "|"]
    for key, values in s["qps"].items():
        lib, seed = key.split(":")
        lines.append(f"| {LABELS[lib]}, seed {seed} | {cells(values, 0)} | {s['build_s'][key]:.1f} |")
    lines += ["", f"## Ratios, quarnel_core / {LABELS[peer]} (QPS; build time)", "",
              "| pairing " + head + " | build |", "|---" * (len(RECALL_TARGETS) + 2) + "|"]
    for seed in seeds:
        same = s["same_seed"][seed]
        lines.append(f"| same seed {seed} | {cells(same['qps'], 2)} | {same['build']:.2f} |")
    lines.append(f"| medians over the seeds | "
                 f"{cells([s['median'][t] for t in RECALL_TARGETS], 2)} | "
                 f"{s['median']['build']:.2f} |")
    ranges = ["—" if r is None else f"{r[0]:.2f}-{r[1]:.2f}"
              for r in (s["pairs"][t] for t in RECALL_TARGETS)]
    lines.append(f"| every pair of seeds, range | {' | '.join(ranges)} | |")
    lines += ["", "A dash: the library never reaches that recall in the ef sweep "
              f"({EF_SWEEP[0]}-{EF_SWEEP[-1]}).", ""]
    return "\n".join(lines)


def main(argv=None):
    args, seeds = parse_args(argv)
    out_dir, workdir = Path(args.out), Path(args.workdir)
    out_dir.mkdir(parents=True, exist_ok=True)
    workdir.mkdir(parents=True, exist_ok=True)
    run_dir = Path(tempfile.mkdtemp(prefix="seeds-", dir=workdir))
    libs = ["quarnel", args.peer]
    cfg = Config(mode="default", n=args.n, n_queries=args.queries, datasets=[args.dataset],
                 libs=libs, out_dir=out_dir, workdir=run_dir, single_subset=0,
                 passes=args.passes, widths=[args.width])
    started = time.time()
    busy = BusyCores()
    try:
        ds = load_dataset(args.dataset, cfg)
        truth = ground_truth(ds, K, progress=tqdm)
        print(f"== {args.dataset}: {len(ds.data):,} vectors; width {args.width}; seeds "
              f"{', '.join(map(str, seeds))}", file=sys.stderr)
        adapters, builds = build_all(ds, libs, args.width, seeds, run_dir)
        sweeps = sweep_all(adapters, ds, truth, args.passes)
        for adapter in adapters.values():
            adapter.close()
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)
    result = {"dataset": args.dataset, "width": args.width, "peer": args.peer, "seeds": seeds,
              "source": source_revision(), "machine": machine_description(DISTRIBUTIONS.values()),
              "meta": {"n": len(ds.data), "n_queries": len(ds.queries), "dim": ds.dim,
                       "metric": ds.metric},
              "efs": EF_SWEEP, "recall_targets": RECALL_TARGETS,
              "elapsed_s": time.time() - started, "sweeps": sweeps,
              "other_cores_busy": busy.others(time.time() - started),
              "spread": spread(sweeps, builds, seeds, args.peer)}
    suffix = "" if args.peer == "hnswlib" else f"_{args.peer}"
    stem = out_dir / f"seed_spread_{args.dataset}_{args.width}{suffix}"
    stem.with_suffix(".json").write_text(json.dumps(result, indent=1))
    stem.with_suffix(".md").write_text(markdown(result))
    print(f"== wrote {stem}.md and .json", file=sys.stderr)


if __name__ == "__main__":
    main()
