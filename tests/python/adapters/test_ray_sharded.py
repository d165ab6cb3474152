"""quarnel.ray.ShardedMemory on a local Ray instance (two CPUs, loopback):
it answers as one Memory over the same data does, routes partitions to one
shard, refuses links across shards, fails a query when a shard fails (or
answers partially when asked), and keeps every acknowledged write across a
shard process's SIGKILL and Ray's kill-and-restart."""

from __future__ import annotations

import os
import re
import signal
import sys
import threading
import time

import numpy as np
import pytest

ray = pytest.importorskip("ray")

from ray_support import exact_top, sentences, unit_rows  # noqa: E402

from quarnel import Memory  # noqa: E402
from quarnel.ray import PARTITION_FIELD, PartialHits, ShardedMemory, ShardError  # noqa: E402
from quarnel.ray._batch import Batcher  # noqa: E402

pytestmark = pytest.mark.ray
DIM = 16
# The shards' workers cannot import this module: its functions travel by value.
ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])


def no_embedder(_texts):
    raise AssertionError("these tests pass vectors: the embedder must not be called")


@pytest.fixture(scope="module")
def local_ray():
    ray.init(num_cpus=2, include_dashboard=False, _node_ip_address="127.0.0.1",
             log_to_driver=False, namespace="quarnel-tests")
    yield
    ray.shutdown()


@pytest.fixture
def sharded(local_ray, tmp_path, request):
    """sharded(name=<test's>, shards=2, **options) -> ShardedMemory under
    tmp_path (dim 16, vectors only, half a CPU a shard); closed after."""
    made: list[ShardedMemory] = []

    def make(name: str | None = None, **options) -> ShardedMemory:
        options.setdefault("shards", 2)
        options.setdefault("dim", DIM)
        options.setdefault("embed", no_embedder)
        options.setdefault("num_cpus", 0.5)
        options.setdefault("timeout", 30.0)
        name = name or re.sub(r"[^A-Za-z0-9_-]", "-", request.node.name)[:90]
        mem = ShardedMemory(name, root=tmp_path / "shards", **options)
        made.append(mem)
        return mem

    yield make
    for mem in made:
        mem.close()


def one_shard_apart(mem: ShardedMemory, shard: int, n: int, prefix: str) -> list[str]:
    """n values (keys or partitions) that route to shard."""
    out, i = [], 0
    while len(out) < n:
        candidate = f"{prefix}{i}"
        if mem.shard_of(candidate) == shard:
            out.append(candidate)
        i += 1
    return out


def wait_for_new_process(mem: ShardedMemory, shard: int, old_pid: int) -> int:
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            pid = mem.stats()["pids"][shard]
            if pid != old_pid:
                return pid
        except ShardError:
            pass
        time.sleep(0.2)
    raise AssertionError(f"shard {shard} was not restarted within 60 s")


# --- the same answers as one Memory --------------------------------------------------


def test_answers_as_one_memory_over_the_same_data(sharded, tmp_path):
    n = 600
    vectors = unit_rows(n, DIM, seed=1)
    keys = [f"m{i}" for i in range(n)]
    texts = [f"memory {i}" for i in range(n)]
    metas = [{"kind": ("fact", "task", "event")[i % 3]} for i in range(n)]
    mem = sharded()
    keys_back = mem.remember_many(texts[:400], keys=keys[:400], metadatas=metas[:400],
                                  vectors=vectors[:400])
    for i in range(400, n):
        mem.remember(texts[i], key=keys[i], metadata=metas[i], vector=vectors[i])
    with Memory(tmp_path / "one.qdb", dim=DIM, embed=no_embedder) as one:
        one.remember_many(texts, keys=keys, metadatas=metas, vectors=vectors)
        assert keys_back == keys[:400]
        assert len(mem) == len(one) == n
        assert sorted(mem) == sorted(one)
        assert all(0 < s["memories"] < n for s in mem.stats()["shards"])
        assert mem.get("m7") == one.get("m7")
        queries = np.vstack([vectors[:20], unit_rows(20, DIM, seed=2)])
        for where in (None, {"kind": "task"}):
            for q in queries:
                # ef as large as the store: both searches are exact, so the
                # merged top 10 must be one Memory's, key for key.
                got = mem.recall(q, k=10, where=where, ef=n)
                want = one.recall(q, k=10, where=where, ef=n)
                assert [h.key for h in got] == [h.key for h in want]
                np.testing.assert_allclose([h.score for h in got], [h.score for h in want],
                                           atol=1e-5)
        assert [h.key for h in mem.recall(vectors[5], k=1)] == ["m5"]
        assert mem.recall(vectors[0], k=0) == []
        assert len(mem.recall(vectors[0], k=n + 10, ef=n)) == n


