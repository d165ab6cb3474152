"""quarnel_core against hnswlib, FAISS (IndexHNSWFlat) and usearch.

Run through bench/run_compare.sh, which makes the environment. For each data
set (see datasets.py) and each library, in one process, single-threaded:

  build       the whole set in one batch call (quarnel_core: insert_batch);
              quarnel_core one `insert` per vector on a subset, extrapolated
  sweep       recall@10 and queries per second at ef 10 ... 512, one query at
              a time through the library's Python API, k = 10
  at recall   QPS at recall@10 0.90 / 0.95 / 0.99, interpolated on the sweep
  disk        bytes per vector of the saved index
  open        time to open the saved index and answer a first query
  memory      peak resident-set growth of the build + sweep phase, and the
              resident set after open + first query

Every library's phases run in forked children, so that each starts from the
same resident set and none sees another's allocations; the peers are imported
only inside those children.

Output: OUT/compare.md (tables, machine description), OUT/compare.json (raw
numbers) and OUT/recall_qps_<dataset>.png.
"""

from __future__ import annotations

import os

# Single-threaded everywhere, before numpy or any library is imported.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import gc
import importlib.metadata
import json
import platform
import shutil
import struct
import sys
import tempfile
import time
import traceback
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from datasets import DATASETS, ground_truth, make_dataset, recall_at_k  # noqa: E402

try:
    from tqdm import tqdm
    tqdm.monitor_interval = 0  # no monitor thread: the harness forks
except ImportError:  # progress bars are a convenience
    def tqdm(iterable=None, **_kwargs):
        return iterable

K = 10
EF_SWEEP = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]
RECALL_TARGETS = [0.90, 0.95, 0.99]
M = 16
EF_CONSTRUCTION = 100
OPEN_EF = 64  # ef of the first query after opening
SINGLE_SUBSET = 5000  # 2,000 with --quick
# Timed passes over the queries per ef: at least --passes, more (up to
# MAX_PASSES) until MIN_TIMED_S have been timed; the fastest pass counts.
MIN_TIMED_S = 0.3
MAX_PASSES = 10
SETTLE_S = 1.0  # idle time after a build, before anything is timed
HEADER_SIZE = 4096

# faiss16 is a diagnostic peer: FAISS with quarnel_core's 16 links on level 0.
LIBRARIES = ["quarnel", "hnswlib", "faiss", "usearch", "faiss16"]
LABELS = {"quarnel": "quarnel_core", "hnswlib": "hnswlib", "faiss": "FAISS HNSWFlat",
          "usearch": "usearch", "faiss16": "FAISS, 16 links on level 0"}
MODULES = {"quarnel": "quarnel_core", "hnswlib": "hnswlib", "faiss": "faiss",
           "usearch": "usearch", "faiss16": "faiss"}
DISTRIBUTIONS = {"quarnel": "quarnel_core", "hnswlib": "hnswlib", "faiss": "faiss-cpu",
                 "usearch": "usearch"}


# --- resident set -------------------------------------------------------------

def _status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def trim_heap():
    """Gives the C heap's free pages back to the system, so that a forked
    child cannot reuse its parent's resident free memory unseen."""
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def reset_peak() -> int:
    """Resets VmHWM to the current resident set where the kernel allows it;
    returns the resident set now, in KiB."""
    gc.collect()
    trim_heap()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return _status_kib("VmRSS")


def rss_parts() -> dict:
    return {"anon": _status_kib("RssAnon"), "file": _status_kib("RssFile")}


def parts_growth_mib(parts0: dict) -> dict:
    now = rss_parts()
    return {k: max(0, now[k] - parts0[k]) / 1024.0 for k in now}


def peak_growth_mib(rss0_kib: int) -> float:
    return max(0, _status_kib("VmHWM") - rss0_kib) / 1024.0


def rss_growth_mib(rss0_kib: int) -> float:
    return max(0, _status_kib("VmRSS") - rss0_kib) / 1024.0


def import_error(module: str) -> str | None:
    """Why the module cannot be imported, or None when it can. Tried in a
    separate interpreter: the peers are imported only in the forked children,
    never in this process."""
    import subprocess
    r = subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True,
                       text=True)
    if r.returncode == 0:
        return None
    lines = (r.stderr or r.stdout).strip().splitlines()
    return lines[-1] if lines else f"exit status {r.returncode}"


