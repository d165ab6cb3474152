"""One memory file shared by several processes: a write acknowledged in one is
seen by the others at their next call (ordered through the peers' pipes,
never by sleeping), two processes remembering one key at once (one wins,
the other is refused), growth and compaction by one process followed by
the others, and the exclusive opening kept to one process."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import shared_peer
from memory_support import no_embedder

from quarnel import Memory

PEER = Path(shared_peer.__file__).resolve()


class PeerError(Exception):
    def __init__(self, kind: str, message: str) -> None:
        super().__init__(f"{kind}: {message}")
        self.kind = kind
        self.message = message


class Peer:
    """A Memory in another process (shared_peer.py)."""

    def __init__(self, path: Path) -> None:
        self.proc = subprocess.Popen([sys.executable, str(PEER), str(path)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.answer() == "ready"

    def send(self, op: str, **args) -> None:
        self.proc.stdin.write(json.dumps({"op": op, **args}) + "\n")
        self.proc.stdin.flush()

    def answer(self):
        reply = json.loads(self.proc.stdout.readline())
        if "error" in reply:
            raise PeerError(reply["error"], reply["message"])
        return reply["ok"]

    def do(self, op: str, **args):
        self.send(op, **args)
        return self.answer()

    def close(self) -> None:
        if self.proc.poll() is None:
            self.send("close")
            self.proc.stdin.close()
            assert self.proc.wait(timeout=60) == 0
        self.proc.stdout.close()


class Here:
    """A Memory in this process, driven as a peer is."""

    def __init__(self, path: Path) -> None:
        self.mem = Memory(path, dim=shared_peer.DIM, embed=no_embedder, size_bytes=1 << 16)

    def do(self, op: str, **args):
        try:
            return json.loads(json.dumps(shared_peer.run(self.mem, {"op": op, **args})))
        except (KeyError, ValueError, RuntimeError) as err:
            raise PeerError(type(err).__name__, str(err)) from None

    def close(self) -> None:
        self.mem.close()


@pytest.fixture
def sides(tmp_path):
    """sides(*kinds) -> one Here or Peer per kind ("here", "peer") on one file."""
    opened = []

    def make(*kinds: str):
        for kind in kinds:
            opened.append(Here(tmp_path / "shared.qdb") if kind == "here"
                          else Peer(tmp_path / "shared.qdb"))
        return opened[-len(kinds):]

    yield make
    for side in reversed(opened):
        side.close()


# --- read your writes, across processes ------------------------------------------------

def _remember(w, r):
    w.do("remember", text="a third memory", key="c", meta={"kind": "new"}, vs=3)
    assert r.do("get", key="c") == ["a third memory", {"kind": "new"}]
    assert r.do("keys") == ["a", "b", "c"] and r.do("len") == 3
    assert r.do("recall", vs=3, k=1) == ["c"]


def _many(w, r):
    keys = w.do("many", texts=[f"batch {i}" for i in range(300)], vs=list(range(100, 400)))
    assert r.do("len") == 302 and r.do("keys")[2:] == keys
    assert r.do("recall", vs=250, k=1) == [keys[150]]


def _forget(w, r):
    w.do("forget", key="a")
    assert r.do("keys") == ["b"] and r.do("len") == 1
    with pytest.raises(PeerError, match="KeyError"):
        r.do("get", key="a")
    assert r.do("recall", vs=1, k=2) == ["b"]


def _update(w, r):
    w.do("link", a="b", b="a", w=0.25)
    w.do("update", key="a", text="a, updated", meta={"kind": None, "v": "2"}, vs=11)
    assert r.do("get", key="a") == ["a, updated", {"v": "2"}]
    assert r.do("len") == 2 and r.do("keys") == ["b", "a"]
    assert r.do("recall", vs=11, k=2) == ["a", "b"]
    assert r.do("links", key="b") == [["a", 0.25]]


def _link(w, r):
    w.do("link", a="a", b="b", w=0.5)
    assert r.do("links", key="a") == [["b", 0.5]]
    w.do("link", a="a", b="b", w=0.75)
    assert r.do("links", key="a") == [["b", 0.75]]


def _remembered_again(w, r):
    assert r.do("len") == 2  # the reader has looked before the changes
    w.do("forget", key="a")
    w.do("remember", text="a, once more", key="a", vs=21)
    assert r.do("get", key="a") == ["a, once more", {}]
    assert r.do("keys") == ["b", "a"]


READ_YOUR_WRITES = {"remember": _remember, "remember_many": _many, "forget": _forget,
                    "update": _update, "link": _link, "forgotten_and_remembered_again":
                    _remembered_again}


@pytest.mark.parametrize("writer,reader", [("peer", "here"), ("here", "peer"),
                                           ("peer", "peer")])
@pytest.mark.parametrize("case", list(READ_YOUR_WRITES))
def test_a_write_acknowledged_in_one_process_is_seen_by_another_at_its_next_call(
        sides, case, writer, reader):
    w, r = sides(writer, reader)
    w.do("remember", text="memory a", key="a", meta={"kind": "old"}, vs=1)
    w.do("remember", text="memory b", key="b", vs=2)
    READ_YOUR_WRITES[case](w, r)


def test_two_processes_remembering_one_key_at_once_one_wins(sides, tmp_path):
    first, second = sides("peer", "peer")
    winners = []
    for i in range(40):
        for n, peer in enumerate((first, second)):
            peer.send("remember", text=f"by {n}", key=f"k{i}", vs=i)
        answers = []
        for peer in (first, second):
            try:
                answers.append(peer.answer())
            except PeerError as err:
                assert err.kind == "ValueError" and "exists already" in err.message
                answers.append(None)
        assert answers in ([f"k{i}", None], [None, f"k{i}"]), answers
        winners.append(answers.index(f"k{i}"))
    # The texts are the winners', and there is one memory a key, in every view.
    with Memory(tmp_path / "shared.qdb", dim=8, embed=no_embedder) as fresh:
        assert len(fresh) == 40 and fresh.stats()["live"] == 40
        assert [fresh.get(f"k{i}").text for i in range(40)] == [f"by {n}" for n in winners]
    assert first.do("len") == second.do("len") == 40


def test_growth_and_compaction_by_one_process_are_followed_by_the_others(sides):
    here, grower, compactor = sides("here", "peer", "peer")
    here.do("remember", text="here first", key="h", vs=7)
    size = grower.do("stats")["file_size"]
    keys = grower.do("many", texts=[f"m{i}" for i in range(2000)], vs=list(range(2000)))
    assert grower.do("stats")["file_size"] > size  # the file grew under the others
    assert here.do("len") == 2001 and here.do("recall", vs=1500, k=1) == [keys[1500]]
    for key in keys[:1500]:
        grower.send("forget", key=key)
    assert [grower.answer() for _ in range(1500)] == [None] * 1500
    used = compactor.do("stats")
    compactor.do("compact")
    # The others find the file replaced: they open the new one and go on.
    assert here.do("len") == grower.do("len") == 501
    here.do("remember", text="after the compaction", key="after", vs=9)
    assert grower.do("get", key="after") == ["after the compaction", {}]
    assert grower.do("recall", vs=1700, k=1) == [keys[1700]]
    grower.do("link", a="h", b="after", w=0.5)
    assert compactor.do("links", key="h") == [["after", 0.5]]
    after = compactor.do("stats")
    assert after["live"] == 502 and after["used_bytes"] < used["used_bytes"] / 2


def test_a_memory_opened_for_one_process_refuses_a_second_opener(tmp_path):
    path = tmp_path / "alone.qdb"
    with Memory(path, dim=8, embed=no_embedder, shared=False) as alone:
        alone.remember("only here", vector=np.ones(8, np.float32))
        assert alone.stats()["shared"] is False
        for shared in (True, False):
            with pytest.raises(RuntimeError, match="locked by another engine"):
                Memory(path, dim=8, embed=no_embedder, shared=shared)
    with Memory(path, dim=8, embed=no_embedder) as shared:
        assert len(shared) == 1 and shared.stats()["shared"] is True


# --- one catch-up over many changes, against a fresh opening --------------------------

def _view(mem: Memory) -> dict:
    """Everything a reader can tell about a store: keys in order, each
    memory's text, metadata and links, and filtered recall per label."""
    q = np.ones(8, np.float32)
    return {"keys": list(mem), "len": len(mem),
            "memories": {k: (mem.get(k).text, mem.get(k).metadata, mem.links(k)) for k in mem},
            "where": {g: [h.key for h in mem.recall(q, k=10, where={"g": g})]
                      for g in ("x", "y")}}


