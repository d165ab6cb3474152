"""The context manager: spreading activation, persistence of the graph it
reads, keep-alive, and observation beside edge writers."""

import gc
import threading

import numpy as np
import pytest

import quarnel_core as q
from engine_support import vec

EXAMPLES = [
    # (edges as (from, to, weight), expected context)
    ([("S", "A", 0.5), ("S", "B", 1.0), ("B", "A", 1.0)], "BAA"),
    ([("S", "A", 1.0), ("A", "B", 1.0), ("B", "C", 1.0)], "AB"),
    ([("S", "A", 0.1), ("A", "B", 1.0)], "A"),
    ([("S", "A", 0.125), ("A", "B", 1.0)], "AB"),
    ([("S", "A", 2.0), ("A", "S", 1.0)], "AS"),
    ([("S", "A", 0.5), ("S", "A", 1.0)], "AA"),
    ([("S", "A", -1.0)], "A"),
    ([("S", c, w) for c, w in zip("abcdefg", (0.1, 0.7, 0.3, 0.6, 0.2, 0.5, 0.4))], "bdfgc"),
    ([], ""),
]


@pytest.mark.parametrize("edges, expected", EXAMPLES)
def test_spreading_activation_examples(open_db, edges, expected):
    e = open_db()
    nodes = {"S": e.create_node(0, vec(1))}
    for a, b, _ in edges:
        for name in (a, b):
            nodes.setdefault(name, e.create_node(0, vec(1)))
    for a, b, w in edges:
        e.add_edge(nodes[a], nodes[b], w)
    names = {o: n for n, o in nodes.items()}
    manager = q.ContextManager(e)
    assert manager.get_context() == []
    manager.observe(nodes["S"])
    assert "".join(names[o] for o in manager.get_context()) == expected


def test_deleted_nodes_and_non_nodes(open_db):
    e = open_db()
    s, a = e.create_node(0, vec(1)), e.create_node(1, vec(1))
    e.add_edge(s, a, 1.0)
    e.delete_node(a)
    m = q.ContextManager(e)
    m.observe(s)
    assert m.get_context() == [a]
    for offset in (0, 8, s + 64, 2**64 - 1):
        m.observe(offset)
        assert m.get_context() == []


def test_edges_and_context_survive_reopening(db_path):
    e = q.KVEngine(db_path, 1 << 20)
    s, a, b = (e.create_node(i, vec(i)) for i in range(3))
    e.add_edge(s, a, 0.5)
    e.add_edge(s, b, 0.9)
    e.add_edge(a, b, 1.0)
    m = q.ContextManager(e)
    m.observe(s)
    before = m.get_context()
    del e, m
    gc.collect()
    m = q.ContextManager(q.KVEngine(db_path, 1 << 20))
    m.observe(s)
    assert m.get_context() == before == [b, a]


def test_manager_keeps_its_engine_open(db_path):
    e = q.KVEngine(db_path, 1 << 20)
    s, a = e.create_node(0, vec(1)), e.create_node(1, vec(1))
    e.add_edge(s, a, 1.0)
    m = q.ContextManager(e)
    del e
    gc.collect()
    m.observe(s)
    assert m.get_context() == [a]
    with pytest.raises(RuntimeError, match="CreateFile failed"):
        q.KVEngine(db_path, 1 << 20)


def test_observe_beside_edge_writers(open_db):
    e = open_db(size=64 << 20)
    nodes = [e.create_node(i, vec(i)) for i in range(30)]
    manager = q.ContextManager(e)
    done = threading.Event()
    seen = []

    def write():
        rng = np.random.default_rng(1)
        for _ in range(1500):
            e.add_edge(nodes[rng.integers(0, 5)], nodes[rng.integers(0, 30)], float(rng.uniform(0.2, 1.5)))
        done.set()

    def observe(seed):
        rng = np.random.default_rng(seed)
        while not done.is_set():
            manager.observe(nodes[rng.integers(0, 5)])
            seen.append(manager.get_context())

    threads = [threading.Thread(target=write)] + [threading.Thread(target=observe, args=(s,)) for s in (2, 3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen and all(len(c) <= 5 and set(c) <= set(nodes) for c in seen)
