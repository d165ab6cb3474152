"""The measured phases; each runs in a forked child and returns a dict.

  build           build the whole set, answer the first queries, save
  rebuild         the build once more, timed only (the faster of two counts)
  sweep           the saved indexes of one pairing opened side by side,
                  recall@10 and QPS at every ef, the libraries timed in turns
  threads         quarnel_core at one ef: one thread, two Python threads on
                  one engine, and search_batch over every core the run may
                  use, in turns (inside sweep)
  open            open the saved index and answer a first query
  single          quarnel_core's one-by-one `insert` against `insert_batch`
  into_full       quarnel_core's one-by-one `insert` into the full database
                  (after the sweep, which it would change)

A phase that cannot make its variant (Unsupported) returns {"error": why,
"skipped": True}.
"""

from __future__ import annotations

import gc
import os
import resource
import threading
import time

import numpy as np

from bench.common.datasets import recall_at_k
from bench.common.proc import (parts_growth_mib, peak_growth_mib, reset_peak, rss_growth_mib,
                               rss_parts)
from bench.compare.adapters import (ADAPTERS, Unsupported, quarnel_engine, quarnel_metric,
                                    quarnel_size_bytes)
from bench.compare.config import (LEVEL_SEED, MAX_PASSES, MIN_TIMED_S, OPEN_EF, SETTLE_S,
                                  THREADS_PASSES, THREADS_RECALL, Config, Variant, tqdm)
from bench.compare.thread_ceiling import hash_call


def make_adapter(variant: Variant, ds, cfg: Config):
    """The variant's adapter; imports the library (in the child)."""
    return ADAPTERS[variant.lib](ds, cfg.workdir, links=variant.links,
                                 db_bytes_per_vector=cfg.db_bytes_per_vector)


def skips_unsupported(phase):
    """The phase, returning {"error": why, "skipped": True} on Unsupported."""
    def run(*args):
        try:
            return phase(*args)
        except Unsupported as why:
            return {"error": str(why), "skipped": True}
    run.__name__ = phase.__name__
    run.__doc__ = phase.__doc__
    return run


def take_turns(runs: dict, passes: int) -> dict:
    """key -> (fastest time, passes done, last result) of each run(): one
    call per run in turn, round after round, while a run has done fewer than
    `passes`, or has timed under MIN_TIMED_S and done fewer than MAX_PASSES
    (later rounds call only the runs still short). The machine's noise only
    ever adds time; the collector stays off while timing."""
    best = {key: float("inf") for key in runs}
    spent = {key: 0.0 for key in runs}
    done = {key: 0 for key in runs}
    results = {}

    def short(key):
        return done[key] < passes or (spent[key] < MIN_TIMED_S and done[key] < MAX_PASSES)

    while any(short(key) for key in runs):
        for key, run in runs.items():
            if not short(key):
                continue
            gc.collect()
            gc.disable()
            t0 = time.perf_counter()
            results[key] = run()
            this = time.perf_counter() - t0
            gc.enable()
            best[key] = min(best[key], this)
            spent[key] += this
            done[key] += 1
    return {key: (best[key], done[key], results[key]) for key in runs}


@skips_unsupported
def phase_build(variant: Variant, ds, cfg: Config):
    """Build the whole set, answer the first queries, save the index."""
    adapter = make_adapter(variant, ds, cfg)  # imports the library: not counted
    rss0 = reset_peak()
    parts0 = rss_parts()
    out = adapter.build(ds.data, f"{variant.key} build {ds.name}")
    out["rss_after_build_mib"] = rss_growth_mib(rss0)
    out["rss_after_build_parts_mib"] = parts_growth_mib(parts0)
    adapter.set_ef(OPEN_EF)
    for q in ds.queries[: min(100, len(ds.queries))]:
        adapter.query(q)
    out["peak_rss_growth_mib"] = peak_growth_mib(rss0)
    out.update(adapter.save())
    return out


@skips_unsupported
def phase_rebuild(variant: Variant, ds, cfg: Config):
    """The build once more, timed only; its index is thrown away."""
    adapter = make_adapter(variant, ds, cfg)  # imports the library: not counted
    out = adapter.build(ds.data, f"{variant.key} second build {ds.name}")
    adapter.close()
    return {"build_s": out["build_s"]}


