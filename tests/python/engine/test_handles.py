"""What the module offers beside the core methods: index options, ids back,
edges back, batch and restricted searches, close and `with`, stats, path
handling, open errors, and the refusal of a database whose magic is damaged."""

import gc
import os
import pathlib
import re
import shutil

import numpy as np
import pytest

import quarnel._layout as L
import quarnel.check as qc
import quarnel_core as q
from engine_support import header_field, read_field, write_field

DIM = 8


def filled(path, n=300, metric=q.DistanceMetric.L2, seed=0, **options):
    """A database of n random vectors (unit vectors under cosine, which is 1 - dot)."""
    e = q.KVEngine(path, 4 << 20, metric, **options)
    data = np.random.default_rng(seed).random((n, DIM), dtype=np.float32)
    if metric == q.DistanceMetric.COSINE:
        data /= np.linalg.norm(data, axis=1, keepdims=True)
    offsets = e.insert_batch(np.arange(1000, 1000 + n, dtype=np.uint64), data, [])
    return e, data, np.array(offsets, np.uint64)


def close(e):
    e.close()
    gc.collect()


# --- index options ------------------------------------------------------------------


@pytest.mark.parametrize("options", [
    dict(max_links=1), dict(max_links=129), dict(max_links=-1), dict(max_links=0),
    dict(ef_construction=0), dict(ef_construction=4097), dict(ef_construction=-5),
])
def test_options_out_of_range_are_refused_before_the_file_is_made(tmp_path, options):
    path = tmp_path / "db"
    with pytest.raises(ValueError, match="must be between"):
        q.KVEngine(path, 1 << 20, **options)
    assert not path.exists()


@pytest.mark.parametrize("max_links", [4, 32])
def test_a_file_of_another_width_works_everywhere(tmp_path, max_links):
    path = str(tmp_path / "db")
    e, data, offsets = filled(path, max_links=max_links, ef_construction=60)
    assert (e.get_max_links(), e.get_ef_construction()) == (max_links, 60)
    hits, _ = e.search_batch(data[:50], 1, 64)
    assert np.mean(hits[:, 0] == offsets[:50]) >= 0.9
    # The checker holds every level list to the file's own max_links.
    report = qc.check_file(path)
    assert report.ok, report.violations[:3]
    widths = [len(qc.FileImage(qc.read_image(path)[0]).level_neighbours(n, 0) or ())
              for n in qc.FileImage(qc.read_image(path)[0]).chain()]
    assert max(widths) <= max_links and (max_links == 32 or max(widths) == max_links)
    # A copy taken while open is rolled back to the recovery point and stays sound.
    copy = str(tmp_path / "copy")
    shutil.copyfile(path, copy)
    e.insert(1, data[0] + 1, "after the copy")
    close(e)
    r = q.KVEngine(copy, 4 << 20, max_links=16, ef_construction=100)  # the stored values win
    assert (r.get_max_links(), r.get_ef_construction()) == (max_links, 60)
    assert r.count() == len(offsets) and qc.check_file(copy).ok
    assert r.search_knn(data[7], 1, 64)[0][0] == offsets[7]


def test_a_seed_makes_builds_repeat(tmp_path):
    """The level draw is the only randomness of a build: the same seed and
    rows give the same graph, so the same answers; the seed is not stored."""
    data = np.random.default_rng(1).random((400, DIM), dtype=np.float32)
    answers = {}
    for name, seed in [("a", 7), ("b", 7), ("c", 8)]:
        with q.KVEngine(tmp_path / name, 4 << 20, q.DistanceMetric.L2, seed=seed) as e:
            e.insert_batch(np.arange(400, dtype=np.uint64), data, [])
            answers[name] = (e.search_batch(data[:50] + 0.05, 10, 10)[0].tolist(),
                             qc.read_image(str(tmp_path / name))[0])
    assert answers["a"] == answers["b"]
    assert answers["a"][1] != answers["c"][1]


# --- ids and edges back ---------------------------------------------------------------