def test_writes_and_reads_by_key_as_one_memory(sharded):
    mem = sharded()
    vectors = unit_rows(4, DIM, seed=3)
    a = mem.remember("first", metadata={"kind": "fact"}, vector=vectors[0])
    mem.remember("second", key="b", vector=vectors[1])
    mem.update(a, text="first, changed", metadata={"kind": None, "seen": "yes"},
               vector=vectors[2])
    hit = mem.get(a)
    assert (hit.text, hit.metadata) == ("first, changed", {"seen": "yes"})
    assert mem.recall(vectors[2], k=1)[0].key == a
    assert a in mem and "b" in mem and "c" not in mem
    mem.forget("b")
    assert list(mem) == [a]
    with pytest.raises(KeyError):
        mem.get("b")
    with pytest.raises(ValueError, match="exists already"):
        mem.remember("again", key=a, vector=vectors[3])
    with pytest.raises(ValueError, match="keys exist already"):
        mem.remember_many(["x", "y"], keys=["fresh", a], vectors=vectors[:2])
    assert "fresh" not in mem


def test_recall_at_10_on_real_text_is_one_memory_s(sharded, tmp_path):
    corpus = sentences(2000)
    assert len(corpus) == 2000
    texts, questions = corpus[:1800], corpus[1800:]
    mem = sharded(embed=None, dim=None)
    mem.remember_many(texts)
    with Memory(tmp_path / "one.qdb") as one:
        one.remember_many(texts)
        from quarnel.embed import default_embedder
        embed = default_embedder()
        rows = np.asarray(embed(texts), np.float32)
        rows /= np.linalg.norm(rows, axis=1, keepdims=True)
        qs = np.asarray(embed(questions), np.float32)
        qs /= np.linalg.norm(qs, axis=1, keepdims=True)
        truth = [{texts[i] for i in top} for top in exact_top(rows, qs, 10)]

        def recall_at_10(store) -> float:
            found = [len({h.text for h in store.recall(q, k=10, mode="vector")} & t)
                     for q, t in zip(questions, truth)]
            return sum(found) / (10 * len(questions))

        single, spread = recall_at_10(one), recall_at_10(mem)
    assert spread >= single - 0.01, (spread, single)


# --- partitions and links ---------------------------------------------------------------


def test_a_partitioned_recall_asks_only_its_shard_and_keeps_to_its_partition(sharded):
    mem = sharded()
    mine, neighbour = one_shard_apart(mem, 0, 2, "agent-")
    elsewhere = one_shard_apart(mem, 1, 1, "agent-")[0]
    vectors = unit_rows(30, DIM, seed=4)
    for i, partition in enumerate([mine, neighbour, elsewhere] * 10):
        mem.remember(f"note {i}", key=f"{partition}/{i}", vector=vectors[i], partition=partition)
    assert mem.get(f"{mine}/0", partition=mine).metadata == {PARTITION_FIELD: mine}
    stray, = one_shard_apart(mem, 0, 1, "stray-")  # its key's shard is not its partition's
    mem.remember("stray", key=stray, vector=vectors[0], partition=elsewhere)
    with pytest.raises(KeyError):  # a partitioned memory is reached with its partition
        mem.get(stray)
    assert mem.get(stray, partition=elsewhere).text == "stray"
    ray.kill(mem.actors[1], no_restart=True)
    hits = mem.recall(vectors[0], k=30, partition=mine)
    assert {h.key for h in hits} == {f"{mine}/{i}" for i in range(0, 30, 3)}
    assert hits[0].key == f"{mine}/0"
    with pytest.raises(ShardError, match="shard 1 of 2"):
        mem.recall(vectors[0], k=5)


