"""The markdown report: per data set, one table per pairing at equal level-0
width with ours, each peer and ours/peer, the notes under it and the full ef
sweep."""

from __future__ import annotations

import time
from pathlib import Path

from bench.compare.config import (EF_CONSTRUCTION, EF_SWEEP, K, OPEN_EF, PAIRINGS,
                                  RECALL_TARGETS, THREADS_PASSES, THREADS_RECALL, Variant)
from bench.compare.recall import qps_at_recall


def fmt(x, digits=3):
    if x is None:
        return "—"
    if isinstance(x, str):
        return x
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    if abs(x) >= 100:
        return f"{x:.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.{digits}g}"


def ratio(ours, peer):
    if ours is None or peer is None or not isinstance(ours, (int, float)) or \
            not isinstance(peer, (int, float)) or peer == 0:
        return "—"
    return f"{ours / peer:.2f}×"


def figures_of(lib_result):
    """The table's figures for one library variant: {key: value or text}."""
    if lib_result is None or "error" in lib_result or "build" not in lib_result:
        return None
    b = lib_result["build"]
    o = lib_result.get("open", {})
    f = {"build_s": b.get("build_s")}
    for target in RECALL_TARGETS:
        qps, exact = qps_at_recall(b["sweep"], target)
        if qps is None:
            f[f"qps@{target}"] = "not reached"
        else:
            f[f"qps@{target}"] = qps if exact else f"≥ {fmt(qps)}"
            f[f"qps@{target}_value"] = qps
    best = max(b["sweep"], key=lambda p: (p["recall"], p["qps"]))
    f["best_recall"] = best["recall"]
    f["best_recall_ef"] = best["ef"]
    f["bytes_per_vector"] = b.get("bytes_per_vector")
    f["file_bytes_per_vector"] = b.get("file_bytes_per_vector")
    f["open_ms"] = 1e3 * o["open_and_query_s"] if "open_and_query_s" in o else None
    f["peak_rss_mib"] = b.get("peak_rss_growth_mib")
    f["open_rss_mib"] = o.get("rss_after_open_mib")
    f["build_rss_file_mib"] = (b.get("rss_after_build_parts_mib") or {}).get("file")
    f["open_rss_file_mib"] = (o.get("rss_after_open_parts_mib") or {}).get("file")
    single = lib_result.get("single")
    if single and "single_s" in single:
        n = lib_result["n"]
        per_insert_overhead = (single["single_s"] - single["batch_s"]) / single["subset"]
        f["single_extrapolated_s"] = b["build_s"] + n * per_insert_overhead
        f["single_rate"] = single["subset"] / single["single_s"]
        f["batch_rate_subset"] = single["subset"] / single["batch_s"]
    into_full = lib_result.get("into_full")
    if into_full and "median_s" in into_full:
        f["into_full_median_ms"] = 1e3 * into_full["median_s"]
        f["into_full_rate"] = 1 / into_full["mean_s"]
        f["into_full_written_mb"] = into_full["written_bytes_per_insert"] / 1e6
    if lib_result.get("variant", {}).get("lib") == "quarnel":
        unreachable = b.get("unreachable_nodes")
        f["unreachable_nodes"] = "n/a" if unreachable is None else unreachable
        t = b.get("threads")
        if t:
            f["qps_1_thread"] = f"{fmt(t['qps_1'])} (ef {t['ef']})"
            f["qps_2_threads"] = f"{fmt(t['qps_2_threads'])} ({t['qps_2_threads'] / t['qps_1']:.2f}×)"
            f["qps_batch"] = "n/a" if t["qps_batch"] is None else \
                f"{fmt(t['qps_batch'])} ({t['qps_batch'] / t['qps_1']:.2f}×)"
            if "control_2_threads_ratio" in t:
                f["threads_control"] = (f"{t['control_2_threads_ratio']:.2f}× "
                                        f"({t['control_us']:.0f} µs a call)")
    return f