def test_ids_come_back_and_a_deleted_node_keeps_its_id(tmp_path):
    e, _, offsets = filled(str(tmp_path / "db"), n=20)
    assert e.get_id(int(offsets[3])) == 1003
    e.delete_node(int(offsets[3]))
    assert e.get_id(int(offsets[3])) == 1003
    ids = e.get_ids(offsets)
    assert ids.dtype == np.uint64 and ids.tolist() == list(range(1000, 1020))
    assert e.get_ids(np.zeros(0, np.uint64)).shape == (0,)
    for bad in (0, int(offsets[0]) + 8, 1 << 62):
        with pytest.raises(RuntimeError, match="^Invalid node offset$"):
            e.get_id(bad)
        with pytest.raises(RuntimeError, match="^Invalid node offset$"):
            e.get_ids(np.array([offsets[0], bad], np.uint64))
        with pytest.raises(RuntimeError, match="^Invalid node offset$"):
            e.get_edges(bad)


def test_live_nodes_are_the_live_offsets_with_their_ids_dimensions_and_texts(tmp_path):
    e = q.KVEngine(str(tmp_path / "db"), 4 << 20, q.DistanceMetric.L2)
    texts = ["first", "", "zweite \u00fcber", "\x00 a NUL", "last"]
    offsets = [e.create_node(500 + i, np.ones(DIM + i % 2, np.float32), t)
               for i, t in enumerate(texts)]
    e.delete_node(offsets[3])
    got, ids, dims, view, starts, ends = e.live_nodes()
    assert got.dtype == ids.dtype == np.uint64 and dims.dtype == np.uint32
    assert got.tolist() == sorted(e.get_all_node_offsets()) == [offsets[i] for i in (0, 1, 2, 4)]
    assert ids.tolist() == e.get_ids(got).tolist() == [500, 501, 502, 504]
    assert dims.tolist() == [DIM, DIM + 1, DIM, DIM]
    assert [view[a:b].tobytes().decode() for a, b in zip(starts, ends)] == \
        [e.get_text(int(o)) for o in got]
    assert not view.flags.writeable
    del e
    gc.collect()
    assert view[int(starts[0]):int(ends[0])].tobytes() == b"first"  # the view keeps the engine


def test_live_nodes_of_an_empty_database(tmp_path):
    e = q.KVEngine(str(tmp_path / "db"), 1 << 20)
    assert [len(a) for a in e.live_nodes()] == [0] * 6


def test_edges_come_back_in_order(tmp_path):
    e, _, offsets = filled(str(tmp_path / "db"), n=5)
    a, b, c = (int(o) for o in offsets[:3])
    assert e.get_edges(a) == []
    for target, w in [(b, 0.5), (c, 2.0), (b, 0.25)]:
        e.add_edge(a, target, w)
    assert e.get_edges(a) == [(b, 0.5), (c, 2.0), (b, 0.25)]


# --- searches over arrays --------------------------------------------------------------


def test_search_batch_rows_are_single_searches(tmp_path):
    e, data, offsets = filled(str(tmp_path / "db"), n=400, metric=q.DistanceMetric.COSINE)
    queries = np.random.default_rng(9).random((30, DIM), dtype=np.float32)
    for k, ef in [(5, 50), (20, 8)]:  # the breadth is max(ef_search, k)
        for threads in (0, 1, 2, 7):
            got, dist = e.search_batch(queries, k, ef, num_threads=threads)
            assert got.shape == dist.shape == (30, k) and dist.dtype == np.float32
            for row, query in enumerate(queries):
                expected = e.search_knn(query, k, max(ef, k))
                assert got[row].tolist() == [o for o, _ in expected]
                assert np.allclose(dist[row], [d for _, d in expected])


def test_search_batch_pads_rows_with_fewer_results(tmp_path):
    e, data, offsets = filled(str(tmp_path / "db"), n=3)
    got, dist = e.search_batch(data[:2], 5)
    assert got[:, 3:].tolist() == [[0, 0], [0, 0]] and np.all(np.isinf(dist[:, 3:]))
    assert sorted(got[0, :3].tolist()) == sorted(offsets.tolist())
    empty = q.KVEngine(str(tmp_path / "empty"), 1 << 20)
    got, dist = empty.search_batch(data[:2], 3)
    assert got.tolist() == [[0] * 3] * 2 and np.all(np.isinf(dist))


