"""The vector index seen from Python: distances, recall, deletions,
filters, batches, and searches beside insertions."""

import threading

import numpy as np
import pytest

import quarnel_core as q
from engine_support import vec

METRICS = [q.DistanceMetric.COSINE, q.DistanceMetric.L2, q.DistanceMetric.INNER_PRODUCT]


def reference(metric, a, b):
    a, b = a.astype(np.float64), b.astype(np.float64)
    if metric == q.DistanceMetric.L2:
        return float(((a - b) ** 2).sum())
    dot = float(a @ b)
    return 1.0 - dot if metric == q.DistanceMetric.COSINE else -dot


@pytest.mark.parametrize("metric", METRICS)
def test_distances_match_numpy_for_every_small_dimension(tmp_path, metric):
    rng = np.random.default_rng(1)
    for dim in range(34):
        e = q.KVEngine(str(tmp_path / f"{metric.name}{dim}"), 1 << 16, metric)
        stored, query = rng.uniform(-2, 2, (2, dim)).astype(np.float32)
        e.insert(0, stored)
        [(_, d)] = e.search_knn(query, 1)
        scale = np.abs(stored.astype(np.float64) * query).sum() + ((stored - query) ** 2).sum() + 1
        assert d == pytest.approx(reference(metric, query, stored), abs=1e-6 * scale), dim


def clustered(rng, n, dim, clusters=30, normalise=False):
    centres = rng.normal(0, 3, (clusters, dim))
    x = (centres[rng.integers(0, clusters, n)] + rng.normal(0, 1, (n, dim))).astype(np.float32)
    if normalise:
        x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x


def exact_top(metric, data, query, k):
    if metric == q.DistanceMetric.L2:
        d = ((data - query) ** 2).sum(1)
    else:
        d = -(data @ query)
    return np.argsort(d, kind="stable")[:k]


@pytest.mark.parametrize("metric", METRICS)
def test_recall_at_10_on_clustered_vectors(open_db, metric):
    rng = np.random.default_rng(2)
    data = clustered(rng, 4000, 32, normalise=metric != q.DistanceMetric.L2)
    queries, data = data[:100], data[100:]
    e = open_db(size=128 << 20, metric=metric)
    offsets = e.insert_batch(np.arange(len(data), dtype=np.uint64), data, [])
    row = {o: i for i, o in enumerate(offsets)}
    hits = 0
    for query in queries:
        got = e.search_knn(query, 10, 100)
        assert [d for _, d in got] == sorted(d for _, d in got)
        hits += len({row[o] for o, _ in got} & set(exact_top(metric, data, query, 10)))
    assert hits / (10 * len(queries)) >= 0.9


def test_deleted_nodes_are_never_returned_and_updates_replace(open_db):
    rng = np.random.default_rng(3)
    data = clustered(rng, 1200, 16)
    e = open_db(size=64 << 20, metric=q.DistanceMetric.L2)
    offsets = e.insert_batch(np.arange(len(data), dtype=np.uint64), data, [])
    deleted = set(offsets[::3])
    for o in deleted:
        e.delete_node(o)
    for query in data[::40]:
        for search in (e.search_knn(query, 10, 64), e.search_knn_filtered(query, 10, 64)):
            assert not deleted & {o for o, _ in search}
    new = e.update_node(offsets[1], 99, data[1], "replacement")
    assert e.search_knn(data[1], 1)[0] == (new, 0.0)
    assert e.is_deleted(offsets[1]) and e.get_text(new) == "replacement"
    with pytest.raises(RuntimeError, match="^Invalid node offset$"):
        e.update_node(0, 1, data[0])
    assert e.total_count() == len(data) + 1


def test_filtered_search_rules(open_db):
    rng = np.random.default_rng(4)
    data = clustered(rng, 300, 8, clusters=3)
    e = open_db(metric=q.DistanceMetric.L2)
    offsets = e.insert_batch(np.arange(300, dtype=np.uint64), data, [])
    for i, o in enumerate(offsets):
        e.set_metadata(o, "parity", "even" if i % 2 == 0 else "odd")
    e.set_metadata(offsets[0], "parity", "changed")
    query = data[0]
    assert e.search_knn_filtered(query, 20) == e.search_knn(query, 20, 80)
    assert len(e.search_knn_filtered(query, 0, filters=[("parity", "odd")])) == 1
    odd = e.search_knn_filtered(query, 10, 100, [("parity", "odd")])
    assert len(odd) == 10 and all(e.get_metadata(o, "parity") == "odd" for o, _ in odd)
    assert e.search_knn_filtered(query, 5, 300, [("parity", "changed")]) == [(offsets[0], 0.0)]
    assert e.search_knn_filtered(query, 5, 300, [("parity", "even")])[0][0] != offsets[0]
    assert e.search_knn_filtered(query, 5, 300, [("parity", "even"), ("parity", "odd")]) == []
    assert e.search_knn(query, 0) == [] and len(e.search_knn(query, 10, 5)) == 5


