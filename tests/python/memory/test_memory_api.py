"""The Memory API: remembering, recalling, links, focus, update, forget, and
the refusal of bad input with nothing written."""

from __future__ import annotations

import numpy as np
import pytest

from memory_support import DIM, texts, unit_rows
import quarnel
from quarnel import Hit, Memory
from quarnel.memory import _envelope as envelope

V = unit_rows(40, seed=1)


def fill(mem, n=20, metadata=None):
    keys = [f"k{i}" for i in range(n)]
    mem.remember_many(texts(n), keys=keys, vectors=V[:n],
                      metadatas=[metadata(i) if metadata else None for i in range(n)])
    return keys


def test_exports_and_hit_is_frozen():
    assert quarnel.Memory is Memory and quarnel.Hit is Hit
    hit = Hit("a", "text", 0.5, {"x": "y"})
    with pytest.raises(AttributeError):
        hit.score = 1.0  # type: ignore[misc]


def test_remember_get_and_generated_keys(open_memory):
    mem = open_memory()
    k1 = mem.remember("first", vector=V[0], metadata={"kind": "fact", "lang": "en"})
    k2 = mem.remember("second", vector=V[1])
    k3 = mem.remember("third", key="mine", vector=V[2])
    assert isinstance(k1, str) and k1 != k2 and k3 == "mine"
    assert mem.get(k1) == Hit(k1, "first", 1.0, {"kind": "fact", "lang": "en"})
    assert mem.get(k2).metadata == {}
    assert len(mem) == 3 and list(mem) == [k1, k2, "mine"]
    assert k1 in mem and "other" not in mem
    s = mem.stats()
    assert s["memories"] == 3 and s["live"] == 3 and s["dim"] == DIM
    assert {"file_size", "used_bytes", "free_bytes", "deleted"} <= set(s)


@pytest.mark.parametrize("metric", ["cosine", "l2", "ip"])
def test_recall_ranks_and_scores_by_the_metric(open_memory, metric):
    mem = open_memory(metric=metric)
    data = V[:30] * np.linspace(0.5, 2.0, 30, dtype=np.float32)[:, None]  # unequal lengths
    keys = mem.remember_many(texts(30), vectors=data)
    query = unit_rows(1, seed=99)[0] * 1.5
    hits = mem.recall(query, k=5, ef=100)
    if metric == "cosine":
        unit = data / np.linalg.norm(data, axis=1, keepdims=True)
        expect = unit @ (query / np.linalg.norm(query))
    elif metric == "l2":
        expect = -((data - query) ** 2).sum(axis=1)
    else:
        expect = data @ query
    order = np.argsort(-expect)[:5]
    assert [h.key for h in hits] == [keys[i] for i in order]
    assert np.allclose([h.score for h in hits], expect[order], atol=1e-4)


def test_recall_returns_k_even_beyond_the_search_breadth(open_memory):
    mem = open_memory()
    big = unit_rows(300, seed=3)
    mem.remember_many(texts(300), vectors=big)
    hits = mem.recall(big[0], k=120, ef=10)  # the engine alone returns at most ef
    assert len(hits) == 120 and len({h.key for h in hits}) == 120
    scores = [h.score for h in hits]
    assert scores == sorted(scores, reverse=True)
    assert mem.recall(big[0], k=0) == []
    assert len(mem.recall(big[0], k=1000)) == 300


def test_update_keeps_key_links_both_ways_and_merges_metadata(open_memory):
    mem = open_memory()
    a, b, c = fill(mem, 3, metadata=lambda i: {"kind": "fact", "n": str(i)})
    mem.link(a, b, 0.5)
    mem.link(b, c, 0.25)
    mem.link(c, b, 0.75)
    mem.update(b, text="b, revised", vector=V[30], metadata={"n": "changed", "new": "yes"})
    assert mem.get(b) == Hit(b, "b, revised", 1.0, {"kind": "fact", "n": "changed", "new": "yes"})
    assert mem.links(a) == [(b, 0.5)]          # incoming from another memory
    assert mem.links(b) == [(c, 0.25)]         # outgoing
    assert mem.links(c) == [(b, 0.75)]
    assert mem.recall(V[30], k=1)[0].key == b  # the new vector is searched
    assert all(h.key != b or h.text == "b, revised" for h in mem.recall(V[1], k=3))
    mem.update(b, metadata={"new": None})      # None removes a key; the vector stays
    assert mem.get(b).metadata == {"kind": "fact", "n": "changed"}
    assert mem.recall(V[30], k=1)[0].key == b
    assert mem.stats()["live"] == 3 and len(mem) == 3


