"""Hostile files seen from Python: databases written through the module are
damaged on disk (fields of every structure set to boundary values, the file
cut short, random bytes changed with fixed seeds), reopened, and every method
of KVEngine and ContextManager is called on them.

A damaged file is refused with RuntimeError or opened; afterwards the readers
answer without raising (get_vector refuses a non-node with RuntimeError, and a
stored string whose bytes are not UTF-8 raises UnicodeDecodeError, as strings
are decoded strictly), the writers return or raise RuntimeError, and a search
may raise ValueError for a negative k; nothing else. The process must not crash: run it also with the
module built under AddressSanitizer (scripts/sanitize.sh does).
"""

import gc
import os
import random
import shutil
import struct
import tempfile
import zlib
from pathlib import Path

import numpy as np
import pytest

import quarnel._layout as L
import quarnel_core as q
from engine_support import field
from quarnel.check import FileImage

METRICS = [q.DistanceMetric.L2, q.DistanceMetric.COSINE, q.DistanceMetric.INNER_PRODUCT]
DIM = 6
SIZE = 48 << 10
WILD = [0, 1, 8, 64, 4096, 4096 + 64, 1 << 31, (1 << 32) - 1, 1 << 63, (1 << 64) - 64, (1 << 64) - 1]


# --- databases written through the module -------------------------------------

def populate(e, rng):
    """Every record kind: inserted, batch-inserted and created nodes (with and
    without text, of other lengths), hand-made links, edges, metadata,
    tombstones."""
    nodes = [e.insert(i, rng.uniform(-1, 1, DIM).astype(np.float32), ["", "text", "caf\u00e9"][i % 3])
             for i in range(8)]
    rows = rng.uniform(-1, 1, (6, DIM)).astype(np.float32)
    nodes += e.insert_batch(np.arange(100, 106, dtype=np.uint64), rows, ["batch", "", "x" * 40])
    created = [e.create_node(200 + i, rng.uniform(-1, 1, DIM).astype(np.float32), "made" if i % 2 else "")
               for i in range(3)]
    created.append(e.create_node_list(300, [0.5, -0.5, 0.25], "short"))
    created.append(e.create_node(301, np.zeros(0, np.float32)))
    for n in created[:3]:
        e.init_hnsw(n)
    for i, n in enumerate(created[:3]):
        e.add_hnsw_link(n, 0, created[(i + 1) % 3], 0.25 * i)
        e.add_hnsw_link(n, 0, nodes[i], 0.5)
    nodes += created
    for i in range(10):
        e.add_edge(nodes[(3 * i) % len(nodes)], nodes[(5 * i + 1) % len(nodes)], 0.25 + i / 8)
        e.set_metadata(nodes[(7 * i) % len(nodes)], f"k{i % 3}", f"v{i}" if i % 4 else "")
    e.delete_node(nodes[1])
    e.delete_node(created[0])
    return nodes


