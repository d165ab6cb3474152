"""Runs the kernel benchmark binary and numpy's peer, then writes the report.

    python run.py BUILD_DIR OUT_DIR [benchmark arguments ...]

Also measures how much CPU other processes used meanwhile (from /proc/stat,
less this run's own children), since a busy machine lowers the
out-of-cache figures.
"""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def busy_seconds() -> float:
    """CPU seconds spent busy by the whole machine since boot."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    # user nice system idle iowait irq softirq steal ...
    busy = fields[0] + fields[1] + fields[2] + fields[5] + fields[6]
    return busy / os.sysconf("SC_CLK_TCK")


def children_seconds() -> float:
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def main():
    build, out = Path(sys.argv[1]), Path(sys.argv[2])
    extra = sys.argv[3:]
    out.mkdir(parents=True, exist_ok=True)
    raw, numpy_json = out / "kernels_raw.json", out / "kernels_numpy.json"
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")

    t0, busy0, own0 = time.time(), busy_seconds(), children_seconds()
    print("== kernels (Google Benchmark)", flush=True)
    subprocess.run([str(build / "kernel_bench"), f"--benchmark_out={raw}",
                    "--benchmark_out_format=json", *extra], check=True, env=env)
    has_numpy = subprocess.run([sys.executable, "-c", "import numpy"],
                               capture_output=True).returncode == 0
    if has_numpy:
        print(f"== numpy data @ q ({sys.executable})", flush=True)
        subprocess.run([sys.executable, str(HERE / "numpy_matvec.py"), str(numpy_json)],
                       check=True, env=env)
    else:
        print("!! this Python has no numpy: numpy's row is left out", file=sys.stderr)
        numpy_json.unlink(missing_ok=True)
    wall = time.time() - t0
    others = max(0.0, (busy_seconds() - busy0) - (children_seconds() - own0))
    load = {"wall_s": wall, "other_cpu_s": others,
            "other_cores_busy": others / wall if wall > 0 else 0.0}
    (out / "kernels_load.json").write_text(json.dumps(load))
    subprocess.run([sys.executable, str(HERE / "report.py"), str(raw), str(numpy_json),
                    str(out / "kernels.md"), str(out / "kernels_load.json")], check=True)
    print(f"== wrote {out / 'kernels.md'}")


if __name__ == "__main__":
    main()