def busy_seconds() -> float:
    """CPU seconds the whole machine has spent busy since boot."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return (fields[0] + fields[1] + fields[2] + fields[5] + fields[6]) / os.sysconf("SC_CLK_TCK")


def own_seconds() -> float:
    """CPU seconds of this process and its finished children."""
    t = os.times()
    return t.user + t.system + t.children_user + t.children_system


def run_in_child(fn, *args):
    """fn(*args) in a forked child; returns its dict, or {"error": ...}."""
    fd, result_path = tempfile.mkstemp(prefix="child-", suffix=".json")
    os.close(fd)
    sys.stdout.flush()
    sys.stderr.flush()
    gc.collect()
    trim_heap()
    os.sync()  # nothing left to write back from the phase before
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            out = fn(*args)
        except BaseException:  # noqa: BLE001 - everything goes back to the parent
            out = {"error": traceback.format_exc()}
            code = 1
        try:
            with open(result_path, "w") as f:
                json.dump(out, f)
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    try:
        with open(result_path) as f:
            text = f.read()
        out = json.loads(text) if text else None
    finally:
        os.unlink(result_path)
    if out is None:
        if os.WIFSIGNALED(status):
            return {"error": f"child killed by signal {os.WTERMSIG(status)}"}
        return {"error": f"child exited with status {os.WEXITSTATUS(status)} and no result"}
    return out


# --- the libraries ---------------------------------------------------------------

DB_INDEX_BYTES_PER_VECTOR = 12 * 1024  # --db-bytes-per-vector


def quarnel_size_bytes(n: int, dim: int) -> int:
    """Room for n vectors, generous on purpose: a database file cannot grow
    once made, and the index's share per vector depends on how the engine
    lays out and replaces its link lists. Twice the vector block on top."""
    per_vector = DB_INDEX_BYTES_PER_VECTOR + 2 * (64 + 4 * dim)
    return (64 << 20) + n * per_vector


class Quarnel:
    name = "quarnel"

    def __init__(self, ds, workdir: Path):
        import quarnel_core as q
        self.q = q
        self.metric = {"l2": q.DistanceMetric.L2, "cosine": q.DistanceMetric.COSINE}[ds.metric]
        self.dim = ds.dim
        self.path = workdir / f"quarnel-{ds.name}.db"
        self.size = quarnel_size_bytes(len(ds.data), ds.dim)
        self.db = None
        self.ef = 50
        self.offsets = None

    def build(self, data, progress_desc):
        if self.path.exists():
            self.path.unlink()
        t0 = time.perf_counter()
        self.db = self.q.KVEngine(str(self.path), self.size, self.metric)
        t1 = time.perf_counter()
        ids = np.arange(len(data), dtype=np.uint64)
        print(f"  {progress_desc}: insert_batch of {len(data)} vectors in one call ...",
              file=sys.stderr, flush=True)
        offsets = self.db.insert_batch(ids, data, [])
        t2 = time.perf_counter()
        self._set_offsets(offsets)
        return {"create_s": t1 - t0, "build_s": t2 - t1}

    def _set_offsets(self, offsets):
        self.offsets = np.asarray(offsets, dtype=np.int64)
        # Offsets come from a bump allocator, so they grow with the row.
        self.sorted_offsets = bool(np.all(np.diff(self.offsets) > 0))
        if not self.sorted_offsets:
            self.row_of = {int(o): r for r, o in enumerate(self.offsets)}

    def set_ef(self, ef):
        self.ef = ef

    def query(self, q):
        return self.db.search_knn(q, K, self.ef)

    def rows(self, answer):
        found = np.fromiter((o for o, _ in answer), dtype=np.int64, count=len(answer))
        if self.sorted_offsets:
            rows = np.searchsorted(self.offsets, found)
            rows[rows >= len(self.offsets)] = -1
            ok = rows >= 0
            rows[ok & (self.offsets[np.clip(rows, 0, len(self.offsets) - 1)] != found)] = -1
            return rows
        return np.array([self.row_of.get(int(o), -1) for o in found], dtype=np.int64)

    def save(self):
        # The database is its file; closing marks a clean shutdown and flushes.
        t0 = time.perf_counter()
        self.db = None
        gc.collect()
        t1 = time.perf_counter()
        with open(self.path, "rb") as f:
            head = f.read(24)
        write_offset, file_size = struct.unpack_from("<QQ", head, 8)
        n = len(self.offsets)
        return {
            "close_s": t1 - t0,
            "bytes_per_vector": (write_offset - HEADER_SIZE) / n,
            "file_bytes_per_vector": os.path.getsize(self.path) / n,
            "used_bytes": write_offset - HEADER_SIZE,
            "file_bytes": os.path.getsize(self.path),
            "header_file_size": file_size,
        }

    def open(self):
        self.db = self.q.KVEngine(str(self.path), os.path.getsize(self.path), self.metric)


class Hnswlib:
    name = "hnswlib"

    def __init__(self, ds, workdir: Path):
        import hnswlib
        self.hnswlib = hnswlib
        self.space = {"l2": "l2", "cosine": "ip"}[ds.metric]  # unit vectors: ip == cosine
        self.dim = ds.dim
        self.n = len(ds.data)
        self.path = workdir / f"hnswlib-{ds.name}.bin"
        self.index = None

    def build(self, data, progress_desc):
        t0 = time.perf_counter()
        index = self.hnswlib.Index(space=self.space, dim=self.dim)
        index.init_index(max_elements=len(data), ef_construction=EF_CONSTRUCTION, M=M,
                         random_seed=100)
        index.set_num_threads(1)
        ids = np.arange(len(data))
        for s, e in tqdm(list(_chunks(len(data))), desc=progress_desc, unit="chunk",
                         leave=False):
            index.add_items(data[s:e], ids[s:e], num_threads=1)
        self.index = index
        return {"build_s": time.perf_counter() - t0}

    def set_ef(self, ef):
        self.index.set_ef(ef)

    def query(self, q):
        return self.index.knn_query(q, k=K, num_threads=1)

    def rows(self, answer):
        return np.asarray(answer[0][0], dtype=np.int64)

    def save(self):
        t0 = time.perf_counter()
        self.index.save_index(str(self.path))
        size = os.path.getsize(self.path)
        return {"save_s": time.perf_counter() - t0, "bytes_per_vector": size / self.n,
                "file_bytes": size}

    def open(self):
        index = self.hnswlib.Index(space=self.space, dim=self.dim)
        index.load_index(str(self.path), max_elements=self.n)
        index.set_num_threads(1)
        self.index = index


class Faiss:
    name = "faiss"

    def __init__(self, ds, workdir: Path):
        import faiss
        faiss.omp_set_num_threads(1)
        self.faiss = faiss
        self.metric = {"l2": faiss.METRIC_L2, "cosine": faiss.METRIC_INNER_PRODUCT}[ds.metric]
        self.dim = ds.dim
        self.n = len(ds.data)
        self.path = workdir / f"faiss-{ds.name}.index"
        self.index = None

    def build(self, data, progress_desc):
        t0 = time.perf_counter()
        index = self.faiss.IndexHNSWFlat(self.dim, M, self.metric)
        index.hnsw.efConstruction = EF_CONSTRUCTION
        for s, e in tqdm(list(_chunks(len(data))), desc=progress_desc, unit="chunk",
                         leave=False):
            index.add(data[s:e])
        self.index = index
        return {"build_s": time.perf_counter() - t0}

    def set_ef(self, ef):
        self.index.hnsw.efSearch = ef

    def query(self, q):
        return self.index.search(q[None, :], K)

    def rows(self, answer):
        return np.asarray(answer[1][0], dtype=np.int64)

    def save(self):
        t0 = time.perf_counter()
        self.faiss.write_index(self.index, str(self.path))
        size = os.path.getsize(self.path)
        return {"save_s": time.perf_counter() - t0, "bytes_per_vector": size / self.n,
                "file_bytes": size}

    def open(self):
        self.index = self.faiss.read_index(str(self.path))


class Usearch:
    name = "usearch"

    def __init__(self, ds, workdir: Path):
        from usearch.index import Index
        self.Index = Index
        self.metric = {"l2": "l2sq", "cosine": "ip"}[ds.metric]  # unit vectors: ip == cosine
        self.dim = ds.dim
        self.n = len(ds.data)
        self.path = workdir / f"usearch-{ds.name}.usearch"
        self.index = None

    def build(self, data, progress_desc):
        t0 = time.perf_counter()
        index = self.Index(ndim=self.dim, metric=self.metric, dtype="f32", connectivity=M,
                           expansion_add=EF_CONSTRUCTION)
        keys = np.arange(len(data), dtype=np.uint64)
        for s, e in tqdm(list(_chunks(len(data))), desc=progress_desc, unit="chunk",
                         leave=False):
            index.add(keys[s:e], data[s:e], threads=1)
        self.index = index
        return {"build_s": time.perf_counter() - t0}

    def set_ef(self, ef):
        self.index.expansion_search = ef

    def query(self, q):
        return self.index.search(q, K, threads=1)

    def rows(self, answer):
        return np.asarray(answer.keys, dtype=np.int64)

    def save(self):
        t0 = time.perf_counter()
        self.index.save(str(self.path))
        size = os.path.getsize(self.path)
        return {"save_s": time.perf_counter() - t0, "bytes_per_vector": size / self.n,
                "file_bytes": size}

    def open(self):
        self.index = self.Index.restore(str(self.path))


class Faiss16(Faiss):
    """FAISS HNSWFlat with 16 links on level 0, the shape of quarnel_core's
    graph: tells the cost of the narrower level 0 apart from the rest."""
    name = "faiss16"

    def __init__(self, ds, workdir: Path):
        super().__init__(ds, workdir)
        self.path = workdir / f"faiss16-{ds.name}.index"

    def build(self, data, progress_desc):
        t0 = time.perf_counter()
        index = self.faiss.IndexHNSWFlat(self.dim, M, self.metric)
        index.hnsw.set_nb_neighbors(0, M)
        index.hnsw.efConstruction = EF_CONSTRUCTION
        for s, e in tqdm(list(_chunks(len(data))), desc=progress_desc, unit="chunk",
                         leave=False):
            index.add(data[s:e])
        self.index = index
        return {"build_s": time.perf_counter() - t0}


ADAPTERS = {"quarnel": Quarnel, "hnswlib": Hnswlib, "faiss": Faiss, "usearch": Usearch,
            "faiss16": Faiss16}


def _chunks(n, parts=20):
    step = max(1, -(-n // parts))
    return [(s, min(n, s + step)) for s in range(0, n, step)]


# --- phases (each runs in a child) ---------------------------------------------------

def phase_build_and_sweep(lib, ds, truth, workdir, efs, passes):
    adapter = ADAPTERS[lib](ds, workdir)  # imports the library: not counted
    rss0 = reset_peak()
    parts0 = rss_parts()
    out = adapter.build(ds.data, f"{lib} build {ds.name}")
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
    bar = tqdm(efs, desc=f"{lib} sweep {ds.name}", unit="ef", leave=False)
    query = adapter.query
    for ef in bar:
        adapter.set_ef(ef)
        # The fastest of a few passes over the queries: the machine's noise
        # only ever adds time. The collector stays off while timing.
        elapsed, spent, done = float("inf"), 0.0, 0
        while done < passes or (spent < MIN_TIMED_S and done < MAX_PASSES):
            done += 1
            answers = [None] * len(queries)
            gc.collect()
            gc.disable()
            t0 = time.perf_counter()
            for i in range(len(queries)):
                answers[i] = query(queries[i])
            this = time.perf_counter() - t0
            gc.enable()
            elapsed = min(elapsed, this)
            spent += this
        rows = [adapter.rows(a) for a in answers]
        recall = recall_at_k(rows, truth)
        sweep.append({"ef": ef, "recall": recall, "qps": len(queries) / elapsed,
                      "latency_us": 1e6 * elapsed / len(queries), "passes": done})
        if hasattr(bar, "set_postfix"):
            bar.set_postfix(recall=f"{recall:.3f}", qps=f"{len(queries) / elapsed:.0f}",
                            refresh=False)
    out["sweep"] = sweep
    out["peak_rss_growth_mib"] = peak_growth_mib(rss0)
    out.update(adapter.save())
    return out


def phase_open(lib, ds, workdir):
    adapter = ADAPTERS[lib](ds, workdir)  # imports the library: not counted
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
    if lib == "quarnel":
        adapter.db = None
        gc.collect()
    return out


def phase_quarnel_single(ds, workdir, subset):
    """Single `insert` calls against insert_batch, on the same first rows.

    Each insert is a write bracket of its own: it flushes the header before
    and after (msync + fdatasync), which is most of its cost."""
    import quarnel_core as q
    metric = {"l2": q.DistanceMetric.L2, "cosine": q.DistanceMetric.COSINE}[ds.metric]
    data = ds.data[:subset]
    size = quarnel_size_bytes(subset, ds.dim)
    out = {"subset": subset}
    for mode in ("single", "batch"):
        path = workdir / f"quarnel-{ds.name}-{mode}.db"
        if path.exists():
            path.unlink()
        db = q.KVEngine(str(path), size, metric)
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


# --- figures -------------------------------------------------------------------------------

def pareto(sweep):
    """Points not beaten in both recall and QPS, by ascending recall."""
    pts = sorted(((p["recall"], p["qps"]) for p in sweep), key=lambda t: (-t[1], -t[0]))
    front, best_recall = [], -1.0
    for r, qps in pts:  # by descending QPS
        if r > best_recall:
            front.append((r, qps))
            best_recall = r
    return sorted(front)


def qps_at_recall(sweep, target):
    """(qps, exact) at recall target on the sweep curve, log-QPS linear in
    recall between the frontier points around it. exact is False when even
    the fastest point is above the target (the QPS is then a lower bound);
    None when the target is never reached."""
    front = pareto(sweep)
    above = [(r, q) for r, q in front if r >= target]
    if not above:
        return None, None
    below = [(r, q) for r, q in front if r < target]
    hi = above[0]
    if not below:
        return max(q for _, q in above), False
    lo = below[-1]
    t = (target - lo[0]) / (hi[0] - lo[0])
    return float(np.exp(np.log(lo[1]) + t * (np.log(hi[1]) - np.log(lo[1])))), True


def source_revision(paths=("src", "bindings", "CMakeLists.txt", "pyproject.toml")):
    """The commit the measured package was built from, and whether the tree
    had local changes in the engine's sources."""
    import subprocess
    root = HERE.parent
    try:
        head = subprocess.run(["git", "-C", str(root), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(root), "status", "--porcelain", "--", *paths],
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return head + (" with local changes" if dirty else "")


def machine_description():
    cpu = platform.processor() or "unknown"
    flags = set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name") and cpu in ("unknown", "", "x86_64"):
                    cpu = line.split(":", 1)[1].strip()
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
    except OSError:
        pass
    mem_gib = None
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem_gib = int(line.split()[1]) / (1 << 20)
    except OSError:
        pass
    isa = [x for x in ("avx2", "fma", "avx512f", "avx512_fp16") if x in flags]
    versions = {"python": platform.python_version(), "numpy": np.__version__}
    for lib, dist in DISTRIBUTIONS.items():
        try:
            versions[dist] = importlib.metadata.version(dist)
        except importlib.metadata.PackageNotFoundError:
            versions[dist] = None
    return {"cpu": cpu, "cores": os.cpu_count(), "memory_gib": mem_gib, "isa": isa,
            "kernel": platform.release(), "versions": versions}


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


# --- main ------------------------------------------------------------------------------------

def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    size = ap.add_mutually_exclusive_group()
    size.add_argument("--quick", action="store_true", help="20,000 vectors, 200 queries")
    size.add_argument("--million", action="store_true", help="1,000,000 vectors")
    ap.add_argument("--n", type=int, help="number of vectors (overrides the mode)")
    ap.add_argument("--queries", type=int, help="number of queries (overrides the mode)")
    ap.add_argument("--datasets", default=",".join(DATASETS),
                    help=f"comma-separated, of {', '.join(DATASETS)}")
    ap.add_argument("--libs", default=",".join(LIBRARIES),
                    help=f"comma-separated, of {', '.join(LIBRARIES)}")
    ap.add_argument("--out", default=str(HERE / "results"), help="output directory")
    ap.add_argument("--workdir", default=str(HERE / ".work"),
                    help="directory on a real disk for the index files (a temporary "
                         "directory is made inside it and removed at the end)")
    ap.add_argument("--single-subset", type=int, default=None,
                    help="vectors inserted one by one for the single-insert estimate")
    ap.add_argument("--db-bytes-per-vector", type=int, default=DB_INDEX_BYTES_PER_VECTOR,
                    help="room for the index per vector in quarnel_core's database file, on "
                         "top of twice the vector block (the file is allocated whole)")
    ap.add_argument("--passes", type=int, default=3,
                    help="timed passes over the queries per ef, at least (more while "
                         f"under {MIN_TIMED_S} s, up to {MAX_PASSES}); the fastest counts")
    args = ap.parse_args(argv)

    globals()["DB_INDEX_BYTES_PER_VECTOR"] = args.db_bytes_per_vector
    if args.quick:
        mode, n, nq = "quick", 20_000, 200
    elif args.million:
        mode, n, nq = "million", 1_000_000, 1000
    else:
        mode, n, nq = "default", 100_000, 1000
    n = args.n or n
    single_subset = args.single_subset if args.single_subset is not None else \
        (2000 if args.quick else SINGLE_SUBSET)
    nq = args.queries or nq
    names = [d.strip() for d in args.datasets.split(",") if d.strip()]
    for d in names:
        if d not in DATASETS:
            ap.error(f"unknown data set {d!r}; known: {', '.join(DATASETS)}")
    libs = [x.strip() for x in args.libs.split(",") if x.strip()]
    for lib in libs:
        if lib not in LIBRARIES:
            ap.error(f"unknown library {lib!r}; known: {', '.join(LIBRARIES)}")
    if "quarnel" not in libs:
        libs.insert(0, "quarnel")

    available = {}
    for lib in libs:
        error = import_error(MODULES[lib])
        if error is not None:
            msg = f"{LABELS[lib]} cannot be imported ({error}); skipping it"
            print(f"!! {msg}", file=sys.stderr)
            available[lib] = msg
        else:
            available[lib] = None
    if available["quarnel"] is not None:
        sys.exit("quarnel_core is not importable: nothing to compare")

    out_dir = Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    Path(args.workdir).mkdir(parents=True, exist_ok=True)
    workdir = Path(tempfile.mkdtemp(prefix="compare-", dir=args.workdir))

    results = {"command": " ".join(["compare.py"] + (argv or sys.argv[1:])), "mode": mode,
               "source": os.environ.get("QUARNEL_BENCH_SOURCE") or source_revision(),
               "started": time.time(), "machine": machine_description(), "k": K,
               "m": M, "ef_construction": EF_CONSTRUCTION, "datasets": {}}
    busy0, own0 = busy_seconds(), own_seconds()
    print(f"== {mode}: {n:,} vectors, {nq:,} queries; data sets {', '.join(names)}; "
          f"libraries {', '.join(libs)}; index files in {workdir}", file=sys.stderr)
    try:
        for name in names:
            t0 = time.perf_counter()
            ds = make_dataset(name, n, nq)
            gen_s = time.perf_counter() - t0
            t0 = time.perf_counter()
            truth = ground_truth(ds, K, progress=tqdm)
            gt_s = time.perf_counter() - t0
            print(f"== {name}: data in {gen_s:.1f} s, ground truth in {gt_s:.1f} s",
                  file=sys.stderr)
            ds_result = {"meta": {"n": n, "n_queries": nq, "dim": ds.dim, "metric": ds.metric,
                                  "data_s": gen_s, "ground_truth_s": gt_s},
                         "efs": EF_SWEEP, "libraries": {}}
            for lib in libs:
                if available[lib] is not None:
                    ds_result["libraries"][lib] = {"error": available[lib], "skipped": True}
                    continue
                r = {"n": n}
                r["build"] = run_in_child(phase_build_and_sweep, lib, ds, truth, workdir,
                                          EF_SWEEP, args.passes)
                if "error" in r["build"]:
                    print(f"!! {LABELS[lib]} failed on {name}:\n{r['build']['error']}",
                          file=sys.stderr)
                    ds_result["libraries"][lib] = {"error": r["build"]["error"]}
                    continue
                r["open"] = run_in_child(phase_open, lib, ds, workdir)
                if lib == "quarnel" and single_subset > 0:
                    r["single"] = run_in_child(phase_quarnel_single, ds, workdir,
                                               min(single_subset, n))
                for f in workdir.glob(f"*{name}*"):
                    f.unlink()
                ds_result["libraries"][lib] = r
                fig = figures_of(r)
                print(f"   {LABELS[lib]:>15}: build {fig['build_s']:.1f} s, "
                      f"QPS@0.95 {fmt(fig['qps@0.95'])}, best recall {fig['best_recall']:.4f}, "
                      f"{fig['bytes_per_vector']:.0f} B/vector", file=sys.stderr)
            results["datasets"][name] = ds_result
            plot(out_dir / f"recall_qps_{name}.png", name, ds_result, libs)
            results["elapsed_s"] = time.time() - results["started"]
            others = (busy_seconds() - busy0) - (own_seconds() - own0)
            results["other_cores_busy"] = max(0.0, others) / max(results["elapsed_s"], 1e-9)
            # Written after every data set, so that a long run leaves its part.
            (out_dir / "compare.json").write_text(json.dumps(results, indent=1))
            write_markdown(out_dir / "compare.md", results, libs)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print(f"== wrote {out_dir / 'compare.md'}, {out_dir / 'compare.json'} and the plots",
          file=sys.stderr)


if __name__ == "__main__":
    main()
