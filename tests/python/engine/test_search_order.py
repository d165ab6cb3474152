"""The searches against a literal reference of the layer search and the
queries, walked in Python over the engine's own graph.

Integer-valued vectors make every distance exact in float32 under each
metric and put many nodes at equal distances, so the results depend on the
walk's every rule: pairs ordered by distance then offset, the neighbours of
a list taken in list order, tombstones walked through, the stop rule.
"""

import heapq

import numpy as np
import pytest

import quarnel.check as qc
import quarnel_core as q

METRICS = [q.DistanceMetric.L2, q.DistanceMetric.INNER_PRODUCT, q.DistanceMetric.COSINE]
DIM = 8


class Graph:
    """The index of a database file as the reference walks it: the level
    lists of every node, its tombstone, its vector."""

    def __init__(self, path):
        image = qc.FileImage(qc.read_image(path)[0])
        self.entry_point = image.header.entry_point
        self.max_level = image.header.max_level
        nodes = [n for n in image.chain() if n.dimension == DIM]
        self.row = {n.offset: i for i, n in enumerate(nodes)}  # nodes of other lengths: none
        self.dead = {n.offset: bool(n.flags & qc.TOMBSTONE) for n in nodes}
        self.lists = {
            n.offset: [image.level_neighbours(n, level) or () for level in range(max(
                image.link_block_top(n.links) + 1, 0))]
            for n in nodes
        }
        self.vectors = np.array(
            [np.frombuffer(image.vector_bytes(n), dtype="<f4") for n in nodes], dtype=np.int64)

    def neighbours(self, node, level):
        lists = self.lists[node]
        return lists[level] if level < len(lists) else ()

    def distances(self, metric, query):
        """node offset -> the metric's float32 distance, exact on integer values."""
        if metric == q.DistanceMetric.L2:
            d = ((self.vectors - query) ** 2).sum(1)
        elif metric == q.DistanceMetric.INNER_PRODUCT:
            d = -(self.vectors @ query)
        else:
            d = 1 - self.vectors @ query
        d = d.astype(np.float32)
        return {offset: float(d[i]) for offset, i in self.row.items()}


def layer_search(graph, d, entry, level, ef, allowed=None):
    """Best-first walk of one level from entry, keeping at most ef live pairs
    (distance, offset); nodes outside `allowed` are never returned."""
    if entry not in graph.row:
        return []
    returnable = lambda n: not graph.dead[n] and (allowed is None or n in allowed)  # noqa: E731
    candidates = [(d[entry], entry)]
    results = [(-d[entry], -entry)] if returnable(entry) else []  # top: the largest pair
    visited = {entry}
    while candidates:
        dc, c = heapq.heappop(candidates)
        if results and dc > -results[0][0] and len(results) >= ef:
            break
        for n in graph.neighbours(c, level):
            if n in visited:
                continue
            visited.add(n)
            if n not in graph.row:
                continue
            dn, dead = d[n], graph.dead[n]
            qualifies = not results or -results[0][0] > dn or len(results) < ef
            if not qualifies and not dead:
                continue
            heapq.heappush(candidates, (dn, n))
            if qualifies and returnable(n):
                heapq.heappush(results, (-dn, -n))
                if len(results) > ef:
                    heapq.heappop(results)
    return sorted((-dn, -n) for dn, n in results)


def query_level0(graph, d, ef, allowed=None):
    """The greedy descent from the entry point with breadth 1, then the level-0 search."""
    ep = graph.entry_point
    if ep == 0 or graph.max_level < 0:
        return []
    for level in range(graph.max_level, 0, -1):
        found = layer_search(graph, d, ep, level, 1)
        if found:
            ep = found[0][1]
    return [(n, dn) for dn, n in layer_search(graph, d, ep, 0, ef, allowed)]


@pytest.fixture(params=[(metric, seed) for metric in METRICS for seed in (1, 2)],
                ids=lambda p: f"{p[0].name}-{p[1]}")
def tied_index(request, tmp_path):
    """An index of integer vectors (values 0..3): nodes with and without
    text, a tenth of them deleted, a metadata key on every third, and nodes
    one value longer linked by hand into some lists (the searches skip
    them); with the queries and their distances to every node."""
    metric, seed = request.param
    rng = np.random.default_rng(seed)
    n = 1500
    data = rng.integers(0, 4, (n, DIM)).astype(np.float32)
    path = str(tmp_path / "tied.db")
    e = q.KVEngine(path, 64 << 20, metric, seed=seed)
    texts = ["" if i % 3 else f"node {i}" for i in range(n)]
    offsets = e.insert_batch(np.arange(n, dtype=np.uint64), data, texts)
    for i in range(0, n, 3):
        e.set_metadata(offsets[i], "kind", "third")
    for o in rng.choice(offsets, n // 10, replace=False):
        e.delete_node(int(o))
    for i in range(20):  # each joins ten level-0 lists (a full one loses its farthest entry)
        longer = e.create_node(n + i, rng.integers(0, 4, DIM + 1).astype(np.float32), "")
        for o in rng.choice(offsets, 10, replace=False):
            e.add_hnsw_link(int(o), 0, longer, -1.0)
    graph = Graph(path)
    queries = rng.integers(0, 4, (150, DIM))
    yield (e, graph, [(qv.astype(np.float32), graph.distances(metric, qv)) for qv in queries],
           {int(o) for o in offsets[::3]})
    e.close()


def test_searches_take_tied_neighbours_in_list_order(tied_index):
    e, graph, queries, third = tied_index
    allowed = np.array(sorted(graph.row)[::2], dtype=np.uint64)
    allowed_set = {int(o) for o in allowed}
    k = 10
    for ef in (1, 10, 16, 40):
        batch_offsets, batch_distances = e.search_batch(
            np.stack([qv for qv, _ in queries]), k, ef, num_threads=1)
        for row, (qv, d) in enumerate(queries):
            expected = query_level0(graph, d, ef)
            assert e.search_knn(qv, k, ef) == expected[:k], (row, ef)

            wide = query_level0(graph, d, max(ef, k))[:k]
            got = list(zip(batch_offsets[row].tolist(), batch_distances[row].tolist()))
            assert got[:len(wide)] == wide, (row, ef)

            filtered = [p for p in query_level0(graph, d, max(ef, 4 * k)) if p[0] in third][:k]
            assert e.search_knn_filtered(qv, k, ef, [("kind", "third")]) == filtered, (row, ef)

            only = query_level0(graph, d, max(ef, k), allowed_set)[:k]
            offsets, distances = e.search_knn_allowed(qv, k, allowed, ef)
            assert list(zip(offsets.tolist(), distances.tolist())) == only, (row, ef)