def test_forget_removes_a_memory_from_every_answer(open_memory):
    mem = open_memory()
    a, b, c = fill(mem, 3, metadata=lambda i: {"kind": "fact"})
    mem.link(a, b, 0.9)
    mem.link(a, c, 0.8)
    mem.link(c, b, 0.9)
    mem.forget(b)
    assert b not in mem and len(mem) == 2
    assert mem.links(a) == [(c, 0.8)] and mem.links(c) == []
    assert b not in [h.key for h in mem.recall(V[1], k=3)]
    assert b not in [h.key for h in mem.recall(V[1], k=3, where={"kind": "fact"})]
    assert b not in [h.key for h in mem.focus(a)]
    # The same key remembered again is a new memory: old links do not reach it.
    mem.remember("b again", key=b, vector=V[1])
    assert mem.links(a) == [(c, 0.8)] and mem.links(c) == []


def test_links_keep_first_position_and_latest_weight(open_memory):
    mem = open_memory()
    a, b, c, d = fill(mem, 4)
    mem.link(a, b, 0.1)
    mem.link(a, c, 0.2)
    mem.link(a, b, 0.9)
    mem.link(a, a, 0.3)  # a memory may point at itself
    assert mem.links(a) == [(b, pytest.approx(0.9)), (c, pytest.approx(0.2)),
                            (a, pytest.approx(0.3))]
    assert mem.links(d) == []


def test_focus_follows_links_and_never_returns_old_versions(open_memory):
    mem = open_memory()
    a, b, c, d, e = fill(mem, 5)
    mem.link(a, b, 1.0)
    mem.link(b, c, 1.0)
    mem.link(a, d, 0.6)
    mem.link(b, a, 1.0)
    assert [h.key for h in mem.focus(a)] == [b, c, d]  # a itself left out
    assert mem.focus(e) == []
    mem.update(c, text="c revised", vector=V[31])
    mem.forget(d)
    hits = mem.focus(a)
    assert [h.key for h in hits] == [b, c]
    assert hits[1].text == "c revised"
    assert hits[0].score == pytest.approx(float(V[0] @ V[1]), abs=1e-5)


def test_text_goes_through_the_embedder(open_memory):
    calls = []

    def embed(batch):
        calls.append(list(batch))
        return np.stack([V[len(t) % 40] for t in batch])

    mem = open_memory(embed=embed)
    key = mem.remember("abc")                   # len 3 -> V[3]
    mem.remember_many(["abcd", "abcde"])
    assert mem.recall("xyz", k=1)[0].key == key  # the query embeds to V[3] too
    assert calls == [["abc"], ["abcd", "abcde"], ["xyz"]]
    mem.update(key, text="abcdefgh")            # re-embedded: V[8]
    assert mem.recall(V[8], k=1)[0].key == key


def bad_embedder(batch):
    return np.zeros((len(batch), DIM + 1), np.float32)


