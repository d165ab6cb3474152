"""The comparison's fixed settings, the libraries it knows and one run's Config."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent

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
DB_INDEX_BYTES_PER_VECTOR = 12 * 1024  # default of --db-bytes-per-vector

# faiss16 is a diagnostic peer: FAISS with quarnel_core's 16 links on level 0.
LIBRARIES = ["quarnel", "hnswlib", "faiss", "usearch", "faiss16"]
LABELS = {"quarnel": "quarnel_core", "hnswlib": "hnswlib", "faiss": "FAISS HNSWFlat",
          "usearch": "usearch", "faiss16": "FAISS, 16 links on level 0"}
MODULES = {"quarnel": "quarnel_core", "hnswlib": "hnswlib", "faiss": "faiss",
           "usearch": "usearch", "faiss16": "faiss"}
DISTRIBUTIONS = {"quarnel": "quarnel_core", "hnswlib": "hnswlib", "faiss": "faiss-cpu",
                 "usearch": "usearch"}

MODES = {"quick": (20_000, 200), "million": (1_000_000, 1000), "default": (100_000, 1000)}


@dataclass
class Config:
    """One run's settings, passed to the phases instead of module globals."""

    mode: str  # quick, default or million
    n: int
    n_queries: int
    datasets: list[str]
    libs: list[str]
    out_dir: Path
    workdir: Path  # the run's temporary directory for index files
    single_subset: int
    db_bytes_per_vector: int = DB_INDEX_BYTES_PER_VECTOR
    passes: int = 3