@pytest.mark.parametrize("call, error, message", [
    (lambda e, d: e.search_batch(d[:2], 0), ValueError, "k must be at least 1"),
    (lambda e, d: e.search_batch(d[:2], -3), ValueError, "k must be at least 1"),
    (lambda e, d: e.search_batch(d[:2], 5, 0), ValueError, "ef_search must be at least 1"),
    (lambda e, d: e.search_batch(d[:2], 5, num_threads=-1), ValueError, "num_threads"),
    (lambda e, d: e.search_batch(d[:2], 2**31), TypeError, "incompatible"),
    (lambda e, d: e.search_batch(d[:2], 2**30), ValueError, "more than 2"),
    (lambda e, d: e.search_batch(np.full((2, DIM), np.nan, np.float32), 5), ValueError, "finite"),
    (lambda e, d: e.search_batch(np.full((2, DIM), np.inf, np.float32), 5), ValueError, "finite"),
    (lambda e, d: e.search_batch(d[:2, :5], 5), ValueError, "5 values per row"),
    (lambda e, d: e.search_batch(d[0], 5), TypeError, "incompatible"),
    (lambda e, d: e.search_batch(d[:2].tolist(), 5), TypeError, "incompatible"),
    (lambda e, d: e.search_exact(d[0], np.zeros(3, np.uint64), 0), ValueError, "k must be"),
    (lambda e, d: e.search_exact(np.full(DIM, np.nan, np.float32), np.zeros(3, np.uint64), 2),
     ValueError, "finite"),
    (lambda e, d: e.search_exact(d[0], np.zeros((3, 1), np.uint64), 2), TypeError, "incompatible"),
    (lambda e, d: e.search_knn_allowed(d[0], 0, np.zeros(3, np.uint64)), ValueError, "k must"),
    (lambda e, d: e.search_knn_allowed(d[0], 3, np.zeros(3, np.uint64), 0), ValueError, "ef_search"),
])
def test_bad_search_arguments_are_refused_and_write_nothing(tmp_path, call, error, message):
    path = str(tmp_path / "db")
    e, data, _ = filled(path, n=30)
    used = e.stats()["used_bytes"]
    with pytest.raises(error, match=message):
        call(e, data)
    assert e.stats()["used_bytes"] == used and e.count() == 30


def test_search_exact_is_exact_over_its_candidates(tmp_path):
    e, data, offsets = filled(str(tmp_path / "db"), n=200)
    q0 = data[0] + 0.01
    picked = offsets[50:150]
    e.delete_node(int(picked[3]))
    # Offsets that are no nodes, among them the last line of the mapping and
    # one whose record would wrap around the end of the address space.
    strays = [0, 1 << 40, e.stats()["file_size"] - 64, (1 << 64) - 64]
    candidates = np.concatenate([picked, picked[:10], np.array(strays, np.uint64)])
    got, dist = e.search_exact(q0, candidates, 7)
    truth = sorted((float(np.sum((data[i] - q0) ** 2)), int(offsets[i]))
                   for i in range(50, 150) if i != 53)[:7]
    assert got.tolist() == [o for _, o in truth]
    assert np.allclose(dist, [d for d, _ in truth], rtol=1e-5)
    assert e.search_exact(q0, np.zeros(0, np.uint64), 3)[0].shape == (0,)
    # Vectors of another length are left out.
    assert e.search_exact(q0[:4], candidates, 3)[0].shape == (0,)


def test_search_knn_allowed_returns_only_allowed_nodes(tmp_path):
    e, data, offsets = filled(str(tmp_path / "db"), n=500, metric=q.DistanceMetric.COSINE)
    rng = np.random.default_rng(4)
    allowed = rng.choice(offsets, 100, replace=False)  # unsorted on purpose
    allowed_set = set(allowed.tolist())
    recall = []
    for query in rng.random((20, DIM), dtype=np.float32):
        got, dist = e.search_knn_allowed(query, 10, allowed, 80)
        assert set(got.tolist()) <= allowed_set and np.all(np.diff(dist) >= 0)
        exact, _ = e.search_exact(query, allowed, 10)
        recall.append(len(set(got.tolist()) & set(exact.tolist())) / 10)
    assert np.mean(recall) >= 0.9


# --- close and with --------------------------------------------------------------------