# (what is called, the error) -- each must leave the store as it was.
BAD_INPUT = [
    ("nan vector", lambda m: m.remember("x", vector=np.full(DIM, np.nan)), ValueError),
    ("inf vector", lambda m: m.remember("x", vector=np.r_[np.inf, np.ones(DIM - 1)]), ValueError),
    ("empty vector", lambda m: m.remember("x", vector=np.zeros(0)), ValueError),
    ("wrong dimension", lambda m: m.remember("x", vector=np.ones(DIM + 1)), ValueError),
    ("zero vector under cosine", lambda m: m.remember("x", vector=np.zeros(DIM)), ValueError),
    ("matrix as one vector", lambda m: m.remember("x", vector=np.ones((2, DIM))), ValueError),
    ("nan row in a batch", lambda m: m.remember_many(
        ["a", "b"], vectors=np.r_[V[:1], np.full((1, DIM), np.nan)]), ValueError),
    ("batch of the wrong width", lambda m: m.remember_many(["a"], vectors=np.ones((1, 3))), ValueError),
    ("fewer vectors than texts", lambda m: m.remember_many(["a", "b"], vectors=V[:1]), ValueError),
    ("fewer keys than texts", lambda m: m.remember_many(["a", "b"], keys=["x"], vectors=V[:2]), ValueError),
    ("a key twice in a batch", lambda m: m.remember_many(["a", "b"], keys=["x", "x"], vectors=V[:2]),
     ValueError),
    ("an existing key", lambda m: m.remember("x", key="k0", vector=V[5]), ValueError),
    ("an existing key in a batch", lambda m: m.remember_many(["a", "b"], keys=["new", "k1"],
                                                             vectors=V[:2]), ValueError),
    ("empty key", lambda m: m.remember("x", key="", vector=V[5]), ValueError),
    ("key not a str", lambda m: m.remember("x", key=5, vector=V[5]), TypeError),
    ("text not a str", lambda m: m.remember(b"x", vector=V[5]), TypeError),
    ("one str as a batch", lambda m: m.remember_many("abc", vectors=V[:3]), TypeError),
    ("metadata value of no JSON scalar type", lambda m: m.remember("x", vector=V[5], metadata={"n": [1]}), TypeError),
    ("metadata not a mapping", lambda m: m.remember("x", vector=V[5], metadata=[("a", "b")]), TypeError),
    ("embedder of the wrong width", lambda m: Memory.remember(m, "x"), ValueError),
    ("empty text to embed", lambda m: m.remember("  "), ValueError),
    ("update of an unknown key", lambda m: m.update("nope", metadata={"a": "b"}), KeyError),
    ("update to a nan vector", lambda m: m.update("k0", vector=np.full(DIM, np.nan)), ValueError),
    ("forget an unknown key", lambda m: m.forget("nope"), KeyError),
    ("link from an unknown key", lambda m: m.link("nope", "k0"), KeyError),
    ("link to an unknown key", lambda m: m.link("k0", "nope"), KeyError),
    ("link of nan weight", lambda m: m.link("k0", "k1", float("nan")), ValueError),
    ("link of a weight beyond float32", lambda m: m.link("k0", "k1", 1e300), ValueError),
    ("negative k", lambda m: m.recall(V[0], k=-1), ValueError),
    ("query of the wrong dimension", lambda m: m.recall(np.ones(DIM + 2)), ValueError),
    ("nan query", lambda m: m.recall(np.full(DIM, np.nan)), ValueError),
    ("where value of no JSON scalar type", lambda m: m.recall(V[0], where={"kind": [1]}), TypeError),
]


@pytest.mark.parametrize("call, error", [c[1:] for c in BAD_INPUT], ids=[c[0] for c in BAD_INPUT])
def test_bad_input_is_refused_with_nothing_written(open_memory, call, error):
    mem = open_memory(embed=bad_embedder)
    fill(mem, 3)
    mem.link("k0", "k1", 0.5)
    before = (mem.stats()["used_bytes"], list(mem), mem.links("k0"), mem.get("k0"))
    with pytest.raises(error):
        call(mem)
    assert (mem.stats()["used_bytes"], list(mem), mem.links("k0"), mem.get("k0")) == before


@pytest.mark.parametrize("options, message", [
    ({"metric": "hamming"}, "metric"),
    ({"dim": 0}, "dim"),
    ({"size_bytes": 1000}, "size_bytes"),
])
def test_bad_options_are_refused(tmp_path, options, message):
    with pytest.raises(ValueError, match=message):
        Memory(tmp_path / "m.qdb", **options)
    assert not (tmp_path / "m.qdb").exists()


def test_max_links_of_another_type_is_a_clear_error(tmp_path):
    with pytest.raises(TypeError, match="max_links must be an int, not str"):
        Memory(tmp_path / "m.qdb", max_links="16")
    assert not (tmp_path / "m.qdb").exists()