def _v(i: int) -> np.ndarray:
    return np.random.default_rng(i).standard_normal(8).astype(np.float32)


CHANGES = {
    "updated_twice": lambda m: [m.update("a", text="a2", metadata={"g": "y"}, vector=_v(10)),
                                m.update("a", text="a3", vector=_v(11))],
    "updated_then_forgotten": lambda m: [m.update("a", metadata={"g": "y"}), m.forget("a")],
    "forgotten_then_remembered": lambda m: [m.forget("b"), m.remember("b again", key="b",
                                                                       metadata={"g": "x"},
                                                                       vector=_v(12))],
    "remembered_then_forgotten": lambda m: [m.remember("c", key="c", vector=_v(13)),
                                            m.forget("c")],
    "linked_then_target_updated": lambda m: [m.link("a", "b", 0.5), m.update("b", text="b2", vector=_v(14)),
                                             m.link("b", "a", 0.25)],
    "a_batch_then_half_forgotten": lambda m: [
        m.remember_many([f"n{i}" for i in range(20)], keys=[f"n{i}" for i in range(20)],
                        metadatas=[{"g": "xy"[i % 2]} for i in range(20)],
                        vectors=np.stack([_v(100 + i) for i in range(20)])),
        *[m.forget(f"n{i}") for i in range(0, 20, 3)]],
}