def phase_sweep(variants: list[Variant], ds, truth, cfg: Config, efs) -> dict:
    """Recall@10 and QPS at every ef for the saved indexes of one pairing,
    opened side by side in this one child and timed in turns.

    At each ef the libraries take turns, one timed pass over the queries each,
    until each has done its passes; the fastest pass of each counts. The
    machine's slow spells (another tenant, the kernel's writeback of a
    build) then fall on every library alike instead of on whichever was
    being timed, and a library's figures never depend on how long ago its
    own build ran. Returns key -> {"sweep": [...]} (plus "threads" for
    quarnel_core), or key -> {"error": ...} for an index that did not open."""
    out, adapters = {}, {}
    for v in variants:
        try:
            adapter = make_adapter(v, ds, cfg)
            adapter.open()
            adapter.load_rows()
        except Exception as err:  # noqa: BLE001 - reported for this library only
            out[v.key] = {"error": f"{type(err).__name__}: {err}"}
            continue
        adapters[v.key] = adapter
    sweeps = sweep_in_turns(adapters, ds, truth, cfg.passes, efs,
                            f"sweep {ds.name}, {len(adapters)} libraries in turns")
    for key, adapter in adapters.items():
        out[key] = {"sweep": sweeps[key]}
        if adapter.name == "quarnel":
            out[key]["threads"] = measure_threads(adapter, ds, truth, sweeps[key], cfg.passes)
        adapter.close()
    return out


def sweep_in_turns(adapters: dict, ds, truth, passes: int, efs, desc: str) -> dict:
    """key -> [{"ef", "recall", "qps", "latency_us", "passes"}] for opened
    indexes: every index timed in turns at each ef (take_turns)."""
    # Write back whatever building or opening left behind, then answer every
    # query once on each index, so that its pages are in this process's page
    # tables (quarnel_core's mapping is read lazily) before anything is timed.
    os.sync()
    time.sleep(SETTLE_S)
    queries = ds.queries
    for adapter in adapters.values():
        adapter.set_ef(OPEN_EF)
        for q in queries:
            adapter.query(q)
    sweeps = {key: [] for key in adapters}
    for ef in tqdm(efs, desc=desc, unit="ef", leave=False):
        for adapter in adapters.values():
            adapter.set_ef(ef)
        timed = take_turns({key: one_pass(a.query, queries) for key, a in adapters.items()},
                           passes)
        for key, (elapsed, done, answers) in timed.items():
            rows = [adapters[key].rows(a) for a in answers]
            sweeps[key].append({"ef": ef, "recall": recall_at_k(rows, truth),
                                "qps": len(queries) / elapsed,
                                "latency_us": 1e6 * elapsed / len(queries), "passes": done})
    return sweeps


def one_pass(query, queries):
    """A run answering every query once, returning the answers."""
    return lambda: [query(q) for q in queries]


def call_as_long_as(us: float):
    """A call with nothing of the engine in it that releases the interpreter
    lock for about `us` microseconds: sha256 of a buffer sized by a quick
    calibration (thread_ceiling.py's call), so that two threads of it tell
    what the interpreter and the machine allow at a query's own length."""
    probe = hash_call(48)
    probe()
    t0 = time.perf_counter()
    for _ in range(200):
        probe()
    kib_per_us = 48 * 200 / (1e6 * (time.perf_counter() - t0))
    return hash_call(max(1, round(us * kib_per_us)))


