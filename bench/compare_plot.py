"""The recall/QPS plot of one data set (matplotlib, log-scale QPS)."""

from __future__ import annotations

import sys

from compare_config import K, LABELS, RECALL_TARGETS


def plot(path, name, ds_result, libs):
    try:
        import matplotlib
    except ImportError:
        print("!! matplotlib is not installed: no plot", file=sys.stderr)
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    meta = ds_result["meta"]
    fig, ax = plt.subplots(figsize=(7.5, 5))
    markers = {"quarnel": "o", "hnswlib": "s", "faiss": "^", "usearch": "D"}
    for lib in libs:
        r = ds_result["libraries"].get(lib) or {}
        if "build" not in r:
            continue
        sweep = r["build"]["sweep"]
        ax.plot([p["recall"] for p in sweep], [p["qps"] for p in sweep],
                marker=markers.get(lib, "o"), markersize=4, linewidth=1.5, label=LABELS[lib])
    for target in RECALL_TARGETS:
        ax.axvline(target, color="grey", linestyle=":", linewidth=0.8)
    ax.set_yscale("log")
    ax.set_xlabel(f"recall@{K}")
    ax.set_ylabel("queries per second (one thread, log scale)")
    ax.set_title(f"{name}: {meta['n']:,} × {meta['dim']}, {meta['metric']}")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