ROWS = [
    # key, label, better
    ("build_s", "build time, one batch call (s)", "lower"),
    ("single_extrapolated_s", "build time, one `insert` per vector, extrapolated (s) ¹", "lower"),
    *((f"qps@{t}", f"QPS at recall@{K} = {t:.2f}", "higher") for t in RECALL_TARGETS),
    ("best_recall", f"best recall@{K} on the sweep", "higher"),
    ("bytes_per_vector", "bytes on disk per vector ²", "lower"),
    ("open_ms", "open saved index + first query (ms) ³", "lower"),
    ("peak_rss_mib", "peak RSS growth, build + first 100 queries (MiB)", "lower"),
    ("open_rss_mib", "RSS growth after open + first query (MiB)", "lower"),
    ("unreachable_nodes", "live nodes with no level-0 path from the entry point ⁴", "lower"),
    ("qps_1_thread", f"QPS at the first ef reaching recall {THREADS_RECALL:.2f}, one thread ⁵",
     "higher"),
    ("qps_2_threads", "QPS there, two Python threads on one engine (× one thread) ⁵", "higher"),
    ("qps_batch", "QPS there, `search_batch` on every core of the run (× one thread) ⁵", "higher"),
    ("threads_control", "two Python threads / one on a call as long as a query, no engine in it ⁵",
     "higher"),
]
OURS_ONLY = {"unreachable_nodes", "qps_1_thread", "qps_2_threads", "qps_batch",
             "threads_control"}


def cell(key, figs):
    """The table cell of one figure."""
    v = figs.get(key)
    text = v if isinstance(v, str) else fmt(v)
    if key == "best_recall":
        text = f"{fmt(v)} (ef {figs['best_recall_ef']})"
    file_key = {"peak_rss_mib": "build_rss_file_mib", "open_rss_mib": "open_rss_file_mib"}.get(key)
    if file_key and (figs.get(file_key) or 0) >= 1.0:
        text += f" (file {fmt(figs[file_key])})"
    return text


def label_of(key: str, result: dict | None) -> str:
    v = (result or {}).get("variant")
    if v:
        return v["label"]
    lib, width = key.split("@")
    return Variant(lib, int(width)).label