@pytest.mark.parametrize("source, target, options", [
    ("k-a", "k-b", {}),                                       # two keys' shards
    ("k-a", "k-b", {"partition": "p0", "other_partition": "p1"}),  # two partitions' shards
])
def test_a_link_across_shards_is_refused_and_nothing_is_linked(sharded, source, target, options):
    mem = sharded()
    if options:
        p0, = one_shard_apart(mem, 0, 1, "part-")
        p1, = one_shard_apart(mem, 1, 1, "part-")
        options = {"partition": p0, "other_partition": p1}
        pa, pb = p0, p1
    else:
        source, = one_shard_apart(mem, 0, 1, "key-")
        target, = one_shard_apart(mem, 1, 1, "key-")
        pa = pb = None
    vectors = unit_rows(2, DIM, seed=5)
    mem.remember("a", key=source, vector=vectors[0], partition=pa)
    mem.remember("b", key=target, vector=vectors[1], partition=pb)
    with pytest.raises(ValueError, match=r"shard 0\).*shard 1\): a link joins memories of "
                                         r"one shard"):
        mem.link(source, target, **options)
    assert mem.links(source, partition=pa) == []


def test_memories_of_one_partition_link_and_focus_on_their_shard(sharded):
    mem = sharded()
    vectors = unit_rows(3, DIM, seed=6)
    keys = [mem.remember(t, vector=v, partition="agent-7") for t, v in zip("abc", vectors)]
    mem.link(keys[0], keys[1], 0.5, partition="agent-7")
    mem.link(keys[1], keys[2], partition="agent-7")
    assert mem.links(keys[0], partition="agent-7") == [(keys[1], 0.5)]
    assert {h.key for h in mem.focus(keys[0], partition="agent-7")} == {keys[1], keys[2]}


# --- failures -------------------------------------------------------------------------


def close_shard_memory(mem: ShardedMemory) -> None:
    ray.get(mem.actors[1].close.remote())


def kill_shard_for_good(mem: ShardedMemory) -> None:
    ray.kill(mem.actors[1], no_restart=True)
    # ray.kill returns before the actor is gone: wait until it is.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            ray.get(mem.actors[1].size.remote(), timeout=30)
        except ray.exceptions.RayActorError:
            return
        time.sleep(0.05)
    raise AssertionError("the killed shard still answers")


@pytest.mark.parametrize("fail, reason", [
    (kill_shard_for_good, "ActorDiedError"),
    (close_shard_memory, "RuntimeError: Memory is closed"),
])
def test_a_failed_shard_fails_the_query_naming_it_unless_partial_is_allowed(sharded, fail,
                                                                               reason):
    mem = sharded()
    vectors = unit_rows(40, DIM, seed=7)
    keys = mem.remember_many([f"t{i}" for i in range(40)], vectors=vectors)
    on_zero = [k for k in keys if mem.shard_of(k) == 0]
    fail(mem)
    with pytest.raises(ShardError) as caught:
        mem.recall(vectors[0], k=5)
    assert str(caught.value).startswith(f"shard 1 of 2 (quarnel-{mem.name}-shard-0001) failed: "
                                        f"{reason}")
    assert (caught.value.shard, caught.value.actor) == (1, f"quarnel-{mem.name}-shard-0001")
    partial = mem.recall(vectors[0], k=40, allow_partial=True)
    assert isinstance(partial, PartialHits) and partial.missing == [1]
    assert sorted(h.key for h in partial) == sorted(on_zero)
    with pytest.raises(ValueError):  # the caller's error is still the caller's
        mem.recall(vectors[0], k=-1, allow_partial=True)


