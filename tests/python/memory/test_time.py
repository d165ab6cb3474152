"""Time: created_at/updated_at kept through update, compaction and
reopening; where on them; ttl expiry on every read path; half_life recency.
An injectable clock, never a sleep."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta, timezone

import pytest

from memory_support import DIM, trigram_embedder, unit_rows
from quarnel import Memory
from quarnel.memory import _clock as clock

V = unit_rows(16, seed=13)
T0 = 1_750_000_000.0  # 2025-06-15T15:06:40Z


class Clock:
    """A clock the test moves by hand."""

    def __init__(self, t: float = T0) -> None:
        self.t = t

    def __call__(self) -> float:
        return self.t


def at(t: float) -> datetime:
    return datetime.fromtimestamp(t, UTC)


@pytest.fixture
def tick():
    return Clock()


def test_times_are_kept_by_update_compaction_and_reopening(tmp_path, tick):
    path = tmp_path / "m.qdb"
    with Memory(path, dim=DIM, clock=tick) as mem:
        mem.remember("a", key="a", vector=V[0])
        tick.t += 10
        mem.remember_many(["b", "c"], keys=["b", "c"], vectors=V[1:3])
        tick.t += 10
        mem.update("a", text="a, revised", vector=V[3])   # moves only updated_at
        mem.update("b")                                     # changes nothing: writes nothing
        hit = mem.get("a")
        assert (hit.created_at, hit.updated_at) == (at(T0), at(T0 + 20))
        assert hit.created_at.tzinfo is UTC and hit.expires_at is None
        assert (mem.get("b").created_at, mem.get("b").updated_at) == (at(T0 + 10), at(T0 + 10))
        mem.forget("c")
        mem.compact()
        assert [(h.key, h.created_at, h.updated_at) for h in mem.recall(V[3], k=2)] == \
            [("a", at(T0), at(T0 + 20)), ("b", at(T0 + 10), at(T0 + 10))]
    with Memory(path, dim=DIM, clock=tick) as mem:
        assert (mem.get("a").created_at, mem.get("a").updated_at) == (at(T0), at(T0 + 20))


WHEN = [
    ({"created_at": {"$gte": T0 + 5}}, "bc"),
    ({"created_at": {"$lt": at(T0 + 5)}}, "a"),
    ({"created_at": at(T0 + 10).isoformat()}, "b"),
    ({"created_at": {"$gt": "2025-06-15T15:06:40+00:00"}}, "bc"),
    ({"created_at": {"$lte": datetime.fromtimestamp(T0, timezone(timedelta(hours=2)))}}, "a"),
    ({"updated_at": {"$gte": T0 + 30}}, "a"),                 # a was updated at T0 + 30
    ({"updated_at": {"$in": [T0 + 10, T0 + 20]}}, "bc"),
    ({"updated_at": {"$ne": T0 + 30}}, "bc"),
    ({"$or": [{"created_at": T0}, {"updated_at": {"$gt": T0 + 15}}]}, "ac"),
]


@pytest.mark.parametrize("where, keys", WHEN, ids=[str(w) for w, _ in WHEN])
def test_where_on_the_times(open_memory, tick, where, keys):
    mem = open_memory(clock=tick)
    for i, key in enumerate("abc"):
        tick.t = T0 + 10 * i
        mem.remember(key, key=key, vector=V[i])
    tick.t = T0 + 30
    mem.update("a", metadata={"x": 1})
    assert "".join(sorted(h.key for h in mem.recall(V[0], k=3, where=where))) == keys


def test_an_expired_memory_is_absent_from_every_read(open_memory, tick):
    mem = open_memory(clock=tick)
    mem.remember("short", key="short", vector=V[0], ttl=60, metadata={"k": "x"})
    mem.remember("long", key="long", vector=V[1], ttl=3600, metadata={"k": "x"})
    mem.remember("forever", key="forever", vector=V[2], metadata={"k": "x"})
    mem.link("forever", "short")
    assert mem.get("short").expires_at == at(T0 + 60)
    tick.t += 60  # expires at, not after, its time
    assert len(mem) == 2 and "short" not in mem and list(mem) == ["long", "forever"]
    assert {h.key for h in mem.recall(V[0], k=3)} == {"long", "forever"}
    assert {h.key for h in mem.recall(V[0], k=3, where={"k": "x"})} == {"long", "forever"}
    assert mem.links("forever") == []
    assert mem.stats()["memories"] == 2
    for call in (lambda: mem.get("short"), lambda: mem.update("short", text="x", vector=V[5]),
                 lambda: mem.forget("short"), lambda: mem.link("long", "short")):
        with pytest.raises(KeyError):
            call()
    # Its key is free again: remember takes it, and the new one does not expire.
    mem.remember("short again", key="short", vector=V[3])
    tick.t += 10**6
    assert sorted(mem) == ["forever", "short"]


def test_compaction_drops_expired_memories_and_keeps_the_rest(tmp_path, tick):
    path = tmp_path / "m.qdb"
    with Memory(path, dim=DIM, clock=tick) as mem:
        mem.remember_many([f"t{i}" for i in range(6)], keys=[f"t{i}" for i in range(6)],
                          vectors=V[:6], ttl=30)
        mem.remember("stays", key="stays", vector=V[6], ttl=10**6)
        mem.link("stays", "t0")
        tick.t += 30
        mem.compact()
        assert mem.stats()["live"] == 1
    tick.t = T0  # the clock set back: the expired are gone from the file, not hidden
    with Memory(path, dim=DIM, clock=tick) as mem:
        assert list(mem) == ["stays"] and mem.links("stays") == []
        assert mem.get("stays").expires_at == at(T0 + 10**6)


def test_update_with_ttl_sets_a_new_expiry_and_without_keeps_it(open_memory, tick):
    mem = open_memory(clock=tick)
    mem.remember("a", key="a", vector=V[0], ttl=100)
    tick.t += 50
    mem.update("a", metadata={"n": 1})
    assert mem.get("a").expires_at == at(T0 + 100)
    mem.update("a", ttl=100)          # a ttl alone is a change
    assert mem.get("a").expires_at == at(T0 + 150)
    assert mem.get("a").updated_at == at(T0 + 50)
    mem.update("a", ttl=float("inf"))  # never again
    tick.t += 10**6
    assert mem.get("a").expires_at is None


def test_many_expired_memories_are_stepped_over_by_a_plain_recall(open_memory, tick):
    mem = open_memory(clock=tick)
    n = 1100  # beyond the few a search steps over by asking for more
    rows = unit_rows(n + 5, seed=2)
    mem.remember_many([f"gone {i}" for i in range(n)], vectors=rows[:n], ttl=1)
    keep = mem.remember_many([f"kept {i}" for i in range(5)], vectors=rows[n:])
    tick.t += 1
    assert sorted(h.key for h in mem.recall(rows[0], k=10)) == sorted(keep)


@pytest.mark.parametrize("ttl, error", [(0, ValueError), (-1, ValueError),
                                        (float("nan"), ValueError), ("60", TypeError),
                                        (True, TypeError)])
def test_a_bad_ttl_is_refused_with_nothing_written(open_memory, tick, ttl, error):
    mem = open_memory(clock=tick)
    mem.remember("a", key="a", vector=V[0])
    before = mem.stats()["used_bytes"]
    for call in (lambda: mem.remember("b", vector=V[1], ttl=ttl),
                 lambda: mem.remember_many(["b"], vectors=V[1:2], ttl=ttl),
                 lambda: mem.update("a", text="x", vector=V[2], ttl=ttl)):
        with pytest.raises(error):
            call()
    assert mem.stats()["used_bytes"] == before and list(mem) == ["a"]


def test_half_life_ranks_a_newer_memory_of_like_similarity_first(open_memory, tick):
    mem = open_memory(clock=tick)
    query = V[0]
    near = V[0] + 0.05 * V[1]  # very near the query (normalised by the store)
    mem.remember("old and nearest", key="old", vector=query)
    tick.t += 7 * 86400
    mem.remember("new and near", key="new", vector=near)
    plain = mem.recall(query, k=2)
    blended = mem.recall(query, k=2, half_life=86400.0)
    assert [h.key for h in plain] == ["old", "new"]
    assert [h.key for h in blended] == ["new", "old"]
    old = next(h for h in blended if h.key == "old")
    assert old.score == pytest.approx(plain[0].score * 0.5 ** 7)


BLEND = [  # score, age in seconds, half_life, blended
    (0.8, 0, 10, 0.8), (0.8, 10, 10, 0.4), (0.8, 20, 10, 0.2),
    (-2.0, 10, 10, -4.0),          # a negative (L2) score grows worse, never better
    (0.8, -5, 10, 0.8),            # a time in the future counts as now
]


@pytest.mark.parametrize("score, age, half_life, blended", BLEND)
def test_the_recency_formula(score, age, half_life, blended):
    now = 10**15
    assert clock.blend(score, now - age * clock.MICROS, now, half_life) == pytest.approx(blended)
    assert clock.blend(score, None, now, half_life) == score


@pytest.mark.parametrize("half_life, error", [(0, ValueError), (float("nan"), ValueError),
                                              ("1", TypeError)])
def test_a_bad_half_life_is_refused(open_memory, half_life, error):
    mem = open_memory()
    mem.remember("a", vector=V[0])
    with pytest.raises(error):
        mem.recall(V[0], half_life=half_life)


def _texts_store(tmp_path, tick) -> Memory:
    mem = Memory(tmp_path / "w.qdb", dim=DIM, clock=tick, embed=trigram_embedder)
    mem.remember("ticket PRJ-4821 the index rebuild", key="keep", vector=V[0],
                 metadata={"kind": "ticket"})
    mem.remember("ticket PRJ-4821 expires soon", key="brief", vector=V[1], ttl=5,
                 metadata={"kind": "ticket"})
    mem.remember("a note on PRJ-4821", key="note", vector=V[2], metadata={"kind": "note"})
    return mem


@pytest.mark.parametrize("mode", ["keyword", "hybrid"])
def test_an_expired_memory_is_left_out_of_keyword_and_hybrid_recall(tmp_path, tick, mode):
    with _texts_store(tmp_path, tick) as mem:
        assert "brief" in [h.key for h in mem.recall("PRJ-4821 expires", k=3, mode=mode)]
        tick.t += 10
        assert [h.key for h in mem.recall("PRJ-4821 expires", k=3, mode=mode)] == \
            [h.key for h in mem.recall("PRJ-4821 expires", k=3, mode=mode)
             if h.key != "brief"]
        assert "brief" not in [h.key for h in mem.recall("PRJ-4821 expires", k=3, mode=mode)]
        assert "brief" not in [h.key for hits in mem.recall_many(["expires soon"], k=3, mode=mode)
                               for h in hits]


def test_find_count_and_forget_where_leave_expired_memories_out(tmp_path, tick):
    with _texts_store(tmp_path, tick) as mem:
        tick.t += 10
        assert [h.key for h in mem.find(where={"kind": "ticket"})] == ["keep"]
        assert (mem.count(), mem.count(where={"kind": "ticket"})) == (2, 1)
        assert [h.key for h in mem.find(where_text={"$contains": "PRJ-4821"})] == ["keep", "note"]
        assert mem.forget_where({"kind": {"$in": ["ticket", "note"]}}) == 2
        assert len(mem) == 0


def test_forget_where_takes_the_forgotten_out_of_the_time_columns(tmp_path, tick):
    with _texts_store(tmp_path, tick) as mem:
        assert mem.forget_where({"kind": "ticket"}) == 2
        assert [h.key for h in mem.find(where={"created_at": {"$gte": T0 - 1}})] == ["note"]
        assert mem.count(where={"updated_at": {"$lte": T0 + 1}}) == 1


def test_upsert_with_a_ttl_expires_and_frees_its_key(tmp_path, tick):
    with _texts_store(tmp_path, tick) as mem:
        mem.upsert("the note, again", key="note", ttl=5)
        created = mem.get("note").created_at
        tick.t += 10
        assert "note" not in mem
        mem.upsert("the note, a third time", key="note")
        assert mem.get("note").text == "the note, a third time"
        assert mem.get("note").created_at > created and mem.get("note").expires_at is None
