"""Recall by words, meaning or both; the calls without a query (find, count,
forget_where, upsert); unlink, recall_many and focus's depth and limit."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from memory_support import DIM, trigram_embedder, unit_rows

from quarnel import Memory

TICKETS = ["PRJ-4821: the login page times out behind the proxy",
           "PRJ-4822: the billing export drops the last row",
           "PRJ-1482: parse_invoice_total rounds cents away",
           "OPS-4821: the nightly backups stall on db-07.eu-west",
           "Ada maintains the search index",
           "getUserName returns None for guests"]


@pytest.fixture
def tickets(open_memory):
    mem = open_memory(embed=trigram_embedder)
    mem.remember_many(TICKETS, keys=[f"t{i}" for i in range(len(TICKETS))],
                      metadatas=[{"team": "web" if i % 2 else "ops"} for i in range(len(TICKETS))])
    return mem


@pytest.mark.parametrize("mode, query, first", [
    ("keyword", "PRJ-4821", "t0"),
    ("keyword", "What is OPS-4821 about?", "t3"),
    ("keyword", "parse_invoice_total", "t2"),
    ("keyword", "user name", "t5"),
    ("hybrid", "PRJ-4822", "t1"),
    ("hybrid", "db-07.eu-west", "t3"),
    ("vector", "Ada maintains the search index", "t4"),
])
def test_each_mode_finds_its_memory_first(tickets, mode, query, first):
    assert tickets.recall(query, k=3, mode=mode)[0].key == first


@pytest.mark.parametrize("mode", ["hybrid", "keyword", "vector"])
def test_a_filter_holds_in_every_mode(tickets, mode):
    hits = tickets.recall("PRJ-4821 OPS-4821", k=6, mode=mode, where={"team": "web"})
    assert hits and all(h.metadata["team"] == "web" for h in hits)


def test_keyword_recall_returns_only_texts_sharing_a_word(tickets):
    # prj and 4821 are pieces of PRJ-4821: PRJ-4822, PRJ-1482 and OPS-4821 share one.
    assert [h.key for h in tickets.recall("PRJ-4821", k=6, mode="keyword")][0] == "t0"
    assert {h.key for h in tickets.recall("PRJ-4821", k=6, mode="keyword")} == {"t0", "t1", "t2", "t3"}
    assert tickets.recall("zebra", k=6, mode="keyword") == []


@pytest.mark.parametrize("mode, min_score, most", [
    ("vector", 2.0, 0), ("vector", -2.0, 6), ("hybrid", 1.0, 1), ("hybrid", 0.0, 6),
    ("keyword", 0.0, 4),
])
def test_min_score_leaves_out_the_hits_below_it(tickets, mode, min_score, most):
    hits = tickets.recall("PRJ-4821 OPS-4821", k=6, mode=mode, min_score=min_score)
    assert len(hits) <= most and all(h.score >= min_score for h in hits)
    if mode == "vector":
        assert len(hits) == most


@pytest.mark.parametrize("call, error", [
    (lambda m: m.recall("x", mode="bm25"), ValueError),
    (lambda m: m.recall(np.ones(DIM, np.float32), mode="keyword"), ValueError),
    (lambda m: m.recall("x", min_score="high"), TypeError),
    (lambda m: m.recall("x", min_score=float("nan")), ValueError),
    (lambda m: m.recall_many("x"), TypeError),
    (lambda m: m.forget_where({}), ValueError),
    (lambda m: m.find(limit=-1), ValueError),
    (lambda m: m.focus("t0", depth=-1), ValueError),
    (lambda m: m.upsert("x", key="t0", ttl=-1), ValueError),
    (lambda m: m.remember("x", key="\x00forget:1"), ValueError),
    (lambda m: m.unlink("t0", "nobody"), KeyError),
])
def test_bad_arguments_are_refused_with_nothing_written(tickets, call, error):
    before = tickets.stats()["used_bytes"]
    with pytest.raises(error):
        call(tickets)
    assert tickets.stats()["used_bytes"] == before and len(tickets) == len(TICKETS)


def _keyword_keys(mem, query):
    return [h.key for h in mem.recall(query, k=10, mode="keyword")]


@pytest.mark.parametrize("change, query, expected", [
    (lambda m: m.update("t0", text="PRJ-9999: fixed"), "login", []),
    (lambda m: m.update("t0", text="PRJ-9999: fixed"), "fixed", ["t0"]),
    (lambda m: m.update("t4", metadata={"team": "x"}), "Ada", ["t4"]),
    (lambda m: m.forget("t4"), "Ada", []),
    (lambda m: m.forget_where({"team": "ops"}), "Ada search", []),
    (lambda m: m.upsert("Ada left the team", key="t4"), "maintains", []),
    (lambda m: m.upsert("Grace joined", key="new"), "Grace", ["new"]),
    (lambda m: m.remember_many(["Grace joined"], keys=["g"]), "Grace", ["g"]),
])
@pytest.mark.parametrize("searched_before", [False, True])
def test_the_keyword_index_follows_every_change(tickets, change, query, expected,
                                                 searched_before):
    if searched_before:  # the index built before the change, or after it
        tickets.recall("warm", mode="keyword")
    change(tickets)
    assert _keyword_keys(tickets, query) == expected


@pytest.mark.parametrize("reopen", ["close", "compact"])
def test_the_keyword_index_is_right_after_reopening_and_compaction(tickets, open_memory, reopen):
    tickets.recall("warm", mode="keyword")
    tickets.update("t1", text="PRJ-7777 billing is fine now")
    tickets.forget("t2")
    if reopen == "close":
        tickets.close()
        tickets = open_memory(embed=trigram_embedder)
    else:
        tickets.compact()
    assert _keyword_keys(tickets, "PRJ-7777")[0] == "t1"
    assert _keyword_keys(tickets, "fine") == ["t1"]
    assert _keyword_keys(tickets, "parse_invoice_total") == []
    assert _keyword_keys(tickets, "PRJ-4821")[0] == "t0"


@pytest.mark.parametrize("where, limit, offset, keys", [
    (None, None, 0, ["t0", "t1", "t2", "t3", "t4", "t5"]),
    ({"team": "web"}, None, 0, ["t1", "t3", "t5"]),
    ({"team": "web"}, 2, 0, ["t1", "t3"]),
    ({"team": "web"}, 2, 2, ["t5"]),
    ({"team": "web"}, None, 5, []),
    ({"team": "nobody"}, None, 0, []),
    (None, 0, 0, []),
])
def test_find_and_count_select_in_node_order(tickets, where, limit, offset, keys):
    assert [h.key for h in tickets.find(where, limit=limit, offset=offset)] == keys
    assert tickets.count(where) == len(tickets.find(where))


def test_forget_where_forgets_exactly_what_matches_and_counts_it(tickets):
    tickets.link("t1", "t0")
    assert tickets.forget_where({"team": "ops"}) == 3
    assert list(tickets) == ["t1", "t3", "t5"] and tickets.links("t1") == []
    assert tickets.forget_where({"team": "ops"}) == 0
    assert tickets.stats()["live"] == 3  # the intent's nodes are gone too


@pytest.mark.parametrize("exists", [False, True])
def test_upsert_remembers_or_replaces_text_and_metadata(tickets, exists):
    key = "t0" if exists else "fresh"
    tickets.link("t1", "t0")
    tickets.upsert("the login page is fixed", key=key, metadata={"state": "done"})
    hit = tickets.get(key)
    assert (hit.text, hit.metadata) == ("the login page is fixed", {"state": "done"})
    assert len(tickets) == len(TICKETS) + (not exists)
    assert [k for k, _ in tickets.links("t1")] == ["t0"]


def test_unlink_removes_one_link_and_a_link_made_again_counts(tickets):
    tickets.link("t0", "t1", 0.5)
    tickets.link("t0", "t2", 0.7)
    assert tickets.unlink("t0", "t1") is True
    assert tickets.unlink("t0", "t1") is False
    assert tickets.links("t0") == [("t2", 0.7)]
    assert [h.key for h in tickets.focus("t0")] == ["t2"]
    tickets.update("t0", text="PRJ-4821 again")  # the links move with the memory
    assert tickets.links("t0") == [("t2", 0.7)]
    tickets.link("t0", "t1", 0.9)  # a link of the new node, after those copied
    assert tickets.links("t0") == [("t2", 0.7), ("t1", 0.9)]


@pytest.mark.parametrize("depth, limit, keys", [
    (2, 5, ["t1", "t2"]), (1, 5, ["t1"]), (3, 5, ["t1", "t2", "t3"]), (3, 2, ["t1", "t2"]),
    (0, 5, []),
])
def test_focus_spreads_as_deep_and_as_wide_as_asked(tickets, depth, limit, keys):
    tickets.link("t0", "t1")
    tickets.link("t1", "t2")
    tickets.link("t2", "t3")
    assert [h.key for h in tickets.focus("t0", depth=depth, limit=limit)] == keys


@pytest.mark.parametrize("mode", ["hybrid", "vector", "keyword"])
@pytest.mark.parametrize("where", [None, {"team": "web"}])
def test_recall_many_equals_recall_of_each_query(tickets, mode, where):
    queries = ["PRJ-4821", "Ada search index", "backups stall", "zebra"]
    many = tickets.recall_many(queries, k=3, mode=mode, where=where)
    assert many == [tickets.recall(q, k=3, mode=mode, where=where) for q in queries]


def test_recall_many_takes_vectors(open_memory):
    mem = open_memory()
    rows = unit_rows(50, seed=3)
    mem.remember_many([f"m{i}" for i in range(50)], vectors=rows, keys=[f"k{i}" for i in range(50)])
    many = mem.recall_many(rows[:5], k=4)
    assert [hits[0].key for hits in many] == [f"k{i}" for i in range(5)]
    assert mem.recall_many([], k=4) == []


@pytest.mark.parametrize("shared", [False, True])
def test_a_forget_where_killed_midway_lands_whole_or_not_at_all(tmp_path, shared):
    """A kill after the first tombstones of a removal. One process's file:
    its intents were committed first, and the opening forgets the rest. A
    shared file: the removal is one write of the engine's write lock, and
    the next opener rolls all of it back, tombstones included."""
    path = tmp_path / "m.qdb"
    with Memory(path, dim=DIM, embed=trigram_embedder, shared=shared) as mem:
        mem.remember_many(TICKETS, keys=[f"t{i}" for i in range(len(TICKETS))],
                          metadatas=[{"team": "web" if i % 2 else "ops"}
                                     for i in range(len(TICKETS))])
    child = textwrap.dedent(f"""
        import os, signal, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from quarnel import Memory
        from quarnel.memory import _engine_file
        from test_memory_recall import trigram_embedder
        mem = Memory({str(path)!r}, embed=trigram_embedder, shared={shared!r})
        deletes = []
        real = _engine_file.EngineFile.delete_node
        def delete_then_die(self, offset):
            real(self, offset)
            deletes.append(offset)
            if len(deletes) == 2:
                os.kill(os.getpid(), signal.SIGKILL)
        _engine_file.EngineFile.delete_node = delete_then_die
        mem.forget_where({{"team": "ops"}})
    """)
    run = subprocess.run([sys.executable, "-c", child], capture_output=True, timeout=60)
    assert run.returncode == -signal.SIGKILL, run.stderr.decode()
    with Memory(path, dim=DIM, embed=trigram_embedder, shared=shared) as mem:
        if shared:
            assert list(mem) == [f"t{i}" for i in range(len(TICKETS))]
            assert mem.stats()["live"] == len(TICKETS)
            assert _keyword_keys(mem, "Ada") == ["t4"]
        else:
            assert list(mem) == ["t1", "t3", "t5"]
            assert mem.stats()["live"] == 3
            assert _keyword_keys(mem, "Ada") == []