@pytest.mark.parametrize("case", list(CHANGES))
def test_one_catch_up_over_many_changes_gives_what_a_fresh_opening_gives(tmp_path, case):
    path = tmp_path / "m.qdb"
    writer = Memory(path, dim=8, embed=no_embedder)
    reader = Memory(path, dim=8, embed=no_embedder)  # a second Memory in this process
    try:
        writer.remember("a", key="a", metadata={"g": "x"}, vector=_v(1))
        writer.remember("b", key="b", metadata={"g": "y"}, vector=_v(2))
        assert len(reader) == 2  # the reader has looked: what follows is one catch-up
        CHANGES[case](writer)
        with Memory(path, dim=8, embed=no_embedder) as fresh:
            assert _view(reader) == _view(fresh) == _view(writer)
    finally:
        reader.close()
        writer.close()


def test_recall_leaves_out_a_memory_committed_after_its_catch_up(tmp_path):
    path = tmp_path / "m.qdb"
    with Memory(path, dim=8, embed=no_embedder) as reader, \
            Memory(path, dim=8, embed=no_embedder) as writer:
        writer.remember_many([f"m{i}" for i in range(5)], keys=[f"m{i}" for i in range(5)],
                             vectors=np.stack([_v(i) for i in range(5)]))
        assert len(reader) == 5
        newest = _v(0) + 0.01 * _v(99)
        writer.remember("newest", key="new", vector=newest)
        # A search run behind the catch-up meets the newer node first: it is
        # left out, and the hits are still k memories the reader knows.
        query = newest / np.linalg.norm(newest)
        hits = reader._recall_locked(query, 3, {}, None)
        assert [h.key for h in hits][:1] == ["m0"] and len(hits) == 3
        assert "new" not in [h.key for h in hits]
        assert [h.key for h in reader.recall(newest, k=2)] == ["new", "m0"]


def test_an_update_killed_after_its_old_version_went_keeps_the_memory(tmp_path):
    """A kill between an update's tombstone of the old version and its end:
    the new version was committed before the tombstone, so the memory is
    there, in its new text, for the other processes and the next opener."""
    path = tmp_path / "m.qdb"
    rows = np.eye(8, dtype=np.float32)
    watcher = Memory(path, dim=8, embed=no_embedder)
    watcher.remember("the old text", key="k", vector=rows[0])
    watcher.remember("a neighbour", key="n", vector=rows[1])
    watcher.link("k", "n")
    child = f"""
import os, signal
import numpy as np
from quarnel import Memory
from quarnel.memory import _engine_file
mem = Memory({str(path)!r}, dim=8, embed=lambda texts: np.eye(8, dtype=np.float32)[:len(texts)])
real = _engine_file.EngineFile.delete_node
def delete_then_die(self, offset):
    real(self, offset)
    os.kill(os.getpid(), signal.SIGKILL)
_engine_file.EngineFile.delete_node = delete_then_die
mem.update("k", text="the new text", vector=np.eye(8, dtype=np.float32)[2])
"""
    run = subprocess.run([sys.executable, "-c", child], capture_output=True, timeout=60)
    assert run.returncode == -9, run.stderr.decode()
    assert watcher.get("k").text == "the new text" and watcher.links("k") == [("n", 1.0)]
    assert len(watcher) == 2
    watcher.close()
    with Memory(path, dim=8, embed=no_embedder) as mem:
        assert mem.get("k").text == "the new text" and len(mem) == 2