def test_batch_rows_ids_and_texts(open_db):
    e = open_db(metric=q.DistanceMetric.L2)
    assert e.insert_batch(np.zeros(0, np.uint64), np.zeros((0, 3), np.float32), []) == []
    assert e.is_valid()
    data = np.arange(12, dtype=np.float32).reshape(4, 3)
    offsets = e.insert_batch(np.array([5, 6, 7, 8, 9], np.uint64), data, ["a", "b"])
    assert [e.get_text(o) for o in offsets] == ["a", "b", "", ""]
    assert [e.get_vector(o).tolist() for o in offsets] == data.tolist()
    assert e.search_knn(data[2], 1)[0] == (offsets[2], 0.0)
    with pytest.raises(ValueError, match="ids"):
        e.insert_batch(np.array([1], np.uint64), data, [])
    assert e.total_count() == 4
    empty = e.insert_batch(np.arange(3, dtype=np.uint64), np.zeros((3, 0), np.float32), [])
    assert [e.get_vector(o).shape for o in empty] == [(0,)] * 3
    strided = np.arange(24, dtype=np.float32).reshape(4, 6)[:, ::2]
    got = e.insert_batch(np.arange(4, dtype=np.uint64)[::-1], strided, [])
    assert [e.get_vector(o).tolist() for o in got] == strided.tolist()


@pytest.mark.parametrize("bad", [-1, 4097])
def test_a_batch_refuses_a_thread_count_out_of_range_with_nothing_written(open_db, bad):
    e = open_db(metric=q.DistanceMetric.L2)
    with pytest.raises(ValueError, match=f"^num_threads must be 0 \\(every core\\) to 4096, not {bad}$"):
        e.insert_batch(np.zeros(2, np.uint64), np.ones((2, 3), np.float32), [], num_threads=bad)
    assert e.total_count() == 0 and e.is_valid()


@pytest.mark.parametrize("threads", [0, 3])
def test_a_batch_linked_on_several_threads_finds_its_rows_and_leaves_none_unreachable(
        open_db, db_path, threads):
    from quarnel.check import check_file

    rng = np.random.default_rng(12)
    data = clustered(rng, 4000, 24, normalise=True)
    e = open_db(size=128 << 20)
    first = e.insert_batch(np.arange(500, dtype=np.uint64), data[:500], [])
    offsets = e.insert_batch(np.arange(500, 4000, dtype=np.uint64), data[500:],
                             [f"row {i}" for i in range(500, 4000)], num_threads=threads)
    assert e.is_valid() and e.total_count() == 4000
    assert e.get_text(offsets[7]) == "row 507" and e.get_id(offsets[-1]) == 3999
    hits = sum(e.search_knn(data[i], 1, 64)[0][0] == (first + offsets)[i] for i in range(0, 4000, 40))
    assert hits >= 95
    e.close()
    report = check_file(db_path)
    assert report.ok and report.unreachable_nodes == 0


def test_searches_in_threads_beside_an_inserting_thread(open_db):
    rng = np.random.default_rng(5)
    data = clustered(rng, 1600, 16)
    e = open_db(size=128 << 20, metric=q.DistanceMetric.L2)
    first = e.insert_batch(np.arange(800, dtype=np.uint64), data[:800], [])
    failures = []

    def search(seed):
        r = np.random.default_rng(seed)
        for _ in range(300):
            i = int(r.integers(0, 800))
            got = e.search_knn(data[i], 5, 32)
            ds = [d for _, d in got]
            if ds != sorted(ds) or got[0] != (first[i], 0.0):
                failures.append((i, got[:2]))

    def insert():
        for i in range(800, 1600):
            e.insert(i, data[i])

    threads = [threading.Thread(target=search, args=(s,)) for s in range(3)]
    threads.append(threading.Thread(target=insert))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert e.count() == 1600


def test_a_small_batch_asked_for_several_threads_leaves_every_row_findable(open_db):
    """Rows linked on several threads with tombstones about, in a batch too
    small for the reach pass: some rows were left where no search found them
    (5 of 200 in one run)."""
    rng = np.random.default_rng(0)
    data = rng.standard_normal((300, 8)).astype(np.float32)
    data /= np.linalg.norm(data, axis=1, keepdims=True)
    e = open_db(size=64 << 20)
    for offset in e.insert_batch(np.arange(100, dtype=np.uint64) + 10**6, data[:100], [],
                                 num_threads=0):
        e.delete_node(offset)
    offsets = e.insert_batch(np.arange(200, dtype=np.uint64), data[100:], [], num_threads=0)
    missed = [i for i, o in enumerate(offsets) if e.search_knn(data[100 + i], 1, 200)[0][0] != o]
    assert missed == []