@pytest.mark.parametrize("call, error", [
    (lambda m: m.recall(np.zeros(DIM, np.float32), k=3), ValueError),   # no direction
    (lambda m: m.recall(unit_rows(1, DIM + 1, 8)[0], k=3), ValueError),  # another dimension
    (lambda m: m.recall(unit_rows(1, DIM, 8)[0], k="3"), TypeError),
    (lambda m: m.get("missing"), KeyError),
    (lambda m: m.remember("x", key="", vector=unit_rows(1, DIM, 8)[0]), ValueError),
    (lambda m: m.recall(unit_rows(1, DIM, 8)[0], partition=""), ValueError),
])
def test_the_caller_s_errors_are_raised_as_one_memory_raises_them(sharded, call, error):
    mem = sharded()
    mem.remember("x", key="x", vector=unit_rows(1, DIM, 9)[0])
    with pytest.raises(error):
        call(mem)
    assert list(mem) == ["x"]


# --- concurrent callers' recalls travel together ---------------------------------------


def wait_until(condition, what: str) -> None:
    deadline = time.monotonic() + 30
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within 30 s: {what}")
        time.sleep(0.01)


def blocked_first_batch(fail_first: bool):
    """run(items) for a Batcher: the batch holding "first" waits for
    release (and then raises when fail_first); every batch is recorded."""
    running, release, batches = threading.Event(), threading.Event(), []

    def run(items):
        batches.append(list(items))
        if "first" in items:
            running.set()
            release.wait(30)
            if fail_first:
                raise RuntimeError("the shard's call failed")
        return [f"answer to {x}" for x in items]

    return run, running, release, batches


@pytest.mark.parametrize("fail_first", [False, True])
def test_recalls_made_while_one_runs_travel_together_each_with_its_own_answer(fail_first):
    batcher = Batcher(in_flight=1)
    run, running, release, batches = blocked_first_batch(fail_first)
    outcomes: dict[str, object] = {}

    def caller(item: str, kind: str = "recall") -> None:
        try:
            outcomes[item] = batcher.call(kind, item, run)
        except RuntimeError as err:
            outcomes[item] = err

    first = threading.Thread(target=caller, args=("first",))
    first.start()
    running.wait(30)
    # Another kind of call does not wait for this one.
    caller("other kind", "recall with a filter")
    assert outcomes["other kind"] == "answer to other kind"
    waiting = [threading.Thread(target=caller, args=(x,)) for x in ("b", "c", "d")]
    for t in waiting:
        t.start()
    wait_until(lambda: len(batcher._waiting.get("recall", [])) == 3, "3 calls waiting")
    release.set()
    for t in [first, *waiting]:
        t.join(30)
    assert [sorted(b) for b in batches] == [["first"], ["other kind"], ["b", "c", "d"]]
    assert {x: outcomes[x] for x in "bcd"} == {x: f"answer to {x}" for x in "bcd"}
    if fail_first:
        assert str(outcomes["first"]) == "the shard's call failed"
    else:
        assert outcomes["first"] == "answer to first"
    # Nothing stays running: the next call goes at once, alone.
    assert batcher.call("recall", "e", run) == "answer to e" and batches[-1] == ["e"]


