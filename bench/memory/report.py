"""The memory benchmark's report: memory.md (tables, ratios) and memory.png."""

from __future__ import annotations

from pathlib import Path

import bench.memory.data as data

OURS, PEER = "quarnel", "chromadb"


def _fmt(x: float) -> str:
    if x >= 100:
        return f"{x:,.0f}"
    if x >= 10:
        return f"{x:.1f}"
    return f"{x:.3g}" if x >= 0.01 else f"{x:.2g}"


def _rows(ours: dict, peer: dict | None) -> list[tuple[str, str, float, float | None, str]]:
    """(figure, better, ours, peer, how the ratio reads)."""
    def get(run, path):
        x = run
        for p in path:
            x = x[p]
        return x

    figures = [("memories added per second (`remember_many` / `add`)", "higher", ("adds_per_s",)),
               ("recall p50 (ms)", "lower", ("recall", "p50_ms")),
               ("recall p99 (ms)", "lower", ("recall", "p99_ms")),
               ("recall@10", "higher", ("recall", "recall_at_10"))]
    for field, share in data.SHARE_NAMES.items():
        figures += [(f"filtered recall, {share} match: p50 (ms)", "lower",
                     ("filtered", field, "p50_ms")),
                    (f"filtered recall, {share} match: p99 (ms)", "lower",
                     ("filtered", field, "p99_ms")),
                    (f"filtered recall, {share} match: recall@10", "higher",
                     ("filtered", field, "recall_at_10"))]
    figures += [("open in a fresh process + first query (ms)", "lower", ("open_ms",)),
                ("bytes on disk per memory (used)", "lower", ("bytes_per_memory",)),
                ("bytes on disk per memory (whole file)", "lower", ("file_bytes_per_memory",))]
    out = []
    for label, better, path in figures:
        a = get(ours, path)
        b = get(peer, path) if peer else None
        how = ""
        if b:
            if "recall@10" in label:
                how = f"{a - b:+.3f}"
            elif better == "higher":
                how = f"{a / b:.1f}× higher" if a >= b else f"{b / a:.1f}× lower"
            elif "ms" in label:
                how = f"{b / a:.1f}× faster" if a <= b else f"{a / b:.1f}× slower"
            else:
                how = f"{a / b:.2f}×"
        out.append((label, better, a, b, how))
    return out


