"""Filtered recall: k hits whenever k memories match, at every selectivity and
through each of the searches the layer picks (exact scan, allowed-set graph
search), and the metadata index kept right through updates, forgets and
reopening."""

from __future__ import annotations

import numpy as np
import pytest

from memory_support import texts, unit_rows
from quarnel.memory import _search as search

N = 2000
DIM = 16
DATA = unit_rows(N, DIM, seed=5)
QUERIES = unit_rows(20, DIM, seed=6)
# Selectivities: half, a quarter, a tenth, 1% and 3 memories (0.15%).
SHARES = {"half": 2, "quarter": 4, "tenth": 10, "rare": 100, "three": N // 3 + 1}


def metadata(i: int) -> dict[str, str]:
    m = {name: "yes" for name, every in SHARES.items() if i % every == 0}
    m["parity"] = "even" if i % 2 == 0 else "odd"
    m["bucket"] = str(i % 7)
    return m


@pytest.fixture
def filled(open_memory):
    mem = open_memory(dim=DIM)
    keys = mem.remember_many(texts(N), vectors=DATA, metadatas=[metadata(i) for i in range(N)])
    return mem, keys


def exact_top(keys, rows, query, k):
    sims = DATA[rows] @ query
    return [keys[rows[i]] for i in np.argsort(-sims)[:k]]


# Each path forced by its thresholds: (EXACT_MAX, EXACT_PRODUCT).
PATHS = {"exact": (10**9, 10**9), "allowed": (0, 0)}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("where", [{"half": "yes"}, {"quarter": "yes"}, {"tenth": "yes"},
                                   {"rare": "yes"},
                                   {"three": "yes"}, {"parity": "odd", "bucket": "3"}])
def test_filtered_recall_gives_k_matching_hits(filled, monkeypatch, path, where):
    mem, keys = filled
    exact_max, product = PATHS[path]
    monkeypatch.setattr(search, "EXACT_MAX", exact_max)
    monkeypatch.setattr(search, "EXACT_PRODUCT", product)
    rows = [i for i in range(N) if all(metadata(i).get(k) == v for k, v in where.items())]
    k = 10
    found = 0
    for q in QUERIES:
        hits = mem.recall(q, k=k, where=where, ef=16)
        assert len(hits) == min(k, len(rows))
        assert all(all(h.metadata.get(a) == b for a, b in where.items()) for h in hits)
        assert len({h.key for h in hits}) == len(hits)
        found += len({h.key for h in hits} & set(exact_top(keys, rows, q, k)))
    assert found / (len(QUERIES) * min(k, len(rows))) >= (1.0 if path == "exact" else 0.9)


# (matches, live memories, breadth) -> the exact scan answers: few matches,
# or a share so small that the walk would measure far more than them; the
# walk answers large shares of large stores, and a wider walk costs more.
@pytest.mark.parametrize("matches, live, ef, exact", [
    (100, 100_000, 100, True),
    (4096, 4096, 100, True),
    (10_000, 100_000, 100, True),  # 10%
    (25_000, 100_000, 100, False),  # 25%
    (50_000, 100_000, 100, False),
    (10_000, 20_000, 100, False),  # 50%
    (25_000, 100_000, 1000, True),
])
def test_the_exact_scan_answers_where_it_is_cheaper_than_the_walk(matches, live, ef, exact):
    assert search.scans_exactly(matches, live, ef) is exact


def test_plain_recall_at_the_default_breadth_finds_the_exact_top_k(filled):
    mem, keys = filled
    rows = list(range(N))
    found = sum(len({h.key for h in mem.recall(q, k=10)} & set(exact_top(keys, rows, q, 10)))
                for q in QUERIES)
    assert found / (10 * len(QUERIES)) >= 0.99


def test_filters_that_match_nothing_give_nothing(filled):
    mem, _ = filled
    assert mem.recall(QUERIES[0], k=5, where={"half": "no"}) == []
    assert mem.recall(QUERIES[0], k=5, where={"unknown": "yes"}) == []
    assert mem.recall(QUERIES[0], k=5, where={"three": "yes", "bucket": "6"}) == []


def test_the_index_follows_updates_forgets_and_reopening(tmp_path, open_memory):
    mem = open_memory("f.qdb", dim=DIM)
    keys = mem.remember_many(texts(50), vectors=DATA[:50],
                             metadatas=[{"team": "a" if i < 25 else "b"} for i in range(50)])
    for key in keys[:5]:
        mem.update(key, metadata={"team": "b"})
    for key in keys[25:30]:
        mem.forget(key)
    mem.update(keys[40], metadata={"team": None, "lead": "yes"})
    mem.remember("new", key="new", vector=DATA[60], metadata={"team": "a"})

    def teams(m):
        return {t: sorted(h.key for h in m.recall(DATA[0], k=100, where={"team": t}))
                for t in ("a", "b")}

    expect = {"a": sorted(keys[5:25] + ["new"]),
              "b": sorted(keys[:5] + keys[30:40] + keys[41:50])}
    assert teams(mem) == expect
    assert [h.key for h in mem.recall(DATA[0], k=5, where={"lead": "yes"})] == [keys[40]]
    mem.close()
    again = open_memory("f.qdb", dim=DIM)
    assert teams(again) == expect
