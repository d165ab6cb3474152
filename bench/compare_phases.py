"""The measured phases; each runs in a forked child and returns a dict.

  build + sweep   build the whole set, then recall@10 and QPS at every ef
  open            open the saved index and answer a first query
  threads         quarnel_core at one ef: one thread, two Python threads on
                  one engine, and search_batch over all cores (inside build)
  single          quarnel_core's one-by-one `insert` against `insert_batch`

A phase that cannot make its variant (Unsupported) returns {"error": why,
"skipped": True}.
"""

from __future__ import annotations

import gc
import os
import threading
import time

import numpy as np

from compare_adapters import (ADAPTERS, Unsupported, quarnel_engine, quarnel_metric,
                              quarnel_size_bytes)
from compare_config import (MAX_PASSES, MIN_TIMED_S, OPEN_EF, SETTLE_S, THREADS_RECALL, Config,
                            Variant, tqdm)
from compare_proc import (parts_growth_mib, peak_growth_mib, reset_peak, rss_growth_mib,
                          rss_parts)
from datasets import recall_at_k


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


def timed_passes(run, passes: int) -> tuple[float, int, object]:
    """(fastest time, passes done, last result) of run() repeated at least
    `passes` times, more while under MIN_TIMED_S, up to MAX_PASSES. The
    machine's noise only ever adds time; the collector stays off while timing."""
    elapsed, spent, done, result = float("inf"), 0.0, 0, None
    while done < passes or (spent < MIN_TIMED_S and done < MAX_PASSES):
        done += 1
        gc.collect()
        gc.disable()
        t0 = time.perf_counter()
        result = run()
        this = time.perf_counter() - t0
        gc.enable()
        elapsed = min(elapsed, this)
        spent += this
    return elapsed, done, result


@skips_unsupported
def phase_build_and_sweep(variant: Variant, ds, truth, cfg: Config, efs):
    adapter = make_adapter(variant, ds, cfg)  # imports the library: not counted
    rss0 = reset_peak()
    parts0 = rss_parts()
    out = adapter.build(ds.data, f"{variant.key} build {ds.name}")
    out["rss_after_build_mib"] = rss_growth_mib(rss0)
    out["rss_after_build_parts_mib"] = parts_growth_mib(parts0)
    # Write back what the build left dirty (quarnel_core's mapped file) now,
    # untimed, so that the kernel's background writeback does not run during
    # the timed queries.
    t0 = time.perf_counter()
    os.sync()
    out["sync_after_build_s"] = time.perf_counter() - t0
    # The kernel finishes its part of that work (journal, writeback) on the
    # other core for a moment after; on a two-core machine it would slow the
    # first timed passes down.
    time.sleep(SETTLE_S)
    queries = ds.queries
    # Warm-up: touch the code paths and the upper levels once.
    adapter.set_ef(OPEN_EF)
    for q in queries[: min(100, len(queries))]:
        adapter.query(q)
    sweep = []
    bar = tqdm(efs, desc=f"{variant.key} sweep {ds.name}", unit="ef", leave=False)
    query = adapter.query

    def one_pass():
        return [query(q) for q in queries]

    for ef in bar:
        adapter.set_ef(ef)
        elapsed, done, answers = timed_passes(one_pass, cfg.passes)
        rows = [adapter.rows(a) for a in answers]
        recall = recall_at_k(rows, truth)
        sweep.append({"ef": ef, "recall": recall, "qps": len(queries) / elapsed,
                      "latency_us": 1e6 * elapsed / len(queries), "passes": done})
        if hasattr(bar, "set_postfix"):
            bar.set_postfix(recall=f"{recall:.3f}", qps=f"{len(queries) / elapsed:.0f}",
                            refresh=False)
    out["sweep"] = sweep
    out["peak_rss_growth_mib"] = peak_growth_mib(rss0)
    if variant.lib == "quarnel":
        out["threads"] = measure_threads(adapter, ds, truth, sweep, cfg.passes)
    out.update(adapter.save())
    return out


def measure_threads(adapter, ds, truth, sweep, passes: int) -> dict:
    """QPS at the first ef of the sweep whose recall reaches THREADS_RECALL:
    one thread, two Python threads calling search_knn on the one engine
    (each over all queries), and search_batch over all cores (None when the
    module has none)."""
    ef = next((p["ef"] for p in sweep if p["recall"] >= THREADS_RECALL), sweep[-1]["ef"])
    adapter.set_ef(ef)
    queries, query = ds.queries, adapter.query

    def one_pass():
        for q in queries:
            query(q)

    def two_threads():
        threads = [threading.Thread(target=one_pass) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    nq = len(queries)
    one_s, _, _ = timed_passes(one_pass, passes)
    two_s, _, _ = timed_passes(two_threads, passes)
    out = {"ef": ef, "qps_1": nq / one_s, "qps_2_threads": 2 * nq / two_s,
           "qps_batch": None, "recall_batch": None}
    if adapter.search_batch(queries[:1]) is not None:
        batch_s, _, (offsets, _) = timed_passes(lambda: adapter.search_batch(queries), passes)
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
        db = quarnel_engine(q, path, size, metric, variant.links)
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