def test_concurrent_callers_each_get_their_own_query_s_answer_and_error(sharded, tmp_path):
    n = 300
    vectors = unit_rows(n, DIM, seed=11)
    keys = [f"c{i}" for i in range(n)]
    mem = sharded()
    mem.remember_many(keys, keys=keys, vectors=vectors)
    queries = unit_rows(64, DIM, seed=12)
    with Memory(tmp_path / "one.qdb", dim=DIM, embed=no_embedder) as one:
        one.remember_many(keys, keys=keys, vectors=vectors)
        want = [[h.key for h in one.recall(q, k=5, ef=n)] for q in queries]
    got: dict[int, object] = {}

    def caller(c: int) -> None:
        for j in range(c, len(queries), 8):
            got[j] = [h.key for h in mem.recall(queries[j], k=5, ef=n)]
            if j % 16 == 0:  # a bad query among the good ones fails only its caller
                with pytest.raises(ValueError):
                    mem.recall(unit_rows(1, DIM + 1, j)[0], k=5, ef=n)
                got[-1 - j] = "refused"

    threads = [threading.Thread(target=caller, args=(c,)) for c in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert [got[j] for j in range(len(queries))] == want
    assert sum(1 for j in got if j < 0) == len(range(0, len(queries), 16))


# --- restarts -------------------------------------------------------------------------


def sigkill_process(mem: ShardedMemory, shard: int) -> None:
    os.kill(mem.stats()["pids"][shard], signal.SIGKILL)


def ray_kill_restarting(mem: ShardedMemory, shard: int) -> None:
    ray.kill(mem.actors[shard], no_restart=False)


@pytest.mark.parametrize("kill", [sigkill_process, ray_kill_restarting])
def test_every_acknowledged_write_survives_a_shard_s_death_mid_writes(sharded, kill):
    mem = sharded()
    vectors = unit_rows(3000, DIM, seed=10)
    acknowledged: dict[str, int] = {}
    refused: list[str] = []
    stop = threading.Event()
    step = [0]

    def write() -> None:
        i = 0
        while not stop.is_set() and i + 5 < len(vectors):
            keys = [f"w{i + j}" for j in range(1 if i % 2 else 5)]
            try:
                if len(keys) == 1:
                    mem.remember(f"text {i}", key=keys[0], vector=vectors[i])
                else:
                    mem.remember_many([f"text {i + j}" for j in range(5)], keys=keys,
                                      vectors=vectors[i:i + 5])
                for j, k in enumerate(keys):
                    acknowledged[k] = i + j
            except ShardError:
                refused.extend(keys)
            i += len(keys)
            step[0] = i

    old_pid = mem.stats()["pids"][0]
    writer = threading.Thread(target=write)
    writer.start()
    while step[0] < 300:
        time.sleep(0.005)
    kill(mem, 0)
    new_pid = wait_for_new_process(mem, 0, old_pid)
    at_restart = step[0]
    while step[0] < at_restart + 200 and writer.is_alive():
        time.sleep(0.005)
    stop.set()
    writer.join()
    assert new_pid != old_pid
    assert sum(1 for k in acknowledged if mem.shard_of(k) == 0) > 0
    for key, i in acknowledged.items():
        hit = mem.get(key)
        assert hit.text == f"text {i}", key
    found = {h.key for h in mem.recall(vectors[0], k=len(vectors), ef=len(vectors))}
    assert set(acknowledged) <= found
    assert set(mem) <= set(acknowledged) | set(refused)


# --- opening, attaching, names ----------------------------------------------------------


def test_a_second_handle_attaches_by_name_and_stats_name_the_actors(sharded):
    mem = sharded()
    key = mem.remember("kept", vector=unit_rows(1, DIM, 11)[0])
    other = sharded(name=mem.name)
    assert other.get(key).text == "kept"
    stats = other.stats()
    assert stats["actors"] == [f"quarnel-{mem.name}-shard-0000", f"quarnel-{mem.name}-shard-0001"]
    assert stats["pids"] == mem.stats()["pids"] and len(set(stats["pids"])) == 2
    assert stats["memories"] == 1 == sum(s["memories"] for s in stats["shards"])
    assert [os.path.basename(s["path"]) for s in stats["shards"]] == [
        "shard-0000-of-0002.qdb", "shard-0001-of-0002.qdb"]
    other.detach()


def test_a_memory_reopened_with_another_number_of_shards_is_refused(sharded, tmp_path):
    mem = sharded()
    mem.remember("kept", key="k", vector=unit_rows(1, DIM, 12)[0])
    name = mem.name
    mem.close()
    with pytest.raises(ValueError, match="holds a memory of 2 shards, not 3"):
        sharded(name=name, shards=3)
    again = sharded(name=name)
    assert again.get("k").text == "kept"


@pytest.mark.parametrize("name", ["../escape", "a/b", ".hidden", "", "x" * 101, "tab\tname",
                                  "..", "/abs"])
def test_a_name_that_could_leave_the_root_is_refused_before_anything_is_made(tmp_path, name):
    with pytest.raises(ValueError, match="name must be"):
        ShardedMemory(name, shards=2, root=tmp_path / "root", dim=DIM)
    assert not (tmp_path / "root").exists()