def pairing_table(keys, results) -> list[str]:
    """ours (keys[0]) against each peer: figure, better, ours, peer, ours/peer."""
    figs = {k: figures_of(results.get(k)) for k in keys}
    ours_key, peers = keys[0], keys[1:]
    ours = figs[ours_key]
    header = ["figure", "better", label_of(ours_key, results.get(ours_key))]
    for p in peers:
        header += [label_of(p, results.get(p)), f"ours/{p.split('@')[0]}"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for key, label, better in ROWS:
        row = [label, better]
        ov = ours.get(key) if ours else None
        row.append(cell(key, ours) if ours and key in ours else "—")
        for p in peers:
            pf = figs.get(p)
            if pf is None:
                err = results.get(p, {}) or {}
                row += ["skipped" if err.get("skipped") else "failed", "—"]
            elif key == "single_extrapolated_s":
                row += ["—", ratio(ov, pf.get("build_s")) + " vs batch" if ov else "—"]
            elif key in OURS_ONLY:
                row += ["—", "—"]
            elif key.startswith("qps@"):
                row += [cell(key, pf), ratio(ours.get(key + "_value") if ours else None,
                                             pf.get(key + "_value"))]
            else:
                row += [cell(key, pf), ratio(ov, pf.get(key))]
        lines.append("| " + " | ".join(row) + " |")
    return lines


def pairing_markdown(pairing, results, efs) -> list[str]:
    keys = pairing["keys"]
    width = pairing["width"]
    ours_key = keys[0]
    peers = ", ".join(label_of(k, results.get(k)) for k in keys[1:]) or "no peer"
    lines = [f"### Level-0 width {width}: {label_of(ours_key, results.get(ours_key))} "
             f"against {peers}", ""]
    if pairing.get("skipped"):
        return lines + [f"Skipped: {pairing['skipped']}", ""]
    lines += pairing_table(keys, results)
    lines.append("")
    ours = figures_of(results.get(ours_key))
    if ours:
        lines.append(f"quarnel_core file size per vector (allocated up front, fixed): "
                     f"{fmt(ours.get('file_bytes_per_vector'))} bytes; used space per vector: "
                     f"{fmt(ours.get('bytes_per_vector'))} bytes.")
        if ours.get("single_rate"):
            single = results[ours_key]["single"]
            lines.append(f"One-by-one `insert` on the first {single['subset']:,} vectors: "
                         f"{fmt(ours['single_rate'])} inserts/s, against "
                         f"{fmt(ours['batch_rate_subset'])} vectors/s for `insert_batch` "
                         f"of the same rows.")
        if ours.get("into_full_rate"):
            into_full = results[ours_key]["into_full"]
            lines.append(f"One-by-one `insert` of {into_full['count']:,} held-out vectors into "
                         f"the full database, after the sweep: {fmt(ours['into_full_rate'])} "
                         f"inserts/s (median {ours['into_full_median_ms']:.1f} ms), "
                         f"{ours['into_full_written_mb']:.2f} MB written per insert: the page "
                         f"cache writes back whole folios, which can be large.")
        lines.append("")
    for key in keys:
        r = results.get(key) or {}
        if "error" in r:
            first = r["error"].strip().splitlines()[-1]
            lines.append(f"- {label_of(key, r)}: {'skipped' if r.get('skipped') else 'failed'}: "
                         f"{first}")
    lines.append("")
    present = [k for k in keys if figures_of(results.get(k))]
    lines.append(f"<details><summary>ef sweep at width {width}: recall@{K} / QPS</summary>")
    lines.append("")
    header = ["ef"] + [label_of(k, results[k]) for k in present]
    lines.append("| " + " | ".join(header) + " |")
    lines.append("|" + "---|" * len(header))
    for i, ef in enumerate(efs):
        row = [str(ef)]
        for k in present:
            p = results[k]["build"]["sweep"][i]
            row.append(f"{p['recall']:.4f} / {p['qps']:,.0f}")
        lines.append("| " + " | ".join(row) + " |")
    lines += ["", "</details>", ""]
    return lines


def real_set_line(info: dict, meta: dict) -> str:
    sources = info.get("sources", {})
    top = ", ".join(f"{name} {count:,}" for name, count in list(sources.items())[:6])
    others = sum(list(sources.values())[6:])
    return (f"Real sentences: {info['sentences_found']:,} unique prose sentences found in "
            f"{info['files_read']:,} source files of the standard library and "
            f"{len(sources) - 1} installed distributions ({top}"
            + (f", others {others:,}" if others else "") + f"); {meta['n']:,} inserted, "
            f"{meta['n_queries']:,} held out as queries"
            + (f", {info['duplicate_vectors_dropped']:,} dropped as repeated vectors"
               if info.get("duplicate_vectors_dropped") else "")
            + f". Collected in {info['collect_s']:.1f} s, embedded in {info['embed_s']:.1f} s"
            + (" (read from the cache this run)." if info.get("cached") else "."))


def dataset_markdown(name, ds_result) -> list[str]:
    meta = ds_result["meta"]
    lines = [f"## {name}: {meta['n']:,} vectors, dim {meta['dim']}, {meta['metric']}, "
             f"{meta['n_queries']:,} queries", ""]
    if meta.get("real"):
        lines += [real_set_line(meta["real"], meta), ""]
    for pairing in ds_result["pairings"]:
        lines += pairing_markdown(pairing, ds_result["libraries"], ds_result["efs"])
    lines.append(f"![recall against QPS](recall_qps_{name}.png)")
    lines.append("")
    return lines


def pairings_text() -> str:
    return "; ".join(
        f"width {w}: " + " against ".join(
            [Variant(libs[0], w).label,
             ", ".join(Variant(lib, w).label for lib in libs[1:] if lib != "faiss16")])
        for w, libs in PAIRINGS.items())


NOTES = (
    "¹ Each `insert` is a write bracket of its own: it flushes the header twice "
    "(msync + fdatasync before and after). Measured on a subset against `insert_batch` "
    "of the same rows; the extrapolation is the full batch build plus N times the "
    "per-insert overhead measured on the subset. The ratio is against the peer's batch "
    "build.  \n"
    "² quarnel_core: the database's used space as the file checker `quarnel.check` counts "
    "it (write_offset − 4096) / N; the file itself is allocated at its full fixed size up "
    "front (given below each table). Peers: size of the saved index file / N.  \n"
    "³ In a fresh child process, with the file in the page cache (warm): quarnel_core "
    "reopens the database (a mapping, read lazily); peers load the index file. First "
    f"query at ef {OPEN_EF}.  \n"
    "⁴ After each build, `quarnel.check.check_file` on the closed file: live nodes that no "
    "level-0 path from the entry point reaches. \"n/a\": the installed checker does not "
    "count them.  \n"
    f"⁵ quarnel_core only, at the first ef of the sweep with recall ≥ {THREADS_RECALL:.2f}: "
    "the queries one at a time on one thread; on two Python threads, each asking every "
    "query of the one engine (`search_knn` releases the interpreter lock); and in one "
    f"`search_batch(queries, {K}, ef, num_threads=0)` call over every core the run may use; "
    "and, as the ceiling the interpreter and the machine set, one and two Python threads of "
    "`hashlib.sha256` calls sized to take as long as one query (they release the lock as "
    "`search_knn` does, with no memory reads: `bench/compare/thread_ceiling.py`); all timed in "
    f"turns, at least {THREADS_PASSES} passes each, the fastest counting. In brackets: the "
    "ratio to one thread. \"n/a\": this build has no `search_batch`. The peers stay "
    "single-threaded.  \n"
    "Memory: each library's build and open run in a forked child of their own; growth is "
    "measured from the "
    "child's resident set at its start (VmHWM reset through /proc/self/clear_refs). "
    "quarnel_core's resident set includes the pages of its mapped file that the process "
    "maps (\"file\" in the cell): the kernel maps whole runs of page-cache pages around "
    "each fault, so a first query on a warm file can map most of it; those pages are page "
    "cache, shared and reclaimable, not memory of the process's own.  \n"
    "`FAISS M=…, … on level 0` is FAISS HNSWFlat with `set_nb_neighbors(0, M)`: "
    "as many links on level 0 as above, to tell the graph's shape apart from the rest.")


def machine_lines(m: dict, source: str | None) -> list[str]:
    """The machine and the versions measured, one line each."""
    usable = m.get("usable_cores", m["cores"])
    cores = f"{m['cores']} cores" + (f" (the run pinned to {usable})" if usable != m["cores"] else "")
    return [f"Machine: {m['cpu']}, {cores}, {m['memory_gib']:.1f} GiB memory, "
            f"Linux {m['kernel']}, ISA: {', '.join(m['isa']) or '—'}.",
            "Versions: " + ", ".join(f"{k} {val}" for k, val in m["versions"].items() if val)
            + (f"; quarnel_core built from commit {source}" if source else "") + "."]


def write_markdown(path, results):
    lines = ["# quarnel_core against hnswlib, FAISS and usearch", ""]
    lines += machine_lines(results["machine"], results.get("source"))
    lines.append(f"Run: `{results['command']}` ({results['mode']}), "
                 f"{time.strftime('%Y-%m-%d %H:%M', time.localtime(results['started']))}, "
                 f"{results.get('elapsed_s', 0) / 60:.1f} min.")
    busy = results.get("other_cores_busy")
    if busy is not None:
        lines.append(f"Other processes kept {busy:.2f} cores busy on average during the run"
                     + (" — **the machine was not idle**: timings are noisier and lower than "
                        "on an idle machine." if busy > 0.2 else "."))
    lines.append("")
    lines.append(
        "All libraries run in one process, single-threaded (OMP_NUM_THREADS=1, hnswlib "
        "`set_num_threads(1)`, FAISS `omp_set_num_threads(1)`, usearch `threads=1`), one query "
        f"per call through each library's Python API, k = {K}. quarnel_core keeps `max_links` "
        "links on level 0 and half as many above, the peers keep 2·M on level 0 and M above, "
        f"so the libraries are paired at **equal width**: {pairings_text()}; construction breadth "
        f"{EF_CONSTRUCTION} everywhere. Figures compare at equal recall (interpolated on the "
        f"ef sweep {EF_SWEEP[0]}…{EF_SWEEP[-1]}), never at equal ef. Ratios are ours/peer "
        "within a pairing; the `better` column says which direction is better for the figure. "
        "\"≥ x\" marks a QPS where even the smallest ef is above the recall target (a lower "
        "bound); \"not reached\" means the sweep never gets there. The sweep opens the saved "
        "indexes of a pairing side by side in one process and times them in turns: at each "
        "ef one pass over the queries per library, round after round, the fastest pass of "
        "each counting, so that the machine's slow spells fall on every library alike. A "
        "build is one call: each library builds twice, the second time after the sweep and "
        "in the reverse order of the libraries, and the faster build counts.")
    lines.append("")
    lines.append(NOTES)
    lines.append("")
    for name, ds_result in results["datasets"].items():
        lines += dataset_markdown(name, ds_result)
    Path(path).write_text("\n".join(lines) + "\n")