def write_report(report: dict, out: Path) -> None:
    runs = report["runs"]
    sizes = sorted({r["n"] for r in runs})
    m = report["machine"]
    v = report["versions"]
    ef = report.get("defaults", {"ef": 64, "filtered_ef": 100})  # runs before they were kept
    lines = ["# quarnel.Memory against chromadb", "",
             f"Machine: {m['cpu']}, {m['cores']} cores, {m['memory_gib']:.1f} GiB, ISA "
             f"{', '.join(m['isa'])}. Versions: python {v['python']}, numpy {v['numpy']}, "
             f"quarnel_core {v['quarnel_core']}, chromadb {v['chromadb']}, wordllama "
             f"{v['wordllama']}" + (f"; quarnel_core built from {report['source']}"
                                    if report.get("source") else "") + ".",
             f"Run: `python -m bench.memory`, {report['started']}, {report['minutes']:.1f} min.", "",
             f"Data: real sentences from the installed docstrings ({report['data']['sentences_found']:,} "
             f"found), embedded by {report['data']['embedder']}; {report['queries']} held-out "
             f"queries; k = {report['k']}; batches of {report['batch']:,} rows. Both stores get "
             f"the same vectors as embeddings, the same texts and metadata, in one process. "
             f"Latencies are per call through each library's Python API, one query per call. "
             f"Filtered: one metadata field equal to \"y\" on the given share of the memories; "
             f"recall@10 against an exact search of the matching memories. chromadb uses its "
             f"default index settings (cosine, M 16, construction and search breadth 100); "
             f"quarnel.Memory its defaults (16 links on level 0 and 8 above, construction breadth 100, "
             f"search breadth {ef['ef']}, {ef['filtered_ef']} for a filtered graph search).", ""]
    for n in sizes:
        ours = next((r for r in runs if r["n"] == n and r["store"] == OURS), None)
        peer = next((r for r in runs if r["n"] == n and r["store"] == PEER), None)
        if ours is None:
            continue
        busy = [f"{r['store']} {r['other_cores_busy']:.2f}" for r in (ours, peer) if r]
        lines += [f"## {n:,} memories", "",
                  f"Other processes kept cores busy during each run: {', '.join(busy)} "
                  f"(of {m['cores']}).", "",
                  "| figure | better | quarnel.Memory | chromadb | quarnel against chromadb |",
                  "|---|---|---|---|---|"]
        for label, better, a, b, how in _rows(ours, peer):
            lines.append(f"| {label} | {better} | {_fmt(a)} | {_fmt(b) if b is not None else '—'} "
                         f"| {how} |")
        if "recall_wide" in ours:
            w = ours["recall_wide"]
            lines += ["", f"quarnel.Memory's plain recall at search breadth {w['ef']} (`recall(..., "
                          f"ef={w['ef']})`): p50 {_fmt(w['p50_ms'])} ms, p99 {_fmt(w['p99_ms'])} ms, "
                          f"recall@10 {w['recall_at_10']:.3f}" + (
                              f" ({peer['recall']['p50_ms'] / w['p50_ms']:.1f}× faster than "
                              f"chromadb's p50)" if peer else "") + "."]
        lines += ["", f"quarnel.Memory's file: {ours['file_size']:,} bytes after "
                      f"{ours['growths']} growth(s) from 64 MiB (it doubles when full).", ""]
    lines += ["![latency and add rate](memory.png)", ""]
    (out / "memory.md").write_text("\n".join(lines))
    _plot(report, out / "memory.png")


def _plot(report: dict, path: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    runs = report["runs"]
    n = max(r["n"] for r in runs)
    largest = {r["store"]: r for r in runs if r["n"] == n}
    fig, axes = plt.subplots(1, 3, figsize=(15, 4.5))
    colours = {OURS: "#1f77b4", PEER: "#ff7f0e"}
    sizes = sorted({r["n"] for r in runs})
    width = 0.38
    for j, store in enumerate((OURS, PEER)):
        rates = [next((r["adds_per_s"] for r in runs if r["n"] == s and r["store"] == store), 0)
                 for s in sizes]
        axes[0].bar([i + (j - 0.5) * width for i in range(len(sizes))], rates, width,
                    label=store, color=colours[store])
    axes[0].set_xticks(range(len(sizes)), [f"{s:,}" for s in sizes])
    axes[0].set_title("memories added per second")
    axes[0].set_xlabel("memories in the store")
    axes[0].legend()

    labels = ["plain"] + [data.SHARE_NAMES[f] for f in data.SHARES]
    for j, store in enumerate((OURS, PEER)):
        r = largest.get(store)
        if r is None:
            continue
        p50 = [r["recall"]["p50_ms"]] + [r["filtered"][f]["p50_ms"] for f in data.SHARES]
        axes[1].bar([i + (j - 0.5) * width for i in range(len(labels))], p50, width,
                    label=store, color=colours[store])
        rec = [r["filtered"][f]["recall_at_10"] for f in data.SHARES]
        axes[2].plot(labels[1:], rec, "o-", label=store, color=colours[store])
    axes[1].set_yscale("log")
    axes[1].set_xticks(range(len(labels)), labels)
    axes[1].set_title(f"recall latency p50 (ms, log), {n:,} memories")
    axes[1].set_xlabel("filter: share of memories that match")
    axes[1].legend()
    axes[2].set_ylim(0.8, 1.005)
    axes[2].axhline(0.95, color="grey", lw=0.8, ls="--")
    axes[2].set_title(f"filtered recall@10, {n:,} memories")
    axes[2].set_xlabel("share of memories that match")
    axes[2].legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
