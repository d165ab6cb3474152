"""The comparison's fixed settings, the libraries it knows and one run's Config."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

try:
    from tqdm import tqdm
    tqdm.monitor_interval = 0  # no monitor thread: the harness forks
except ImportError:  # progress bars are a convenience
    def tqdm(iterable=None, **_kwargs):
        return iterable

K = 10
EF_SWEEP = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]
RECALL_TARGETS = [0.90, 0.95, 0.98, 0.99]
THREADS_RECALL = 0.95  # the threaded QPS is measured at the first ef reaching this
M = 16  # the peers' M in the width-32 pairing
MAX_LINKS = 16  # quarnel_core's default links per level
EF_CONSTRUCTION = 100  # construction breadth, everyone's and quarnel_core's default
OPEN_EF = 64  # ef of the first query after opening
INTO_FULL_INSERTS = 200  # held-out vectors inserted one by one into the full database
LEVEL_SEED = 100  # the level draws of quarnel_core and hnswlib, fixed: a run repeats its graphs
SINGLE_SUBSET = 5000  # 2,000 with --quick
# Timed passes over the queries per ef: at least --passes, more (up to
# MAX_PASSES) until MIN_TIMED_S have been timed; the fastest pass counts.
MIN_TIMED_S = 0.3
MAX_PASSES = 10
SETTLE_S = 1.0  # idle time after a build, before anything is timed
# The threads figures: a ratio of two noisy timings, each pass short (0.05-0.2 s)
# where a slow spell of a few hundred milliseconds takes a whole pass; timed
# with at least this many passes each.
THREADS_PASSES = 9
DB_INDEX_BYTES_PER_VECTOR = 12 * 1024  # default of --db-bytes-per-vector

# faiss16 is a diagnostic peer: FAISS with as many links on level 0 as on the
# levels above, to tell the graph's shape apart from the rest.
LIBRARIES = ["quarnel", "hnswlib", "faiss", "usearch", "faiss16"]
LABELS = {"quarnel": "quarnel_core", "hnswlib": "hnswlib", "faiss": "FAISS HNSWFlat",
          "usearch": "usearch", "faiss16": "FAISS, one width on every level"}
MODULES = {"quarnel": "quarnel_core", "hnswlib": "hnswlib", "faiss": "faiss",
           "usearch": "usearch", "faiss16": "faiss"}
DISTRIBUTIONS = {"quarnel": "quarnel_core", "hnswlib": "hnswlib", "faiss": "faiss-cpu",
                 "usearch": "usearch"}

# Pairings at equal width: quarnel_core keeps max_links links on level 0 and
# half as many above, hnswlib, FAISS and usearch keep 2·M on level 0 and M above.
WIDTHS = [16, 32]
PAIRINGS = {16: ["quarnel", "hnswlib", "faiss", "faiss16"],
            32: ["quarnel", "hnswlib", "faiss", "usearch", "faiss16"]}

MODES = {"quick": (20_000, 200), "million": (1_000_000, 1000), "default": (100_000, 1000)}


@dataclass(frozen=True)
class Variant:
    """One library at one level-0 width."""

    lib: str
    width: int  # links on level 0

    @property
    def key(self) -> str:
        return f"{self.lib}@{self.width}"

    @property
    def links(self) -> int:
        """max_links (quarnel_core), M (hnswlib, FAISS) or connectivity (usearch)."""
        return self.width if self.lib in ("quarnel", "faiss16") else self.width // 2

    @property
    def label(self) -> str:
        return {"quarnel": f"quarnel_core max_links={self.links}",
                "hnswlib": f"hnswlib M={self.links}",
                "faiss": f"FAISS HNSWFlat M={self.links}",
                "usearch": f"usearch connectivity {self.links}",
                "faiss16": f"FAISS M={self.links}, {self.width} on level 0"}[self.lib]


def pairing(width: int, libs: list[str]) -> list[Variant]:
    """The variants of one pairing that the run compares, ours first."""
    return [Variant(lib, width) for lib in PAIRINGS[width] if lib in libs]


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
    widths: list[int] = field(default_factory=lambda: list(WIDTHS))
    db_bytes_per_vector: int = DB_INDEX_BYTES_PER_VECTOR
    passes: int = 3
