"""Nodes, vectors, texts, tombstones and enumeration."""

import gc
import weakref

import numpy as np
import pytest

import quarnel_core as q
from engine_support import vec


def test_get_vector_is_a_writable_view_that_keeps_the_engine(db_path):
    e = q.KVEngine(db_path, 1 << 20)
    n = e.create_node(7, vec(1, 2, 3, 4), "abc")
    assert n == 4096 + 128
    v = e.get_vector(n)
    assert v.dtype == np.float32 and v.shape == (4,) and v.flags.writeable
    v[0] = 5.0
    assert e.get_vector(n)[0] == 5.0
    assert e.get_vector(e.create_node(8, np.zeros(0, np.float32))).shape == (0,)
    del e
    gc.collect()
    assert v.tolist() == [5, 2, 3, 4]  # the mapping is still there
    with pytest.raises(RuntimeError, match="CreateFile failed"):
        q.KVEngine(db_path, 1 << 20)  # and the file still open
    del v
    gc.collect()
    assert q.KVEngine(db_path, 1 << 20).get_vector(n).tolist() == [5, 2, 3, 4]


def test_texts_come_back_whole(open_db):
    e = open_db()
    for text in ["", "a\0b", "héllo wörld ✓", "x" * 10_000]:
        assert e.get_text(e.create_node(1, vec(1), text)) == text
    assert e.get_text(0) == ""


def test_tombstones_and_enumeration(open_db):
    e = open_db()
    assert (e.count(), e.get_all_node_offsets()) == (0, [])
    a, b, c = (e.create_node(i, vec(i)) for i in range(3))
    assert e.get_all_node_offsets() == [c, b, a]
    e.set_metadata(b, "k", "v")
    e.delete_node(b)
    e.delete_node(b)
    assert e.get_all_node_offsets() == [c, a]
    assert (e.count(), e.total_count()) == (2, 3)
    assert e.is_deleted(b) and not e.is_deleted(a) and e.is_deleted(0)
    assert e.get_metadata(b, "k") == "v" and e.get_vector(b).tolist() == [1.0]


@pytest.mark.parametrize("offset", [0, 8, 4096, 4096 + 128 + 64, 2**64 - 1])
def test_offsets_that_are_not_nodes(open_db, offset):
    e = open_db()
    node = e.create_node(1, vec(1, 2), "t")
    e.set_metadata(node, "k", "v")
    for write in (lambda: e.delete_node(offset), lambda: e.set_metadata(offset, "k", "v"),
                  lambda: e.add_edge(offset, node, 1.0), lambda: e.add_edge(node, offset, 1.0),
                  lambda: e.init_hnsw(offset), lambda: e.add_hnsw_link(node, 0, offset, 1.0)):
        with pytest.raises(RuntimeError, match="^Invalid node offset$"):
            write()
    with pytest.raises(RuntimeError, match="^Node has no vector$"):
        e.get_vector(offset)
    assert (e.get_text(offset), e.is_deleted(offset), e.get_metadata(offset, "k"),
            e.get_all_metadata(offset)) == ("", True, "", [])
    assert (e.count(), e.get_text(node), e.get_all_metadata(node)) == (1, "t", [("k", "v")])
