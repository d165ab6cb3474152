"""numpy's `data @ q` (float32 matrix-vector, one thread) as a peer of the
distance kernels: the same dimensions, over a buffer of the same size as the
kernel benchmark's (QUARNEL_BENCH_BUFFER_MIB, default 2048), reported as GB/s
of vector data scanned. Writes JSON to the path given (or stdout).

Run with OMP_NUM_THREADS=1 / OPENBLAS_NUM_THREADS=1 set before start (the
run_kernels.sh script does), so that the BLAS runs one thread.
"""

from __future__ import annotations

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import json
import sys
import time

import numpy as np

DIMS = [96, 128, 256, 384, 768, 1024, 1536]


def blas_info():
    info = {"numpy": np.__version__}
    try:
        cfg = np.show_config(mode="dicts")
        blas = cfg.get("Build Dependencies", {}).get("blas", {})
        info["blas"] = f"{blas.get('name', '?')} {blas.get('version', '')}".strip()
    except Exception:  # noqa: BLE001 - information only
        pass
    try:
        from threadpoolctl import threadpool_info
        info["threadpools"] = [
            {k: p.get(k) for k in ("internal_api", "num_threads", "architecture", "version")}
            for p in threadpool_info()]
    except ImportError:
        pass
    return info


def best_of(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), float(np.median(times))


def main():
    mib = max(1024, int(os.environ.get("QUARNEL_BENCH_BUFFER_MIB", "2048")))
    total_floats = (mib << 20) // 4
    rng = np.random.default_rng(1)
    out = {"buffer_bytes": total_floats * 4, "info": blas_info(), "results": []}
    for dim in DIMS:
        rows = total_floats // dim
        data = np.empty((rows, dim), dtype=np.float32)
        # Filled in chunks so that the generator's temporaries stay small.
        step = max(1, (64 << 20) // (4 * dim))
        for s in range(0, rows, step):
            data[s:s + step] = rng.random((min(step, rows - s), dim), dtype=np.float32) - 0.5
        q = (rng.random(dim, dtype=np.float32) - 0.5).astype(np.float32)
        result = np.empty(rows, dtype=np.float32)

        def stream():
            np.matmul(data, q, out=result)

        stream()  # warm-up
        best, median = best_of(stream, 5)
        # In cache: a block of rows small enough for L2.
        small = np.ascontiguousarray(data[: max(1, (256 << 10) // (4 * dim))])
        small_out = np.empty(len(small), dtype=np.float32)
        reps = 2000

        def incache():
            for _ in range(reps):
                np.matmul(small, q, out=small_out)

        incache()
        ic_best, _ = best_of(incache, 3)
        out["results"].append({
            "dim": dim,
            "rows": rows,
            "stream_gbps": data.nbytes / best / 1e9,
            "stream_gbps_median": data.nbytes / median / 1e9,
            "incache_gbps": small.nbytes * reps / ic_best / 1e9,
            "incache_rows": len(small),
        })
        print(f"numpy data @ q, dim {dim:>4}: {data.nbytes / best / 1e9:6.2f} GB/s streaming, "
              f"{small.nbytes * reps / ic_best / 1e9:6.2f} GB/s in cache", file=sys.stderr)
        del data, result
    text = json.dumps(out, indent=1)
    if len(sys.argv) > 1:
        with open(sys.argv[1], "w") as f:
            f.write(text)
    else:
        print(text)


if __name__ == "__main__":
    main()