ENGINE_CALLS = {
    "create_node": lambda e, n: e.create_node(1, np.ones(DIM, np.float32)),
    "create_node_list": lambda e, n: e.create_node_list(1, [1.0] * DIM),
    "add_edge": lambda e, n: e.add_edge(n, n, 1.0),
    "get_vector": lambda e, n: e.get_vector(n),
    "get_text": lambda e, n: e.get_text(n),
    "search_knn": lambda e, n: e.search_knn(np.ones(DIM, np.float32), 3),
    "search_knn_filtered": lambda e, n: e.search_knn_filtered(np.ones(DIM, np.float32), 3),
    "insert": lambda e, n: e.insert(1, np.ones(DIM, np.float32)),
    "insert_batch": lambda e, n: e.insert_batch(np.zeros(1, np.uint64), np.ones((1, DIM), np.float32), []),
    "delete_node": lambda e, n: e.delete_node(n),
    "is_deleted": lambda e, n: e.is_deleted(n),
    "update_node": lambda e, n: e.update_node(n, 2, np.ones(DIM, np.float32)),
    "set_metadata": lambda e, n: e.set_metadata(n, "k", "v"),
    "get_metadata": lambda e, n: e.get_metadata(n, "k"),
    "get_all_metadata": lambda e, n: e.get_all_metadata(n),
    "count": lambda e, n: e.count(),
    "total_count": lambda e, n: e.total_count(),
    "get_all_node_offsets": lambda e, n: e.get_all_node_offsets(),
    "get_metric": lambda e, n: e.get_metric(),
    "init_hnsw": lambda e, n: e.init_hnsw(n),
    "add_hnsw_link": lambda e, n: e.add_hnsw_link(n, 0, n, 1.0),
    "is_valid": lambda e, n: e.is_valid(),
    "sync": lambda e, n: e.sync(),
    "get_id": lambda e, n: e.get_id(n),
    "get_ids": lambda e, n: e.get_ids(np.array([n], np.uint64)),
    "live_nodes": lambda e, n: e.live_nodes(),
    "get_edges": lambda e, n: e.get_edges(n),
    "search_batch": lambda e, n: e.search_batch(np.ones((2, DIM), np.float32), 3),
    "search_exact": lambda e, n: e.search_exact(np.ones(DIM, np.float32), np.array([n], np.uint64), 1),
    "search_knn_allowed": lambda e, n: e.search_knn_allowed(np.ones(DIM, np.float32), 1, np.array([n], np.uint64)),
    "get_max_links": lambda e, n: e.get_max_links(),
    "get_ef_construction": lambda e, n: e.get_ef_construction(),
    "stats": lambda e, n: e.stats(),
    "shared": lambda e, n: e.shared,
    "retired": lambda e, n: e.retired,
    "write_lock": lambda e, n: e.write_lock().__enter__(),
    "commit_token": lambda e, n: e.commit_token(),
    "changes_since": lambda e, n: e.changes_since((0, 0, 0, 4096, 0)),
    "grow": lambda e, n: e.grow(1 << 21),
    "retire": lambda e, n: e.retire(),
}


def test_every_method_is_listed_for_the_closed_engine():
    public = {m for m in dir(q.KVEngine) if not m.startswith("_")} - {"close"}
    assert public == set(ENGINE_CALLS)


def test_after_close_every_method_raises_and_the_file_is_free(tmp_path):
    path = str(tmp_path / "db")
    e, data, offsets = filled(path, n=20)
    n = int(offsets[0])
    manager = q.ContextManager(e)
    e.close()
    e.close()  # twice: nothing
    for name, call in ENGINE_CALLS.items():
        with pytest.raises(RuntimeError, match="^Database is closed$"):
            call(e, n)
    for call in (lambda: manager.observe(n), manager.get_context):
        with pytest.raises(RuntimeError, match="^Database is closed$"):
            call()
    assert header_field(path, "state_bits") == L.CLEAN_SHUTDOWN
    assert qc.check_file(path).ok
    again = q.KVEngine(path, 1 << 20)  # the lock went with the close, not with the object
    assert again.count() == 20


def test_with_closes_also_on_an_exception(tmp_path):
    path = str(tmp_path / "db")
    with pytest.raises(KeyError):
        with q.KVEngine(path, 1 << 20) as e:
            e.create_node(5, np.ones(DIM, np.float32), "kept")
            raise KeyError("inside")
    with pytest.raises(RuntimeError, match="closed"):
        e.count()
    with q.KVEngine(path, 1 << 20) as again:
        assert again.get_text(again.get_all_node_offsets()[0]) == "kept"