def test_a_closed_memory_refuses_every_call(open_memory):
    """Regression: len(), in and with answered from the catalog after close()."""
    mem = open_memory()
    fill(mem, 2)
    mem.close()
    mem.close()
    for call in (lambda: mem.recall(V[0]), lambda: mem.get("k0"), lambda: mem.forget("k0"),
                 lambda: mem.remember("x", vector=V[3]), lambda: mem.stats(), lambda: list(mem),
                 lambda: len(mem), lambda: "k0" in mem, lambda: mem.__enter__()):
        with pytest.raises(RuntimeError, match="Memory is closed"):
            call()
    with pytest.raises(RuntimeError, match="Memory is closed"):
        with mem:
            pass


@pytest.mark.parametrize("call, error, match", [
    (lambda m: m.recall(V[0], k="5"), TypeError, "k must be an int, not str"),
    (lambda m: m.recall(V[0], k=2.0), TypeError, "k must be an int, not float"),
    (lambda m: m.recall(V[0], k=True), TypeError, "k must be an int, not a bool"),
    (lambda m: m.recall(V[0], k=None), TypeError, "k must be an int"),
    (lambda m: m.recall(V[0], ef="wide"), TypeError, "ef must be an int"),
    (lambda m: m.recall(V[0], ef=0), ValueError, "ef must be an int >= 1"),
])
def test_k_and_ef_of_a_wrong_type_or_value_are_clear_errors(open_memory, call, error, match):
    mem = open_memory()
    fill(mem, 3)
    with pytest.raises(error, match=match):
        call(mem)


@pytest.mark.parametrize("k, ef", [(10**12, None), (2**63, None), (10**30, 10**30),
                                    (np.int64(10**12), None), (5, 10**12)])
def test_a_huge_k_gives_every_memory(open_memory, k, ef):
    """Regression: k beyond the store reached the engine (nanobind TypeError,
    or a MemoryError sizing its buffers)."""
    mem = open_memory()
    keys = fill(mem, 12, metadata=lambda i: {"half": str(i % 2)})
    hits = mem.recall(V[0], k=k, ef=ef)
    assert len({h.key for h in hits}) == len(hits) == min(int(k), 12)
    assert hits[0].key == keys[0]
    filtered = mem.recall(V[0], k=k, ef=ef, where={"half": "0"})
    assert len(filtered) == min(int(k), 6)


def counting_embedder(calls):
    def embed(batch):
        calls.append(len(batch))
        return np.stack([V[len(t) % 40] for t in batch])
    return embed


HUGE = envelope.MAX_TEXT_BYTES + 1


@pytest.mark.parametrize("call", [
    lambda m: m.remember("x" * 100_000_000),
    lambda m: m.remember("x" * HUGE),
    lambda m: m.remember("é" * (HUGE // 2 + 1)),  # fewer characters than the limit, more bytes
    lambda m: m.remember("x" * HUGE, vector=V[0]),
    lambda m: m.remember_many(["fine", "x" * HUGE]),
    lambda m: m.update("k0", text="x" * HUGE),
    lambda m: m.recall("x" * HUGE),
], ids=["100 MB", "16 MiB + 1", "16 MiB + 2 in 2-byte characters", "with a vector",
        "in a batch", "update", "query"])
def test_a_text_over_the_limit_is_refused_before_it_is_embedded(open_memory, call):
    """Regression: remember("x" * 100_000_000) tried to allocate 23.8 GiB."""
    calls = []
    mem = open_memory(embed=counting_embedder(calls))
    fill(mem, 2)
    before = (mem.stats()["used_bytes"], list(mem))
    with pytest.raises(ValueError, match="16 MiB"):
        call(mem)
    assert calls == [] and (mem.stats()["used_bytes"], list(mem)) == before


def test_a_text_at_the_limit_is_stored_whole(open_memory):
    calls = []
    mem = open_memory(embed=counting_embedder(calls))
    text = "ab" * (envelope.MAX_TEXT_BYTES // 2)
    key = mem.remember(text)
    assert mem.get(key).text == text


def test_link_weights_read_back_as_given(open_memory):
    """Regression: weights are stored as float32 and came back widened
    (0.800000011920929 for 0.8)."""
    mem = open_memory()
    a, b = fill(mem, 2)
    mem.link(a, b, 0.8)
    assert mem.links(a) == [(b, 0.8)]
