"""Turns the kernel benchmark's JSON (Google Benchmark) and numpy's JSON into
bench/results/kernels.md.

    python report.py KERNELS.json NUMPY.json OUT.md [LOAD.json]
"""

from __future__ import annotations

import json
import os
import platform
import sys
import time
from collections import defaultdict

DIMS = [96, 128, 256, 384, 768, 1024, 1536]
METRICS = ["cosine", "l2", "ip"]


def machine():
    cpu, flags, mem = platform.processor() or "unknown", set(), None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                elif line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem = int(line.split()[1]) / (1 << 20)
    except OSError:
        pass
    isa = ", ".join(x for x in ("avx2", "fma", "avx512f") if x in flags)
    return f"{cpu}, {os.cpu_count()} cores, {mem:.1f} GiB memory, ISA: {isa}"


def source_revision():
    import subprocess
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    try:
        head = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--",
                                "src/index/distance.cpp", "src/index/distance.h"],
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return head + (" with local changes to the kernels" if dirty else "")


def main():
    kernels_path, numpy_path, out_path = sys.argv[1:4]
    with open(kernels_path) as f:
        kb = json.load(f)
    numpy_res = None
    if os.path.exists(numpy_path):
        with open(numpy_path) as f:
            numpy_res = json.load(f)

    ctx = kb.get("context", {})
    gbps = {}  # (kind, set, metric, dim) -> GB/s
    ns = {}
    bandwidth = {}
    for b in kb["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = b["name"].split("/min_time")[0].split("/real_time")[0]
        parts = name.split("/")
        rate = b.get("bytes_per_second", 0.0) / 1e9
        if parts[0] == "bandwidth":
            probe = parts[1].removesuffix("_again")
            bandwidth[probe] = max(bandwidth.get(probe, 0.0), rate)
            continue
        kind, kset, metric, dim = parts[0], parts[1], parts[2], int(parts[3])
        gbps[(kind, kset, metric, dim)] = rate
        seconds = b.get("time_per_distance")
        ns[(kind, kset, metric, dim)] = None if seconds is None else 1e9 * seconds
    limit = max(bandwidth.values()) if bandwidth else None
    sets = []
    for (_, kset, _, _) in gbps:
        if kset not in sets:
            sets.append(kset)

    lines = ["# Distance kernels", ""]
    lines.append(f"Machine: {machine()}.")
    lines.append(f"Run: {time.strftime('%Y-%m-%d %H:%M')}; caches as Google Benchmark saw them: "
                 + ", ".join(f"L{c['level']} {c['type'].lower()} {c['size'] // 1024} KiB"
                             f"{' ×' + str(c['num_sharing']) if c.get('num_sharing', 0) > 1 else ''}"
                             for c in ctx.get("caches", []))
                 + f". Active kernel set in the engine: **{ctx.get('active_kernels', '?')}**"
                 + (f"; kernels from commit {source_revision()}" if source_revision() else "")
                 + ".")
    if len(sys.argv) > 4 and os.path.exists(sys.argv[4]):
        with open(sys.argv[4]) as f:
            load = json.load(f)
        busy = load.get("other_cores_busy", 0.0)
        lines.append(f"Other processes kept {busy:.2f} cores busy on average during the run"
                     + (" — **the machine was not idle**: the out-of-cache figures shared the "
                        "memory bus, and the timings are noisier than on an idle machine."
                        if busy > 0.2 else "."))
    lines.append("")
    lines.append(
        "The kernels are compiled from `src/index/distance.cpp` with the engine's flags "
        "(`-O3 -ffp-contract=off`, no `-march`: each set picks its instructions by target "
        "attribute) and called through the `KernelSet::distance` pointers, as the engine calls "
        "them. Throughput counts the stored vector's bytes (4·dim per distance; the query stays "
        "in cache). "
        f"The out-of-cache buffer is {int(ctx.get('buffer_bytes', 0)) / (1 << 30):.1f} GiB, "
        "larger than every cache level. Percentages are of the bandwidth limit below; a kernel "
        "a little above 100% read memory in a pattern that the plain sum did not match (the "
        "limit moves by several percent between runs on a shared machine)."
        + (" Google Benchmark reports its own library as a debug build (Debian's package); "
           "the measured code is compiled here with -O3."
           if ctx.get("library_build_type") == "debug" else ""))
    lines.append("")
    if limit:
        lines.append("## The limit: single-thread memory read bandwidth")
        lines.append("")
        lines.append("A plain streaming sum over the same buffer with vector loads, one thread "
                     "(one stream, or two / four parts of the buffer read side by side), run "
                     "before and after the kernels; the best is the limit:")
        lines.append("")
        for k, v in sorted(bandwidth.items()):
            lines.append(f"- `{k}`: **{v:.2f} GB/s**")
        lines.append("")
        lines.append(f"The fractions below are of {limit:.2f} GB/s.")
        lines.append("")

    def table(kind, title, note):
        lines.append(f"## {title}")
        lines.append("")
        lines.append(note)
        lines.append("")
        header = ["set", "metric"] + [str(d) for d in DIMS]
        lines.append("| " + " | ".join(header) + " |")
        lines.append("|" + "---|" * len(header))
        for kset in sets:
            for metric in METRICS:
                row = [kset, metric]
                for d in DIMS:
                    v = gbps.get((kind, kset, metric, d))
                    if v is None:
                        row.append("—")
                    elif kind == "incache":
                        t = ns.get((kind, kset, metric, d))
                        row.append(f"{v:.1f} ({t:.1f} ns)" if t is not None else f"{v:.1f}")
                    elif limit:
                        row.append(f"{v:.2f} ({100 * v / limit:.0f}%)")
                    else:
                        row.append(f"{v:.2f}")
                lines.append("| " + " | ".join(row) + " |")
        if kind == "stream" and numpy_res:
            row = ["numpy `data @ q`", "dot"]
            by_dim = {r["dim"]: r for r in numpy_res["results"]}
            for d in DIMS:
                r = by_dim.get(d)
                if r is None:
                    row.append("—")
                elif limit:
                    row.append(f"{r['stream_gbps']:.2f} ({100 * r['stream_gbps'] / limit:.0f}%)")
                else:
                    row.append(f"{r['stream_gbps']:.2f}")
            lines.append("| " + " | ".join(row) + " |")
        if kind == "incache" and numpy_res:
            row = ["numpy `data @ q`", "dot"]
            by_dim = {r["dim"]: r for r in numpy_res["results"]}
            for d in DIMS:
                r = by_dim.get(d)
                row.append("—" if r is None else f"{r['incache_gbps']:.1f} (block)")
            lines.append("| " + " | ".join(row) + " |")
        lines.append("")

    table("stream", "Out of cache: one query against a stream of vectors (GB/s, % of the limit)",
          "Every vector of the buffer in storage order, one kernel call per vector; numpy's "
          "matrix-vector product over the same bytes as the peer (one BLAS call, one thread).")
    table("random", "Out of cache, random order (GB/s, % of the limit)",
          "The same buffer visited one vector at a time in a random order, as a graph search "
          "reads vectors: bound by memory latency, not bandwidth.")
    table("incache", "In cache: the same pair of vectors (GB/s, ns per distance)",
          "One pair of vectors again and again: arithmetic plus the indirect call. numpy's "
          "row is a 256 KiB block of rows times q, again and again (one call per block).")
    if numpy_res:
        info = numpy_res.get("info", {})
        lines.append(f"numpy {info.get('numpy', '?')}, BLAS: {info.get('blas', '?')}"
                     + (f", thread pools: {info['threadpools']}" if info.get("threadpools")
                        else "") + ".")
        lines.append("")
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
