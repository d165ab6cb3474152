"""Engines sharing one file: the open modes, reads across processes, growth,
a writer killed inside its bracket, the write lock's timeout, compaction's
retirement. Other processes are real ones, ordered through pipes."""

import multiprocessing as mp
import os
import signal

import numpy as np
import pytest

import quarnel_core as q
from quarnel.check import check_file

SIZE = 1 << 20
DIM = 8


def vec(seed):
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)


def locked(path):
    return f"CreateFile failed: {path}: locked by another engine"


def _hold_open(path, shared, ready, done):
    e = q.KVEngine(path, SIZE, shared=shared)
    ready.send("open")
    done.recv()
    e.close()


@pytest.mark.parametrize("first_shared", [False, True])
@pytest.mark.parametrize("second_shared", [False, True])
@pytest.mark.parametrize("other_process", [False, True])
def test_open_modes_refuse_each_other_unless_both_shared(tmp_path, first_shared,
                                                          second_shared, other_process):
    path = str(tmp_path / "db")
    with q.KVEngine(path, SIZE) as e:
        e.insert(1, vec(1), "one")
    ctx = mp.get_context("spawn")
    if other_process:
        ready, ready_child = ctx.Pipe()
        done_child, done = ctx.Pipe()
        child = ctx.Process(target=_hold_open, args=(path, first_shared, ready_child, done_child))
        child.start()
        assert ready.recv() == "open"
        first = None
    else:
        first = q.KVEngine(path, SIZE, shared=first_shared)
    before = open(path, "rb").read()
    try:
        if first_shared and second_shared:
            second = q.KVEngine(path, SIZE, shared=True)
            assert second.shared and second.count() == 1
            second.close()
        else:
            with pytest.raises(RuntimeError) as refused:
                q.KVEngine(path, SIZE, shared=second_shared)
            assert str(refused.value) == locked(path)
            assert open(path, "rb").read() == before
    finally:
        if other_process:
            done.send("close")
            child.join()
        else:
            first.close()
    assert check_file(path).ok


def test_several_shared_engines_of_one_process_see_each_others_commits(tmp_path):
    path = str(tmp_path / "db")
    a = q.KVEngine(path, SIZE, shared=True)
    b = q.KVEngine(path, SIZE, shared=True)
    token = b.commit_token()
    kept = a.insert(1, vec(1), "kept")
    with a.write_lock():
        gone = a.insert(2, vec(2), "gone")
        a.delete_node(kept)
        # Uncommitted: the other engine sees neither the node nor (as a
        # result) anything of the bracket's new space.
        assert gone not in b.get_all_node_offsets()
        assert b.get_text(gone) == ""
        assert a.get_text(gone) == "gone"  # the writer's own thread sees its write
    created, deleted, token2 = b.changes_since(token)
    assert list(created) == [kept, gone] and list(deleted) == [kept]
    again = b.changes_since(token2)
    assert len(again[0]) == 0 and len(again[1]) == 0 and again[2] == token2
    assert b.get_all_node_offsets() == [gone]
    assert a.stats()["shared"]
    a.close()
    b.close()
    report = check_file(path)
    assert report.ok, report


def _reader(path, requests, answers):
    e = q.KVEngine(path, SIZE, shared=True)
    answers.send("open")
    while True:
        req = requests.recv()
        if req is None:
            break
        kind, offset = req
        if kind == "text":
            answers.send(e.get_text(offset))
        elif kind == "search":
            res = e.search_knn(vec(offset), 1, 50)
            answers.send([int(o) for o, _ in res])
        elif kind == "stats":
            answers.send(e.stats()["file_size"])
    e.close()


def test_another_process_reads_every_acknowledged_write_and_follows_growth(tmp_path):
    path = str(tmp_path / "db")
    writer = q.KVEngine(path, SIZE, q.DistanceMetric.L2, shared=True)
    ctx = mp.get_context("spawn")
    requests, requests_child = ctx.Pipe()
    answers_child, answers = ctx.Pipe()
    child = ctx.Process(target=_reader, args=(path, requests_child, answers_child))
    child.start()
    assert answers.recv() == "open"
    offset = writer.insert(1, vec(1), "first")
    requests.send(("text", offset))
    assert answers.recv() == "first"
    writer.grow(8 * SIZE)
    # Nodes beyond the reader's old end of the file.
    ids = np.arange(100, 3100, dtype=np.uint64)
    rows = np.stack([vec(int(i)) for i in ids])
    offsets = writer.insert_batch(ids, rows, [f"t{i}" for i in ids])
    assert max(offsets) > SIZE
    requests.send(("text", int(offsets[-1])))
    assert answers.recv() == f"t{ids[-1]}"
    requests.send(("search", int(ids[-1])))
    assert answers.recv() == [int(offsets[-1])]
    requests.send(("stats", 0))
    assert answers.recv() == 8 * SIZE
    requests.send(None)
    child.join()
    writer.close()
    assert check_file(path).ok


