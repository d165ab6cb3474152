"""Two builds of the module on the same index files, timed in alternating rounds.

    taskset -c 12,13 .venv/bin/python -m bench.engine.search_order \\
        --module before=/tmp/mods/before --module after=/tmp/mods/after

Each --module names a directory holding a built quarnel_core extension; it is
put first on PYTHONPATH of the child processes that use it. The index files
(clustered128, squared L2, at each width, once with every node plain and once
with text on every other node) are built once, by the first module, so that
every build searches the same graphs. Then, for each round, each module in
turn (the order alternating between rounds) opens every file in a fresh
process and times search_batch on one thread at each ef (the fastest of
--passes passes counts), and times one insert_batch of a subset into a fresh
file. Writes search_order.json and prints a table: median QPS over the
rounds and their range, and against the first module the median and the
range of the ratios within a round.
"""

from __future__ import annotations

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse
import json
import math
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from bench.common.datasets import ground_truth, make_dataset, recall_at_k
from bench.common.paths import RESULTS, ROOT, WORK

K = 10
VARIANTS = ("plain", "half_text")
# A child process runs this module again, from the repository root.
CHILD = [sys.executable, "-m", "bench.engine.search_order"]


def db_size(n, dim):
    return (64 << 20) + n * (12 * 1024 + 2 * (64 + 4 * dim) + 64)


def texts_for(variant, n):
    return [f"row {i}" if variant == "half_text" and i % 2 else "" for i in range(n)]


def child_build(args, ds):
    """Builds every index file (in the process of the first module)."""
    import quarnel_core as q

    for width in args.widths:
        for variant in VARIANTS:
            path = Path(args.workdir) / f"{variant}_{width}.db"
            db = q.KVEngine(str(path), db_size(len(ds.data), ds.dim), q.DistanceMetric.L2,
                            max_links=width)
            db.insert_batch(np.arange(len(ds.data), dtype=np.uint64), ds.data,
                            texts_for(variant, len(ds.data)))
            db.close()
    np.save(Path(args.workdir) / "queries.npy", ds.queries)
    return {}


def child_time(args, ds):
    """Times the searches on every file and one batch insertion of a subset."""
    import quarnel_core as q

    truth = ground_truth(ds, K)
    out = {"search": {}, "answers": {}}
    for width in args.widths:
        for variant in VARIANTS:
            path = Path(args.workdir) / f"{variant}_{width}.db"
            db = q.KVEngine(str(path), db_size(len(ds.data), ds.dim), q.DistanceMetric.L2,
                            max_links=width)
            rows = np.asarray(db.get_ids(np.asarray(db.get_all_node_offsets(), np.uint64)))
            row_of = dict(zip(db.get_all_node_offsets(), rows.tolist()))
            db.search_batch(ds.queries, K, args.efs[-1], num_threads=1)  # warm the mapping
            for ef in args.efs:
                best, spent, passes = float("inf"), 0.0, 0
                while passes < args.passes or spent < args.min_seconds:
                    t0 = time.perf_counter()
                    found, _dist = db.search_batch(ds.queries, K, ef, num_threads=1)
                    elapsed = time.perf_counter() - t0
                    best, spent, passes = min(best, elapsed), spent + elapsed, passes + 1
                ids = [np.array([row_of.get(int(o), -1) for o in r]) for r in found]
                key = f"{variant}/{width}/{ef}"
                out["search"][key] = {"qps": len(ds.queries) / best,
                                      "recall": recall_at_k(ids, truth)}
                place = np.arange(1, found.size + 1, dtype=np.uint64)
                out["answers"][key] = int(np.bitwise_xor.reduce(
                    found.astype(np.uint64).ravel() * place))
            db.close()
    n = min(args.build_n, len(ds.data))
    path = Path(args.workdir) / "build.db"
    db = q.KVEngine(str(path), db_size(n, ds.dim), q.DistanceMetric.L2, max_links=16)
    t0 = time.perf_counter()
    db.insert_batch(np.arange(n, dtype=np.uint64), ds.data[:n], [])
    out["build_per_s"] = n / (time.perf_counter() - t0)
    db.close()
    path.unlink()
    return out


def child_loop(args):
    """The fixed query loop that callgrind counts: --loop-queries queries of
    the saved set at ef --loop-ef, on the file named by --loop-file."""
    import quarnel_core as q

    queries = np.load(Path(args.workdir) / "queries.npy")[: args.loop_queries]
    width = int(args.loop_file.rsplit("_", 1)[1].split(".")[0])
    path = Path(args.workdir) / args.loop_file
    db = q.KVEngine(str(path), path.stat().st_size, q.DistanceMetric.L2, max_links=width)
    db.search_batch(queries, K, args.loop_ef, num_threads=1)
    db.close()
    return {}


