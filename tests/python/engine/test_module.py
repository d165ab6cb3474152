"""The module's public surface and the conventions every method follows:
argument conversion, keyword rules, results and error translation."""

import enum

import numpy as np
import pytest

import quarnel_core as q
from engine_support import vec


def test_public_names_and_enum():
    public = sorted(n for n in dir(q) if not n.startswith("_"))
    assert public == ["ContextManager", "DistanceMetric", "KVEngine"]
    assert not hasattr(q, "COSINE")
    assert issubclass(q.DistanceMetric, enum.Enum)
    assert not issubclass(q.DistanceMetric, int)
    assert [m.name for m in q.DistanceMetric] == ["COSINE", "L2", "INNER_PRODUCT"]
    assert q.DistanceMetric.L2.value == 1


def test_metric_argument(db_path, tmp_path):
    assert q.KVEngine(str(tmp_path / "a"), 1 << 16).get_metric() == 0
    e = q.KVEngine(str(tmp_path / "b"), 1 << 16, 1)
    assert e.get_metric() == 1 and type(e.get_metric()) is int
    assert q.KVEngine(str(tmp_path / "c"), 1 << 16, metric=q.DistanceMetric.INNER_PRODUCT).get_metric() == 2
    with pytest.raises(TypeError):
        q.KVEngine(str(tmp_path / "d"), 1 << 16, 3)


@pytest.mark.parametrize(
    "call",
    [
        lambda e, n: e.get_text(-1),
        lambda e, n: e.get_text(1.0),
        lambda e, n: e.get_text(None),
        lambda e, n: e.is_deleted(2**64),
        lambda e, n: e.search_knn(vec(1, 0), 2**31),
        lambda e, n: e.create_node(1, [1.0, 2.0]),
        lambda e, n: e.create_node(1, np.zeros((2, 2), np.float32)),
        lambda e, n: e.create_node(1, vec(1), b"bytes"),
        lambda e, n: e.create_node_list(1, "ab"),
        lambda e, n: e.create_node_list(1, [1.0, "x"]),
        lambda e, n: e.add_edge(n, n, weight=1.0),
        lambda e, n: e.add_edge(n, n, None),
        lambda e, n: e.search_knn_filtered(vec(1, 0), 1, filters=[("a",)]),
        lambda e, n: e.search_knn_filtered(vec(1, 0), 1, filters=[("a", "b", "c")]),
        lambda e, n: e.search_knn_filtered(vec(1, 0), 1, filters=[("a", 1)]),
        lambda e, n: e.insert_batch(np.zeros(1, np.uint64), np.zeros(2, np.float32), []),
        lambda e, n: e.insert_batch(np.zeros(1, np.uint64), np.zeros((1, 2), np.float32), [1]),
        lambda e, n: e.insert_batch(np.zeros(1, np.uint64), np.zeros((1, 2), np.float32), [], 2),
        lambda e, n: q.ContextManager(None),
        lambda e, n: e.set_metadata(n, "k"),
    ],
)
def test_wrong_arguments_raise_type_error_before_any_work(open_db, call):
    e = open_db(metric=q.DistanceMetric.L2)
    n = e.create_node(1, vec(1, 0))
    before = (e.total_count(), e.is_valid())
    with pytest.raises(TypeError):
        call(e, n)
    assert (e.total_count(), e.is_valid()) == before


def test_read_only_array_is_refused(open_db):
    e = open_db()
    a = np.ones(3, np.float32)
    a.setflags(write=False)
    with pytest.raises(TypeError):
        e.create_node(1, a)
    with pytest.raises(TypeError):
        e.search_knn(a, 1)


def test_arrays_are_read_in_index_order(open_db):
    e = open_db()
    m = np.arange(12, dtype=np.float32).reshape(3, 4)
    reversed_view = np.arange(5, dtype=np.float32)[::-1]
    assert e.get_vector(e.create_node(1, reversed_view)).tolist() == [4, 3, 2, 1, 0]
    assert e.get_vector(e.create_node(1, m[:, 1])).tolist() == [1, 5, 9]
    assert e.get_vector(e.insert(1, m[::-1, 2])).tolist() == [10, 6, 2]
    same = e.create_node_list(5, [0.5, 1.5])
    other = e.create_node(5, vec(0.5, 1.5))
    assert e.get_vector(same).tolist() == e.get_vector(other).tolist()
    mixed = e.create_node_list(5, (0.1, 2))
    assert e.get_vector(mixed).tolist() == [np.float32(0.1), 2.0]