def _die_in_bracket(path, ready):
    e = q.KVEngine(path, SIZE, shared=True)
    with e.write_lock():
        ids = np.arange(1000, 1050, dtype=np.uint64)
        e.insert_batch(ids, np.stack([vec(int(i)) for i in ids]), ["lost"] * 50)
        ready.send("inside")
        signal.pause()  # killed here


@pytest.mark.parametrize("taker", ["next writer", "next opener"])
def test_a_writer_killed_inside_its_bracket_is_rolled_back_by_the_next_lock_holder(tmp_path, taker):
    path = str(tmp_path / "db")
    survivor = q.KVEngine(path, SIZE, shared=True)
    kept = survivor.insert(1, vec(1), "kept")
    token = survivor.commit_token()
    ctx = mp.get_context("spawn")
    ready, ready_child = ctx.Pipe()
    child = ctx.Process(target=_die_in_bracket, args=(path, ready_child))
    child.start()
    assert ready.recv() == "inside"
    # Readers go on while the writer holds the lock.
    assert survivor.get_all_node_offsets() == [kept]
    os.kill(child.pid, signal.SIGKILL)
    child.join()
    if taker == "next opener":
        opener = q.KVEngine(path, SIZE, shared=True)
        assert opener.stats()["take_overs"] == 1
        assert opener.get_all_node_offsets() == [kept]
        opener.close()
    after = survivor.insert(2, vec(2), "after")
    stats = survivor.stats()
    assert stats["take_overs"] == (1 if taker == "next writer" else 0)
    assert survivor.count() == 2 and set(survivor.get_all_node_offsets()) == {kept, after}
    assert survivor.changes_since(token)[2] is None  # a repair: reload in full
    survivor.close()
    report = check_file(path)
    assert report.ok, report
    with q.KVEngine(path, SIZE) as reopened:
        assert reopened.count() == 2


def _delete_in_bracket_and_die(path, doomed, ready):
    e = q.KVEngine(path, SIZE, shared=True)
    with e.write_lock():
        e.insert(7, vec(7), "the newer version")
        e.delete_node(doomed)
        ready.send("deleted")
        signal.pause()  # killed here, before the commit


def test_a_deletion_killed_before_its_commit_is_rolled_back_with_the_rest(tmp_path):
    """A write scope that tombstoned a committed node and died before its
    commit (an update's last step): the node is live again after the take-over."""
    path = str(tmp_path / "db")
    survivor = q.KVEngine(path, SIZE, shared=True)
    kept = survivor.insert(1, vec(1), "kept")
    ctx = mp.get_context("spawn")
    ready, ready_child = ctx.Pipe()
    child = ctx.Process(target=_delete_in_bracket_and_die, args=(path, kept, ready_child))
    child.start()
    assert ready.recv() == "deleted"
    os.kill(child.pid, signal.SIGKILL)
    child.join()
    survivor.insert(2, vec(2), "after")  # takes the lock: the take-over
    assert not survivor.is_deleted(kept) and survivor.get_text(kept) == "kept"
    assert survivor.count() == 2 and survivor.stats()["deleted"] == 0
    survivor.close()
    report = check_file(path)
    assert report.ok, report


def _hold_write_lock(path, ready, done):
    e = q.KVEngine(path, SIZE, shared=True)
    with e.write_lock():
        ready.send("held")
        done.recv()
    e.close()


def test_a_write_lock_not_taken_in_time_raises_timeout_and_writes_nothing(tmp_path):
    path = str(tmp_path / "db")
    waiting = q.KVEngine(path, SIZE, shared=True, lock_timeout=0.5)
    ctx = mp.get_context("spawn")
    ready, ready_child = ctx.Pipe()
    done_child, done = ctx.Pipe()
    child = ctx.Process(target=_hold_write_lock, args=(path, ready_child, done_child))
    child.start()
    assert ready.recv() == "held"
    before = open(path, "rb").read()
    with pytest.raises(TimeoutError) as timed_out:
        waiting.insert(1, vec(1), "late")
    assert str(timed_out.value) == (
        f"Write lock of {path} not taken within 0.5 s: another engine holds it")
    assert open(path, "rb").read() == before
    done.send("release")
    child.join()
    waiting.insert(1, vec(1), "in time")
    assert waiting.stats()["lock_waits"] >= 1
    waiting.close()


def test_a_file_replaced_by_a_compaction_refuses_writes_and_says_so(tmp_path):
    path = str(tmp_path / "db")
    copy = str(tmp_path / "copy")
    with q.KVEngine(copy, SIZE) as c:
        c.insert(9, vec(9), "copied")
    compactor = q.KVEngine(path, SIZE, shared=True)
    other = q.KVEngine(path, SIZE, shared=True)
    other.insert(1, vec(1), "old")
    with compactor.write_lock():
        compactor.retire()
        assert not other.retired  # the path still names the file
        os.rename(copy, path)
    assert other.retired
    with pytest.raises(RuntimeError) as refused:
        other.insert(2, vec(2), "lost")
    assert str(refused.value) == f"{path} was replaced by a compaction: open it again"
    other.close()
    compactor.close()
    with q.KVEngine(path, SIZE, shared=True) as fresh:
        assert [fresh.get_text(o) for o in fresh.get_all_node_offsets()] == ["copied"]