def measure_threads(adapter, ds, truth, sweep, passes: int) -> dict:
    """QPS at the first ef of the sweep whose recall reaches THREADS_RECALL:
    one thread, two Python threads calling search_knn on the one engine
    (each over all queries), and search_batch over every core this process
    may run on (None when the module has none); beside them, one and two
    threads of a lock-releasing call as long as a query (call_as_long_as),
    the ceiling the interpreter and the machine set. All take turns, as the
    libraries of a sweep do, so that a slow spell of the machine falls on
    all of them alike."""
    ef = next((p["ef"] for p in sweep if p["recall"] >= THREADS_RECALL), sweep[-1]["ef"])
    adapter.set_ef(ef)
    queries = ds.queries
    nq = len(queries)
    one_thread = one_pass(adapter.query, queries)

    def on_two_threads(run):
        def both():
            threads = [threading.Thread(target=run) for _ in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        return both

    t0 = time.perf_counter()
    one_thread()
    control = call_as_long_as(1e6 * (time.perf_counter() - t0) / nq)

    def control_pass():
        for _ in range(nq):
            control()

    runs = {"one": one_thread, "two": on_two_threads(one_thread),
            "control_one": control_pass, "control_two": on_two_threads(control_pass)}
    has_batch = adapter.search_batch(queries[:1]) is not None
    if has_batch:
        runs["batch"] = lambda: adapter.search_batch(queries)
    timed = take_turns(runs, max(passes, THREADS_PASSES))
    out = {"ef": ef, "qps_1": nq / timed["one"][0], "qps_2_threads": 2 * nq / timed["two"][0],
           "control_us": 1e6 * timed["control_one"][0] / nq,
           "control_2_threads_ratio": 2 * timed["control_one"][0] / timed["control_two"][0],
           "qps_batch": None, "recall_batch": None}
    if has_batch:
        batch_s, _, (offsets, _) = timed["batch"]
        found = np.asarray(offsets, dtype=np.int64)
        rows = adapter.rows_of_offsets(found.ravel()).reshape(found.shape)
        out.update(qps_batch=nq / batch_s, recall_batch=recall_at_k(rows, truth))
    return out


@skips_unsupported
def phase_open(variant: Variant, ds, cfg: Config):
    adapter = make_adapter(variant, ds, cfg)  # imports the library: not counted
    time.sleep(SETTLE_S)
    rss0 = reset_peak()
    parts0 = rss_parts()
    q = ds.queries[0]
    t0 = time.perf_counter()
    adapter.open()
    t1 = time.perf_counter()
    adapter.set_ef(OPEN_EF)
    adapter.query(q)
    t2 = time.perf_counter()
    out = {"open_s": t1 - t0, "first_query_s": t2 - t1, "open_and_query_s": t2 - t0,
           "rss_after_open_mib": rss_growth_mib(rss0),
           "rss_after_open_parts_mib": parts_growth_mib(parts0)}
    adapter.close()
    return out


@skips_unsupported
def phase_quarnel_single(variant: Variant, ds, cfg: Config, subset):
    """Single `insert` calls against insert_batch, on the same first rows.

    Each insert is a write bracket of its own: it flushes the header before
    and after (msync + fdatasync), which is most of its cost."""
    import quarnel_core as q
    metric = quarnel_metric(q, ds.metric)
    data = ds.data[:subset]
    size = quarnel_size_bytes(subset, ds.dim, cfg.db_bytes_per_vector)
    out = {"subset": subset}
    for mode in ("single", "batch"):
        path = cfg.workdir / f"quarnel{variant.links}-{ds.name}-{mode}.db"
        if path.exists():
            path.unlink()
        db = quarnel_engine(q, path, size, metric, variant.links, seed=LEVEL_SEED)
        t0 = time.perf_counter()
        if mode == "single":
            for i in tqdm(range(subset), desc=f"quarnel insert one by one {ds.name}",
                          unit="vec", leave=False, mininterval=1.0):
                db.insert(i, data[i])
        else:
            db.insert_batch(np.arange(subset, dtype=np.uint64), data, [])
        out[f"{mode}_s"] = time.perf_counter() - t0
        db = None
        gc.collect()
        path.unlink()
    return out


@skips_unsupported
def phase_quarnel_into_full(variant: Variant, ds, cfg: Config, count: int):
    """`insert` one by one into the saved full database: the first `count`
    held-out queries become new nodes (ids from n on).

    Each insert flushes what its write bracket dirtied: its new node and the
    level lists it links into, all over the file. The page cache writes back
    whole folios, so where the kernel keeps the file in large folios an
    insert writes far more than it changed; the bytes written per insert
    (the process's block output) show it."""
    adapter = make_adapter(variant, ds, cfg)
    adapter.open()
    rows = ds.queries[:count]
    first_id = len(ds.data)
    times = np.empty(count)
    blocks0 = resource.getrusage(resource.RUSAGE_SELF).ru_oublock
    for i in tqdm(range(count), desc=f"quarnel insert into the full {ds.name}", unit="vec",
                  leave=False, mininterval=1.0):
        t0 = time.perf_counter()
        adapter.db.insert(first_id + i, rows[i])
        times[i] = time.perf_counter() - t0
    blocks = resource.getrusage(resource.RUSAGE_SELF).ru_oublock - blocks0
    adapter.close()
    return {"count": count, "median_s": float(np.median(times)),
            "mean_s": float(times.mean()), "written_bytes_per_insert": 512 * blocks / count}
