"""The markdown report: one table per data set with ours, each peer and
ours/peer, the notes under it and the full ef sweep."""

from __future__ import annotations

import time
from pathlib import Path

from compare_config import EF_CONSTRUCTION, EF_SWEEP, K, LABELS, M, OPEN_EF, RECALL_TARGETS
from compare_recall import qps_at_recall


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
    """The table's figures for one library: {key: (value, note)}."""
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
    return f


ROWS = [
    # key, label, better
    ("build_s", "build time, one batch call (s)", "lower"),
    ("single_extrapolated_s", "build time, one `insert` per vector, extrapolated (s) ¹", "lower"),
    ("qps@0.9", "QPS at recall@10 = 0.90", "higher"),
    ("qps@0.95", "QPS at recall@10 = 0.95", "higher"),
    ("qps@0.99", "QPS at recall@10 = 0.99", "higher"),
    ("best_recall", "best recall@10 on the sweep", "higher"),
    ("bytes_per_vector", "bytes on disk per vector ²", "lower"),
    ("open_ms", "open saved index + first query (ms) ³", "lower"),
    ("peak_rss_mib", "peak RSS growth, build + queries (MiB)", "lower"),
    ("open_rss_mib", "RSS growth after open + first query (MiB)", "lower"),
]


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


def dataset_markdown(name, ds_result, libs):
    lines = []
    meta = ds_result["meta"]
    lines.append(f"## {name}: {meta['n']:,} vectors, dim {meta['dim']}, {meta['metric']}, "
                 f"{meta['n_queries']:,} queries")
    lines.append("")
    figs = {lib: figures_of(ds_result["libraries"].get(lib)) for lib in libs}
    ours = figs.get("quarnel")
    peers = [lib for lib in libs if lib != "quarnel"]
    header = ["figure", "better", LABELS["quarnel"]]
    for p in peers:
        header += [LABELS[p], f"ours/{p}"]
    lines.append("| " + " | ".join(header) + " |")
    lines.append("|" + "---|" * len(header))
    for key, label, better in ROWS:
        row = [label, better]
        ov = ours.get(key) if ours else None
        row.append(cell(key, ours) if ours else "—")
        for p in peers:
            pf = figs.get(p)
            if pf is None:
                err = ds_result["libraries"].get(p, {}) or {}
                row += ["skipped" if err.get("skipped") else "failed", "—"]
                continue
            if key == "single_extrapolated_s":
                pv = None
                row += ["—", ratio(ov, pf.get("build_s")) + " vs batch" if ov else "—"]
                continue
            pv = pf.get(key)
            text = cell(key, pf)
            if key.startswith("qps@"):
                row += [text, ratio(ours.get(key + "_value") if ours else None,
                                    pf.get(key + "_value"))]
            else:
                row += [text, ratio(ov, pv)]
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    if ours:
        lines.append(f"quarnel_core file size per vector (allocated up front, fixed): "
                     f"{fmt(ours.get('file_bytes_per_vector'))} bytes; used space per vector: "
                     f"{fmt(ours.get('bytes_per_vector'))} bytes.")
        if ours.get("single_rate"):
            single = ds_result["libraries"]["quarnel"]["single"]
            lines.append(f"One-by-one `insert` on the first {single['subset']:,} vectors: "
                         f"{fmt(ours['single_rate'])} inserts/s, against "
                         f"{fmt(ours['batch_rate_subset'])} vectors/s for `insert_batch` "
                         f"of the same rows.")
        lines.append("")
    for lib in libs:
        r = ds_result["libraries"].get(lib) or {}
        if "error" in r:
            first = r["error"].strip().splitlines()[-1]
            lines.append(f"- {LABELS[lib]}: {'skipped' if r.get('skipped') else 'failed'}: {first}")
    lines.append("")
    # The sweep itself.
    lines.append("<details><summary>ef sweep: recall@10 / QPS</summary>")
    lines.append("")
    present = [lib for lib in libs if figs.get(lib)]
    header = ["ef"] + [LABELS[lib] for lib in present]
    lines.append("| " + " | ".join(header) + " |")
    lines.append("|" + "---|" * len(header))
    for i, ef in enumerate(ds_result["efs"]):
        row = [str(ef)]
        for lib in present:
            p = ds_result["libraries"][lib]["build"]["sweep"][i]
            row.append(f"{p['recall']:.4f} / {p['qps']:,.0f}")
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    lines.append("</details>")
    lines.append("")
    lines.append(f"![recall against QPS](recall_qps_{name}.png)")
    lines.append("")
    return lines


def write_markdown(path, results, libs):
    m = results["machine"]
    v = m["versions"]
    lines = ["# quarnel_core against hnswlib, FAISS and usearch", ""]
    lines.append(f"Machine: {m['cpu']}, {m['cores']} cores, "
                 f"{m['memory_gib']:.1f} GiB memory, Linux {m['kernel']}, "
                 f"ISA: {', '.join(m['isa']) or '—'}.")
    lines.append("Versions: " + ", ".join(f"{k} {val}" for k, val in v.items() if val)
                 + (f"; quarnel_core built from commit {results['source']}"
                    if results.get("source") else "") + ".")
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
        f"per call through each library's Python API, k = {K}. Every index has M = {M} and "
        f"construction breadth {EF_CONSTRUCTION}; note that **the peers keep 2·M = 32 links on "
        "level 0, quarnel_core keeps 16**, so at equal ef a peer's search sees more "
        "neighbours per hop. Figures compare at equal recall (interpolated on the ef sweep "
        f"{EF_SWEEP[0]}…{EF_SWEEP[-1]}), never at equal ef. Ratios are ours/peer; the "
        "`better` column says which direction is better for the figure. \"≥ x\" marks a "
        "QPS where even the smallest ef is above the recall target (a lower bound); \"not "
        "reached\" means the sweep never gets there.")
    lines.append("")
    lines.append(
        "¹ Each `insert` is a write bracket of its own: it flushes the header twice "
        "(msync + fdatasync before and after). Measured on a subset against `insert_batch` "
        "of the same rows; the extrapolation is the full batch build plus N times the "
        "per-insert overhead measured on the subset. The ratio is against the peer's batch "
        "build.  \n"
        "² quarnel_core: the database's used space (write_offset − 4096) / N; the file itself "
        "is allocated at its full fixed size up front (given below each table). Peers: size "
        "of the saved index file / N.  \n"
        "³ In a fresh child process, with the file in the page cache (warm): quarnel_core "
        f"reopens the database (a mapping, read lazily); peers load the index file. First "
        f"query at ef {OPEN_EF}.  \n"
        "Memory: each library's phases run in a forked child; growth is measured from the "
        "child's resident set at its start (VmHWM reset through /proc/self/clear_refs). "
        "quarnel_core's resident set includes the pages of its mapped file that the process "
        "maps (\"file\" in the cell): the kernel maps whole runs of page-cache pages around "
        "each fault, so a first query on a warm file can map most of it; those pages are page "
        "cache, shared and reclaimable, not memory of the process's own.  \n"
        "`FAISS, 16 links on level 0` is FAISS HNSWFlat with `set_nb_neighbors(0, 16)`: the "
        "same graph shape as quarnel_core's, to tell the cost of the narrower level 0 apart "
        "from the rest.")
    lines.append("")
    for name, ds_result in results["datasets"].items():
        lines += dataset_markdown(name, ds_result, libs)
    Path(path).write_text("\n".join(lines) + "\n")
