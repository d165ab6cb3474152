"""The recall/QPS plot of one data set: one panel per pairing at equal
level-0 width, QPS on a log scale, a library keeps its colour and marker."""

from __future__ import annotations

import sys

from bench.compare.config import K, LIBRARIES, RECALL_TARGETS

MARKERS = {"quarnel": "o", "hnswlib": "s", "faiss": "^", "usearch": "D", "faiss16": "v"}


def plot(path, name, ds_result):
    try:
        import matplotlib
    except ImportError:
        print("!! matplotlib is not installed: no plot", file=sys.stderr)
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    meta = ds_result["meta"]
    pairings = [p for p in ds_result["pairings"] if not p.get("skipped")] or \
        ds_result["pairings"][:1]
    if not pairings:
        return
    fig, axes = plt.subplots(1, len(pairings), figsize=(6.5 * len(pairings), 5), sharey=True,
                             squeeze=False)
    colours = {lib: f"C{i}" for i, lib in enumerate(LIBRARIES)}
    for ax, pairing in zip(axes[0], pairings):
        for key in pairing["keys"]:
            r = ds_result["libraries"].get(key) or {}
            if "build" not in r:
                continue
            lib = r["variant"]["lib"]
            sweep = r["build"]["sweep"]
            ax.plot([p["recall"] for p in sweep], [p["qps"] for p in sweep],
                    marker=MARKERS.get(lib, "o"), markersize=4, linewidth=1.5,
                    color=colours.get(lib), label=r["variant"]["label"],
                    linestyle="--" if lib == "faiss16" else "-")
        for target in RECALL_TARGETS:
            ax.axvline(target, color="grey", linestyle=":", linewidth=0.8)
        ax.set_yscale("log")
        ax.set_xlabel(f"recall@{K}")
        ax.set_title(f"level-0 width {pairing['width']}"
                     + (" (skipped)" if pairing.get("skipped") else ""))
        ax.grid(True, which="both", alpha=0.3)
        if ax.lines:
            ax.legend(fontsize="small")
    axes[0][0].set_ylabel("queries per second (one thread, log scale)")
    fig.suptitle(f"{name}: {meta['n']:,} × {meta['dim']}, {meta['metric']}")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