def callgrind_count(module_dir, argv, loop_file, out_file):
    """Instructions executed inside search_layer (and what it calls) by the loop."""
    env = dict(os.environ, PYTHONPATH=module_dir)
    subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=*search_layer*",
                    f"--callgrind-out-file={out_file}", *CHILD,
                    "--child", "loop", "--loop-file", loop_file, *argv],
                   env=env, cwd=ROOT, capture_output=True, text=True, check=True)
    with open(out_file) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise RuntimeError(f"no totals in {out_file}")


def start_child(module_dir, phase, argv, core=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [module_dir] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    pin = ["taskset", "-c", str(core)] if core is not None else []
    return subprocess.Popen([*pin, *CHILD, "--child", phase, *argv], env=env, cwd=ROOT,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def child_result(child):
    out, err = child.communicate()
    if child.returncode != 0:
        raise RuntimeError(f"child failed ({child.returncode}): {err}")
    return json.loads(out.strip().splitlines()[-1])


def run_child(module_dir, phase, argv):
    return child_result(start_child(module_dir, phase, argv))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", action="append", default=[], metavar="NAME=DIR")
    ap.add_argument("--n", type=int, default=20_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--widths", default="16,32")
    ap.add_argument("--efs", default="16,32,64,128,256")
    ap.add_argument("--passes", type=int, default=5, help="timed passes per ef, at least")
    ap.add_argument("--min-seconds", type=float, default=0.25,
                    help="more passes while the passes of one ef took less")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--build-n", type=int, default=5000, help="vectors of the timed build")
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--out", default=str(RESULTS / "search_order.json"))
    ap.add_argument("--together", action="store_true",
                    help="time the modules of a round at the same time, one core each (of "
                         "this process's affinity), instead of one after the other")
    ap.add_argument("--callgrind", action="store_true",
                    help="also count the instructions of a fixed query loop per module and file "
                         "under valgrind's callgrind")
    ap.add_argument("--loop-queries", type=int, default=200)
    ap.add_argument("--loop-ef", type=int, default=64)
    ap.add_argument("--loop-file", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--report", default=None, metavar="JSON",
                    help="print the tables of a saved run again, and nothing else")
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.widths = [int(w) for w in str(args.widths).split(",")]
    args.efs = [int(e) for e in str(args.efs).split(",")]

    if args.child == "loop":
        print(json.dumps(child_loop(args)))
        return
    if args.child:
        ds = make_dataset("clustered128", args.n, args.queries)
        phase = child_build if args.child == "build" else child_time
        print(json.dumps(phase(args, ds)))
        return

    if args.report:
        saved = json.loads(Path(args.report).read_text())
        print_report(saved, argparse.Namespace(**saved["settings"]))
        return

    modules = [m.split("=", 1) for m in args.module]
    if len(modules) < 2:
        ap.error("give two --module NAME=DIR at least")
    WORK.mkdir(exist_ok=True)
    workdir = Path(tempfile.mkdtemp(prefix="search-order-", dir=WORK))
    argv = ["--n", str(args.n), "--queries", str(args.queries),
            "--widths", ",".join(map(str, args.widths)), "--efs", ",".join(map(str, args.efs)),
            "--passes", str(args.passes), "--min-seconds", str(args.min_seconds),
            "--build-n", str(args.build_n), "--loop-queries", str(args.loop_queries),
            "--loop-ef", str(args.loop_ef), "--workdir", str(workdir)]
    runs = {name: [] for name, _ in modules}
    counts = {name: {} for name, _ in modules}
    try:
        run_child(modules[0][1], "build", argv)
        if args.callgrind:
            for width in args.widths:
                for variant in VARIANTS:
                    for name, directory in modules:
                        counts[name][f"{variant}/{width}"] = callgrind_count(
                            directory, argv, f"{variant}_{width}.db",
                            workdir / f"callgrind.{name}.{variant}_{width}")
                    print(f"callgrind: {variant}/{width} done", file=sys.stderr)
        cores = sorted(os.sched_getaffinity(0))
        own = {}  # together: each module on its own copy of the files (one engine per file)
        for name, _ in modules:
            own[name] = argv
            if args.together:
                copy = workdir / name
                copy.mkdir()
                for f in workdir.glob("*_*.db"):
                    shutil.copyfile(f, copy / f.name)
                own[name] = argv[:-1] + [str(copy)]
        for r in range(args.rounds):
            order = modules if r % 2 == 0 else modules[::-1]
            if args.together:
                # One core each, swapped between rounds: both share whatever
                # the rest of the machine does meanwhile.
                children = [(name, start_child(directory, "time", own[name], cores[i % len(cores)]))
                            for i, (name, directory) in enumerate(order)]
                for name, child in children:
                    runs[name].append(child_result(child))
            else:
                for name, directory in order:
                    runs[name].append(run_child(directory, "time", own[name]))
            print(f"round {r + 1} done", file=sys.stderr)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    settings = {"n": args.n, "queries": args.queries, "rounds": args.rounds,
                "together": args.together, "cores": sorted(os.sched_getaffinity(0)),
                "build_n": args.build_n, "loop_queries": args.loop_queries,
                "loop_ef": args.loop_ef, "callgrind": args.callgrind,
                "modules": [name for name, _ in modules]}
    report = {"settings": settings, "runs": runs, "callgrind": counts}
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(json.dumps(report, indent=1))
    print_report(report, argparse.Namespace(**settings))


def print_report(report, settings):
    names, runs, counts = settings.modules, report["runs"], report["callgrind"]
    base = names[0]
    print(f"clustered128, {settings.n:,} vectors, {settings.queries} queries, k={K}, "
          f"search_batch on one thread, cores {settings.cores}, {settings.rounds} rounds"
          + (", the modules of a round at the same time on one core each" if settings.together
             else ", the modules of a round one after the other"))
    if settings.rounds > 0:
        print_timings(runs, names, base, settings)
    if settings.callgrind:
        print_counts(counts, names, base, settings)


def print_timings(runs, names, base, args):
    print("| set | width | ef | " + " | ".join(f"{n} QPS (range)" for n in names)
          + " | " + " | ".join(f"{n}/{base} per round: median (range)" for n in names[1:])
          + " | recall | same answers |")
    print("|" + "---|" * (3 + len(names) + len(names) - 1 + 2))
    for key in runs[base][0]["search"]:
        medians = {n: statistics.median(run["search"][key]["qps"] for run in runs[n])
                   for n in names}
        cells = [f"{medians[n]:,.0f} ({min(run['search'][key]['qps'] for run in runs[n]):,.0f}"
                 f"-{max(run['search'][key]['qps'] for run in runs[n]):,.0f})" for n in names]
        ratios = []
        for n in names[1:]:
            paired = [a["search"][key]["qps"] / b["search"][key]["qps"]
                      for a, b in zip(runs[n], runs[base])]
            ratios.append(f"{statistics.median(paired):.3f} ({min(paired):.2f}-{max(paired):.2f})")
        recalls = "/".join(f"{runs[n][0]['search'][key]['recall']:.4f}" for n in names)
        same = all(run["answers"][key] == runs[base][0]["answers"][key]
                   for n in names for run in runs[n])
        variant, width, ef = key.split("/")
        print(f"| {variant} | {width} | {ef} | " + " | ".join(cells) + " | "
              + " | ".join(ratios) + f" | {recalls} | {'yes' if same else 'no'} |")
    for variant in VARIANTS:
        for n in names[1:]:
            per_round = [math.exp(statistics.mean(
                math.log(a["search"][key]["qps"] / b["search"][key]["qps"])
                for key in a["search"] if key.startswith(variant + "/")))
                for a, b in zip(runs[n], runs[base])]
            print(f"{variant}: {n}/{base}, geometric mean over every width and ef, per round: "
                  + " ".join(f"{x:.3f}" for x in per_round)
                  + f"; over the rounds {math.exp(statistics.mean(map(math.log, per_round))):.3f}")
    builds = {n: statistics.median(run["build_per_s"] for run in runs[n]) for n in names}
    print("insert_batch of " + f"{args.build_n:,} vectors, width 16, median vectors/s: "
          + ", ".join(f"{n} {builds[n]:,.0f} ({min(r['build_per_s'] for r in runs[n]):,.0f}-"
                      f"{max(r['build_per_s'] for r in runs[n]):,.0f})" for n in names))


def print_counts(counts, names, base, args):
    print(f"\ncallgrind, instructions inside search_layer for {args.loop_queries} queries "
          f"at ef {args.loop_ef} (search_batch, one thread):")
    print("| set | width | " + " | ".join(names) + " | "
          + " | ".join(f"{n}/{base}" for n in names[1:]) + " |")
    print("|" + "---|" * (2 + 2 * len(names) - 1))
    for key in counts[base]:
        variant, width = key.split("/")
        print(f"| {variant} | {width} | " + " | ".join(f"{counts[n][key]:,}" for n in names)
              + " | " + " | ".join(f"{counts[n][key] / counts[base][key]:.4f}"
                                   for n in names[1:]) + " |")


if __name__ == "__main__":
    main()