class Layout:
    """Offsets of the structures of a sound image, found by walking it."""

    def __init__(self, image):
        img = FileImage(image)
        h = img.header
        self.write_offset, self.file_size, self.last_node = h.write_offset, h.file_size, h.last_node
        self.nodes, self.vectors, self.texts, self.edges = [], [], [], []
        self.links, self.lists, self.metadata = [], [], []
        for node in img.chain():
            self.nodes.append(node.offset)
            self.vectors.append(node.vector)
            if node.text:
                self.texts.append(node.text)
            if node.edges:
                self.edges.append(node.edges)
            if node.links:
                self.links.append(node.links)
                self.lists += [at for at in img.level_lists(node) if at]
            self.metadata += img.metadata_entries(node)

    def offsets(self):
        return (self.nodes + self.vectors + self.texts + self.edges + self.links + self.lists
                + self.metadata)

    def fields(self):
        """(name, offset, struct format) of every field worth damaging."""
        def at(record, where, name, label):
            offset, fmt = field(record, name)
            return (f"{label}@{where}.{name}", where + offset, fmt.lstrip("<"))

        def pair(record, where, label):
            # A list's count and capacity together, as one 8-byte word.
            offset, _ = field(record, "count")
            return (f"{label}@{where}.count+capacity", where + offset, "II")

        out = [at("HEADER", 0, name, "header") for name in (
            "write_offset", "file_size", "entry_point", "max_level", "max_links", "ef_construction",
            "state_bits", "checksum", "checkpoint_write_offset", "checkpoint_entry_point",
            "checkpoint_max_level", "metric", "node_count", "deleted_count", "last_node")]

        def some(offsets):
            return sorted({offsets[0], offsets[len(offsets) // 2], offsets[-1]}) if offsets else []

        for n in some(self.nodes):
            out += [at("NODE_RECORD", n, name, "node") for name in
                    ("next", "edges", "vector", "links", "flags", "reserved", "text", "metadata")]
        out += [at("VECTOR_HEAD", v, "dimension", "vector") for v in some(self.vectors)]
        out += [at("TEXT_HEAD", t, "length", "text") for t in some(self.texts)]
        for e in some(self.edges):
            out += [at("EDGE_LIST_HEAD", e, "count", "edges"), at("EDGE_LIST_HEAD", e, "capacity", "edges"),
                    pair("EDGE_LIST_HEAD", e, "edges"),
                    at("EDGE_ENTRY", L.edge_entry_offset(e, 0), "target", "edges.entry0")]
        for b in some(self.links):
            out += [at("LINK_HEAD", b, "top_level", "links"),
                    (f"links@{b}.slot0", L.level_slot_offset(b, 0), "Q")]
        for s in some(self.lists):
            out += [at("LEVEL_LIST_HEAD", s, "count", "level_list"),
                    at("LEVEL_LIST_HEAD", s, "capacity", "level_list"),
                    pair("LEVEL_LIST_HEAD", s, "level_list"),
                    at("LEVEL_ENTRY", L.level_entry_offset(s, 0), "node", "level_list.entry0")]
        for m in some(self.metadata):
            out += [at("METADATA_HEAD", m, name, "metadata")
                    for name in ("next", "key_length", "value_length")]
        return out

    def values(self, fmt, at):
        """Boundary values for a field of this format."""
        wo, fs = self.write_offset, self.file_size
        if fmt == "Q":
            return [0, 1, 8, 4096, wo - 64, wo, wo + 64, fs, fs + 64, (1 << 31) - 1, (1 << 32) - 1,
                    1 << 63, (1 << 64) - 1, at & ~63, self.nodes[0], self.nodes[-1], self.vectors[0],
                    self.edges[0], self.lists[0], self.metadata[0]]
        if fmt == "I":
            return [0, 1, 2, 4, 16, 17, 255, 4096, wo // 16, (1 << 31) - 1, 1 << 31, (1 << 32) - 1]
        if fmt == "II":  # a list's count and capacity together
            return [(n, n) for n in (0, 1, 16, 17, 255, 4096, wo // 16, 1 << 31, (1 << 32) - 1)]
        return [-2, -1, 0, 1, 2, 16, 31, 63, 64, 1000, (1 << 31) - 1, -(1 << 31)]


def reseal(image):
    """Stores the header checksum, so the damage is trusted at opening."""
    offset, fmt = field("HEADER", "checksum")
    struct.pack_into(fmt, image, offset, zlib.crc32(bytes(image[:L.CHECKSUMMED_BYTES])))


@pytest.fixture
def scratch(tmp_path):
    """A directory for the damaged files: in memory when the machine has
    /dev/shm, since every opening and closing syncs the file."""
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        path = tempfile.mkdtemp(prefix="quarnel-hostile-", dir="/dev/shm")
        yield Path(path)
        shutil.rmtree(path, ignore_errors=True)
    else:
        yield tmp_path


@pytest.fixture(scope="module")
def databases(tmp_path_factory):
    """Per metric: the image closed by the module, one copied while it was
    open (its opening repairs it), and that copy with its recovery point moved
    back to a node a third of the way from the newest (its opening rolls the
    newer records back and salvages around them)."""
    out = []
    for i, metric in enumerate(METRICS):
        path = tmp_path_factory.mktemp("hostile") / f"{metric.name}.db"
        e = q.KVEngine(str(path), SIZE, metric)
        populate(e, np.random.default_rng(40 + i))
        with open(path, "rb") as f:
            open_copy = bytearray(f.read())
        del e
        gc.collect()
        with open(path, "rb") as f:
            closed = bytearray(f.read())
        layout = Layout(closed)
        rolled_back = bytearray(open_copy)
        offset, fmt = field("HEADER", "checkpoint_write_offset")
        struct.pack_into(fmt, rolled_back, offset, layout.nodes[len(layout.nodes) // 3])
        out.append((metric.name, closed, open_copy, rolled_back, layout))
    return out


# --- exercising ---------------------------------------------------------------

# Readers answer any offset on any file without raising; get_vector refuses a
# non-node with RuntimeError, the string readers raise UnicodeDecodeError for
# stored bytes that are not UTF-8, writers may refuse with RuntimeError, a
# search may raise ValueError for a negative k.
READERS = {"get_text", "get_metadata", "get_all_metadata", "is_deleted", "get_all_node_offsets",
           "live_nodes",
           "count", "search_knn", "search_knn_filtered", "observe", "get_context", "search_batch",
           "search_exact", "search_knn_allowed", "stats"}
DECODING = {"get_text", "get_metadata", "get_all_metadata"}


class Calls:
    """Runs calls, keeping every exception that is not allowed."""

    def __init__(self):
        self.violations = []

    def __call__(self, what, fn, negative_k=False):
        """negative_k: bad search arguments were passed, so ValueError is allowed."""
        try:
            return fn()
        except RuntimeError as ex:
            if what in READERS:
                self.violations.append(f"{what}: RuntimeError: {ex}")
            return None
        except UnicodeDecodeError as ex:
            if what not in DECODING:
                self.violations.append(f"{what}: UnicodeDecodeError: {ex}")
            return None
        except Exception as ex:  # noqa: BLE001 - every other exception is the finding
            if negative_k and type(ex) is ValueError:
                return None
            self.violations.append(f"{what}: {type(ex).__name__}: {ex}")
            return None


def exercise(path, size, known):
    """Opens the file and calls every method; returns the violations."""
    calls = Calls()
    try:
        e = q.KVEngine(str(path), size)
    except RuntimeError:
        return calls.violations, False
    except Exception as ex:  # noqa: BLE001
        return [f"opening: {type(ex).__name__}: {ex}"], False

    live = calls("get_all_node_offsets", e.get_all_node_offsets) or []
    nodes = calls("live_nodes", e.live_nodes)
    if nodes is not None:
        texts = [nodes[3][a:b].tobytes() for a, b in zip(nodes[4], nodes[5])]
        if nodes[0].tolist() != sorted(live):
            calls.violations.append("live_nodes: other offsets than get_all_node_offsets")
        for o, text in list(zip(nodes[0].tolist(), texts))[:12]:
            if calls("get_text", lambda: e.get_text(o).encode()) not in (None, text):
                calls.violations.append("live_nodes: another text than get_text")
    dim = DIM
    if live:
        got = calls("get_vector", lambda: len(e.get_vector(live[0])))
        dim = got if got is not None else DIM
    offsets = live[:12] + known[:: max(1, len(known) // 16)] + WILD
    for o in offsets:
        calls("get_text", lambda: e.get_text(o))
        calls("get_vector", lambda: float(np.asarray(e.get_vector(o)).sum()))
        calls("get_metadata", lambda: e.get_metadata(o, "k0"))
        calls("get_all_metadata", lambda: e.get_all_metadata(o))
        calls("is_deleted", lambda: e.is_deleted(o))
        calls("get_id", lambda: e.get_id(o))
        calls("get_edges", lambda: e.get_edges(o))
    calls("get_ids", lambda: e.get_ids(np.array(offsets, np.uint64)))
    manager = q.ContextManager(e)
    for o in offsets[:10]:
        calls("observe", lambda: manager.observe(o))
        calls("get_context", manager.get_context)
    for d, k, ef in [(dim, 5, 50), (dim, 1, 1), (dim, 0, 10), (dim, -1, 10), (dim, 3, -4),
                     (dim, 1000, 2000), (0, 3, 10), (1, 3, 10), (dim + 3, 3, 10)]:
        query = np.linspace(-1, 1, d, dtype=np.float32)
        calls("search_knn", lambda: e.search_knn(query, k, ef), negative_k=k < 0)
        calls("search_knn_filtered",
              lambda: e.search_knn_filtered(query, k, ef, [("k1", "v4")]), negative_k=k < 0)
        # Rows of another length than the index's, k < 1 and ef < 1 are bad arguments.
        calls("search_batch", lambda: e.search_batch(np.stack([query, -query]), min(k, 64), ef, 2),
              negative_k=True)
        candidates = np.array(offsets + live, np.uint64)
        calls("search_exact", lambda: e.search_exact(query, candidates, k), negative_k=k < 1)
        calls("search_knn_allowed", lambda: e.search_knn_allowed(query, k, candidates, ef),
              negative_k=k < 1 or ef < 1)
    calls("count", lambda: (e.count(), e.total_count(), e.is_valid(), e.get_metric()))
    calls("stats", e.stats)

    a = live[0] if live else 4096 + 64
    b = live[-1] if live else a
    vector = np.full(dim, 0.5, np.float32)
    calls("insert", lambda: e.insert(9000, vector, "first"))
    calls("create_node", lambda: e.create_node(9001, vector, "created"))
    calls("create_node_list", lambda: e.create_node_list(9002, [0.1, 0.2], ""))
    for s, t in [(a, b), (b, a), (a, 1 << 63), ((1 << 64) - 1, a), (a, 4096)]:
        calls("add_edge", lambda: e.add_edge(s, t, 0.5))
        calls("set_metadata", lambda: e.set_metadata(s, "k0", "hostile"))
        for level in (0, 1, -1, 64, (1 << 31) - 1):
            calls("add_hnsw_link", lambda: e.add_hnsw_link(s, level, t, 0.125))
    for n in (a, b, 4096, (1 << 64) - 1):
        calls("init_hnsw", lambda: e.init_hnsw(n))
    calls("delete_node", lambda: e.delete_node(b))
    calls("delete_node", lambda: e.delete_node(1 << 63))
    calls("update_node", lambda: e.update_node(a, 9003, vector, "updated"))
    calls("insert", lambda: e.insert(9004, np.zeros(3, np.float32)))
    calls("insert_batch", lambda: e.insert_batch(np.array([9005, 9006], np.uint64),
                                                  np.ones((2, dim), np.float32), ["row"]))
    live = calls("get_all_node_offsets", e.get_all_node_offsets) or []
    for o in live[:8]:
        calls("get_text", lambda: e.get_text(o))
        calls("get_all_metadata", lambda: e.get_all_metadata(o))
    calls("search_knn", lambda: e.search_knn(vector, 8, 64))
    calls("observe", lambda: manager.observe(a))
    calls("sync", e.sync)
    calls("close", e.close)
    try:
        e.count()
        calls.violations.append("count after close: no RuntimeError")
    except RuntimeError:
        pass
    del manager, e
    gc.collect()
    return calls.violations, True


class Tally:
    def __init__(self):
        self.tried = self.opened = 0
        self.failures = {}  # violation -> first image showing it

    def run(self, path, name, image, known, size=None):
        path.write_bytes(bytes(image))
        violations, opened = exercise(path, size or len(image), known)
        self.tried += 1
        self.opened += opened
        for v in violations:
            self.failures.setdefault(v.split(":")[0] + ": " + v.split(":")[1].strip(), f"{name} -> {v}")

    def check(self, label):
        print(f"\n{label}: {self.tried} images tried, {self.opened} opened")
        assert not self.failures, "\n".join(self.failures.values())


@pytest.mark.slow
def test_every_field_at_boundary_values(databases, scratch):
    tally = Tally()
    path = scratch / "hostile.db"
    for metric, closed, open_copy, rolled_back, layout in databases:
        known = layout.offsets()
        for fi, (name, at, fmt) in enumerate(layout.fields()):
            values = layout.values(fmt, at)
            # Three values per field keep the run short; the rotation gives
            # each value to some fields.
            for vi in sorted({(fi + j * len(values) // 3) % len(values) for j in range(3)}):
                # Closed and resealed (the damage is trusted), or copied while
                # open, or rolled back (the opening repairs around it).
                state = ("closed, resealed", "open copy", "rolled back")[vi % 3]
                damaged = bytearray((closed, open_copy, rolled_back)[vi % 3])
                value = values[vi] if isinstance(values[vi], tuple) else (values[vi],)
                struct.pack_into("<" + fmt, damaged, at, *value)
                if vi % 3 == 0 and name != "header.checksum":
                    reseal(damaged)
                tally.run(path, f"{metric} {name}={values[vi]} ({state})", damaged, known)
    tally.check("fields")


@pytest.mark.slow
def test_cut_and_random_damage(databases, scratch):
    tally = Tally()
    path = scratch / "hostile.db"
    for metric, closed, open_copy, rolled_back, layout in databases:
        known = layout.offsets()
        for length in (4095, 4096, layout.write_offset - 1, layout.write_offset, len(closed) - 1):
            tally.run(path, f"{metric} cut to {length}", closed[:length], known)
        tally.run(path, f"{metric} opened with a larger size", closed, known, size=len(closed) + 8192)
        for seed in range(20):
            rng = random.Random(seed)
            damaged = bytearray((closed, open_copy, rolled_back)[seed % 3])
            for _ in range(rng.randint(1, 8)):
                at = rng.randrange(120) if rng.random() < 0.15 else rng.randrange(4096, layout.write_offset)
                if rng.random() < 0.5:
                    damaged[at] ^= 1 << rng.randrange(8)
                else:
                    word = rng.choice([0, 1, 4096, layout.write_offset, (1 << 64) - 1, 1 << 63])
                    struct.pack_into("<Q", damaged, at & ~7, word)
            if rng.random() < 0.5:
                reseal(damaged)
            tally.run(path, f"{metric} random seed {seed}", damaged, known)
    tally.check("cut and random")


def test_damaged_text_bytes_raise_unicode_decode_error(databases, scratch):
    """Bytes of a text that are not UTF-8 (a damaged file) come back as
    UnicodeDecodeError, the error of a strict decoding; the rest of the
    database stays readable. (Metadata that is not UTF-8 is refused by the
    opening: test_database_file.)"""
    metric, closed, _, _, layout = databases[0]
    path = scratch / "text.db"
    damaged = bytearray(closed)
    image = FileImage(closed)
    text_node = next(n for n in image.chain() if n.text)
    damaged[L.text_bytes_offset(text_node.text)] = 0xFF
    path.write_bytes(bytes(damaged))
    e = q.KVEngine(str(path), len(damaged))
    with pytest.raises(UnicodeDecodeError):
        e.get_text(text_node.offset)
    assert e.count() == len(e.get_all_node_offsets())
    del e
    gc.collect()