def test_a_vector_view_outlives_close_without_reaching_the_file(tmp_path):
    path = str(tmp_path / "db")
    e, data, offsets = filled(path, n=10)
    view = e.get_vector(int(offsets[2]))
    e.close()
    assert np.array_equal(view, data[2])  # still readable
    view[:] = 42.0  # writable, but private to this process now
    del e
    gc.collect()
    with q.KVEngine(path, 1 << 20) as again:
        assert np.array_equal(again.get_vector(int(offsets[2])), data[2])
    assert view[0] == 42.0  # and the view still lives


# --- stats, paths, open errors -------------------------------------------------------------


def test_stats_add_up(tmp_path):
    e, _, offsets = filled(str(tmp_path / "db"), n=50, max_links=8)
    e.delete_node(int(offsets[0]))
    s = e.stats()
    assert s["used_bytes"] + s["free_bytes"] + L.HEADER_SIZE == s["file_size"] == 4 << 20
    assert (s["live"], s["deleted"], s["max_links"], s["ef_construction"], s["metric"]) == (49, 1, 8, 100, 1)
    assert s["repaired"] == dict(nodes_cut=0, fields_fixed=0, entries_dropped=0, nodes_rewired=0)


def test_repairs_show_in_stats(tmp_path):
    path, copy = str(tmp_path / "db"), str(tmp_path / "copy")
    e, data, _ = filled(path, n=50)
    before = {name: read_field(path, 0, "HEADER", name)
              for name in ("write_offset", "entry_point", "max_level")}
    e.insert(1, data[0], "")
    shutil.copyfile(path, copy)  # a copy taken while open: rolled back when opened
    # As a copy taken in the middle of that insertion reads: the recovery
    # point from before it, the write still marked under way.
    for name, value in before.items():
        write_field(copy, 0, "HEADER", f"checkpoint_{name}", value)
    write_field(copy, 0, "HEADER", "state_bits", read_field(copy, 0, "HEADER", "state_bits") | 2)
    with q.KVEngine(copy, 4 << 20) as r:
        assert r.stats()["repaired"]["nodes_cut"] > 0


def test_paths_may_be_pathlike_but_never_hold_a_nul(tmp_path):
    with q.KVEngine(tmp_path / "as_path.db", 1 << 20) as e:
        e.create_node(1, np.ones(2, np.float32))
    assert (tmp_path / "as_path.db").exists()
    with pytest.raises(ValueError, match="NUL"):
        q.KVEngine(str(tmp_path / "data\0.db"), 1 << 20)
    with pytest.raises(ValueError, match="NUL"):
        q.KVEngine(pathlib.Path(str(tmp_path / "x\0y")), 1 << 20)
    assert sorted(os.listdir(tmp_path)) == ["as_path.db"]
    for bad in (b"bytes.db", None, 3, "lone\udc80surrogate"):
        with pytest.raises(TypeError):
            q.KVEngine(bad, 1 << 20)


def test_open_errors_say_why(tmp_path):
    missing = str(tmp_path / "no" / "dir" / "db")
    cases = [
        (missing, ": No such file or directory"),
        (str(tmp_path), ": Is a directory"),
    ]
    held = q.KVEngine(str(tmp_path / "held"), 1 << 20)
    cases.append((str(tmp_path / "held"), ": locked by another engine"))
    for path, reason in cases:
        with pytest.raises(RuntimeError, match="^CreateFile failed: " + re.escape(path + reason) + "$"):
            q.KVEngine(path, 1 << 20)
    held.close()


# --- a damaged magic ----------------------------------------------------------------------


@pytest.mark.parametrize("closed", [True, False], ids=["closed", "copied while open"])
def test_a_database_with_a_damaged_magic_is_refused_untouched(tmp_path, closed):
    path = str(tmp_path / "db")
    e, data, _ = filled(path, n=30)
    if closed:
        e.close()
    else:
        e.insert(1, data[0], "")  # the checksum is stale while open
        shutil.copyfile(path, path + ".copy")
        path += ".copy"
    with open(path, "r+b") as f:
        f.write(bytes([0x4C ^ 0x01]))  # one bit of the magic's first byte
    before = open(path, "rb").read()
    with pytest.raises(RuntimeError, match="^Not a usable database: .*damaged"):
        q.KVEngine(path, 1 << 20)
    assert open(path, "rb").read() == before