def test_keywords_defaults_and_result_types(open_db):
    e = open_db(metric=q.DistanceMetric.L2)
    a = e.insert(id=1, embedding=vec(0, 0), text="a")
    e.insert(2, vec(3, 4))
    hits = e.search_knn(query=vec(0, 0), k=2, ef_search=10)
    assert hits == [(a, 0.0), (hits[1][0], 25.0)]
    assert all(type(o) is int and type(d) is float for o, d in hits)
    assert e.search_knn_filtered(vec(0, 0), 2) == e.search_knn_filtered(vec(0, 0), 2, filters=[])
    e.set_metadata(node_offset=a, key="k", value="v")
    assert e.get_metadata(node_offset=a, key="k") == "v"
    assert e.get_all_metadata(node_offset=a) == [("k", "v")]
    assert e.search_knn_filtered(vec(0, 0), 2, filters=[["k", "v"]]) == [(a, 0.0)]
    new = e.update_node(old_offset=a, new_id=3, embedding=vec(1, 1), text="b")
    assert e.get_text(new) == "b" and e.is_deleted(a)


def test_docstrings():
    assert q.KVEngine.create_node.__doc__.strip().endswith(
        "Create a new node with vector embedding and optional text")
    assert q.KVEngine.add_edge.__doc__.strip().endswith("Link two nodes (Directed)")
    assert q.ContextManager.observe.__doc__.strip().endswith(
        "Update the active context based on user focus")


def test_engine_errors_are_runtime_errors_with_their_text(open_db, tmp_path):
    e = open_db()
    with pytest.raises(RuntimeError, match="^Node has no vector$"):
        e.get_vector(0)
    with pytest.raises(RuntimeError, match="^Invalid node offset$"):
        e.delete_node(0)
    small = q.KVEngine(str(tmp_path / "small"), 4096 + 100)
    with pytest.raises(RuntimeError, match="^Disk Full: Increase file size$"):
        small.create_node(1, np.ones(64, np.float32))
    with pytest.raises(ValueError, match="vector too long"):
        e.search_knn(vec(1.0), -1)


@pytest.mark.parametrize(
    "fill",
    [
        lambda e: e.create_node(1, np.ones(64, np.float32)),
        lambda e: e.insert(1, np.ones(64, np.float32)),
        lambda e: e.insert_batch(np.arange(2, dtype=np.uint64), np.ones((2, 64), np.float32), []),
        lambda e: e.insert_batch(np.arange(2, dtype=np.uint64), np.ones((2, 64), np.float32), [],
                                 num_threads=2),
    ],
)
def test_a_full_file_raises_a_runtime_error_of_its_own_type_with_the_same_text(tmp_path, fill):
    from quarnel.memory._engine_file import is_disk_full

    assert issubclass(q._DiskFullError, RuntimeError)
    small = q.KVEngine(str(tmp_path / "small"), 4096 + 100)
    with pytest.raises(q._DiskFullError, match="^Disk Full: Increase file size$") as full:
        fill(small)
    assert is_disk_full(full.value)
    with pytest.raises(RuntimeError) as other:
        small.get_vector(0)
    assert not is_disk_full(other.value)


def test_stubs_ship_with_the_module():
    import importlib.util
    import pathlib

    origin = pathlib.Path(importlib.util.find_spec("quarnel_core").origin)
    stub = origin.parent / "quarnel_core.pyi"
    assert stub.exists() and "def search_knn_filtered" in stub.read_text()
    assert (origin.parent / "py.typed").exists()


def test_ci_runs_the_target_interpreter():
    import os
    import sys

    if os.environ.get("CI") == "true":
        assert sys.version_info[:2] == (3, 13), sys.version
    assert q.KVEngine.__module__ == "quarnel_core"
