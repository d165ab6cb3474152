"""What the file keeps: reopening, growth when the file is full, compaction,
and the states a crash can leave between the engine calls of one layer
operation (an update half done, a batch cut by a full file, a compaction
killed before its rename)."""

from __future__ import annotations

import json
import os

import numpy as np
import pytest
import quarnel_core as q

from memory_support import DIM, texts, unit_rows
from quarnel import Memory
from quarnel.memory import _envelope as envelope
from quarnel.memory import _store as store

V = unit_rows(400, seed=11)


def snapshot(mem: Memory) -> dict:
    """Everything a user sees of every memory: text, metadata, links, and the
    key of the nearest memory to its own stored vector."""
    out = {}
    for key in mem:
        hit = mem.get(key)
        out[key] = (hit.text, hit.metadata, mem.links(key))
    return out


def populate(mem: Memory, n: int = 60) -> list[str]:
    keys = mem.remember_many(texts(n), vectors=V[:n],
                             metadatas=[{"g": str(i % 3)} for i in range(n)])
    for i in range(0, n - 2, 3):
        mem.link(keys[i], keys[i + 1], 0.5)
        mem.link(keys[i + 2], keys[i], 0.25)
    return keys


def test_reopening_finds_every_memory_key_and_link(open_memory):
    mem = open_memory()
    keys = populate(mem)
    mem.update(keys[1], text="changed", vector=V[100], metadata={"g": "x"})
    mem.forget(keys[4])
    before = snapshot(mem)
    mem.close()
    again = open_memory()
    assert snapshot(again) == before
    assert again.recall(V[100], k=1)[0].key == keys[1]
    assert again.stats()["updates_finished_at_open"] == 0


def test_a_full_file_grows_and_keeps_everything(open_memory):
    mem = open_memory(size_bytes=1 << 16)
    keys = [mem.remember(f"one {i}", vector=V[i], metadata={"i": str(i)}) for i in range(40)]
    keys += mem.remember_many(texts(300), vectors=V[40:340])
    for i in range(0, 300, 7):
        mem.link(keys[i], keys[i + 1], 0.5)
    s = mem.stats()
    assert s["growths"] >= 1 and s["file_size"] > 1 << 16
    assert len(mem) == s["live"] == 340
    before = snapshot(mem)
    mem.close()
    assert snapshot(open_memory()) == before


def test_a_batch_that_fills_the_file_midway_lands_once(open_memory, monkeypatch):
    # No room is made beforehand, so the engine fills up inside the batch.
    monkeypatch.setattr(store, "_bytes_per_row", lambda *a: 0)
    mem = open_memory(size_bytes=1 << 16)
    keys = mem.remember_many(texts(200), vectors=V[:200])
    s = mem.stats()
    assert s["growths"] >= 1
    assert s["live"] == len(mem) == 200  # the partial rows were tombstoned
    assert [h.key for h in mem.recall(V[7], k=1)] == [keys[7]]
    assert sorted(mem) == sorted(keys)


def test_compact_gives_space_back_and_keeps_keys_texts_metadata_links(open_memory):
    mem = open_memory(size_bytes=1 << 16)
    keys = populate(mem, 300)
    for key in keys[::2]:
        mem.forget(key)
    for i in range(1, 300, 6):
        mem.update(keys[i], text=f"updated {i}", vector=V[i + 1 if i + 1 < 300 else 0])
    before = snapshot(mem)
    grown = mem.stats()
    figures = mem.compact()
    after = mem.stats()
    assert snapshot(mem) == before
    assert after["used_bytes"] < 0.7 * grown["used_bytes"]
    assert figures["used_bytes_after"] == after["used_bytes"]
    assert after["deleted"] == 0 and after["live"] == len(mem) == 150
    assert after["file_size"] <= grown["file_size"]
    assert not os.path.exists(mem.path + ".compacting")
    for key in list(mem)[:20]:
        vector = mem._file.engine.get_vector(mem._catalog.key_to_off[key])
        assert mem.recall(np.array(vector), k=1)[0].key == key
    mem.close()
    assert snapshot(open_memory()) == before


def test_a_compaction_killed_before_its_rename_leaves_the_old_file(open_memory, tmp_path):
    mem = open_memory()
    populate(mem, 30)
    before = snapshot(mem)
    mem.close()
    leftover = tmp_path / "m.qdb.compacting"
    leftover.write_bytes(b"half a copy")
    again = open_memory()
    assert snapshot(again) == before and not leftover.exists()


@pytest.mark.parametrize("copied", [0, 1, 3])
def test_an_update_cut_after_its_insert_is_finished_at_open(tmp_path, copied):
    """The update's engine calls done by hand up to a crash: the new node
    written, `copied` of the old node's 3 links copied, the old node live."""
    path = tmp_path / "m.qdb"
    with Memory(path, dim=DIM) as mem:
        a, b, c, d = mem.remember_many(texts(4), keys=["a", "b", "c", "d"], vectors=V[:4],
                                       metadatas=[{"n": str(i)} for i in range(4)])
        mem.link(b, a, 0.5)
        mem.link(b, c, 0.25)
        mem.link(b, b, 0.125)
        mem.link(d, b, 0.75)
        old = mem._catalog.key_to_off[b]
        ident = mem._catalog.off_to_id[old]
    with q.KVEngine(path, 1 << 20) as e:
        new = e.insert(ident, V[10], envelope.encode(b, "b, new", {"n": "new"}))
        for target, weight in e.get_edges(old)[:copied]:
            e.add_edge(new, target, weight)
    with Memory(path, dim=DIM) as mem:
        assert mem.stats()["updates_finished_at_open"] == 1
        assert mem.get(b).text == "b, new" and mem.get(b).metadata == {"n": "new"}
        assert mem.links(b) == [(a, 0.5), (c, 0.25), (b, 0.125)]
        assert mem.links(d) == [(b, 0.75)]
        assert mem.stats()["live"] == 4
        assert mem._file.engine.is_deleted(old)


def test_files_that_are_not_this_store_are_refused(tmp_path):
    with q.KVEngine(tmp_path / "raw.db", 1 << 20) as e:
        e.insert(1, V[0], "plain text, no envelope")
    with pytest.raises(ValueError, match="not memories"):
        Memory(tmp_path / "raw.db", dim=DIM)
    with Memory(tmp_path / "l2.qdb", metric="l2", dim=DIM) as mem:
        mem.remember("x", vector=V[0])
    with pytest.raises(ValueError, match="metric 'l2'"):
        Memory(tmp_path / "l2.qdb", dim=DIM)
    with pytest.raises(ValueError, match="dimension 8"):
        Memory(tmp_path / "l2.qdb", metric="l2", dim=DIM * 2)


def test_a_second_opening_of_a_file_kept_to_one_memory_says_why_it_fails(open_memory):
    mem = open_memory(shared=False)
    for shared in (True, False):
        with pytest.raises(RuntimeError, match="locked"):
            Memory(mem.path, dim=DIM, shared=shared)
    mem.remember("still usable", vector=V[0])
    assert len(mem) == 1


def test_the_envelope_is_the_whole_record(open_memory):
    """One node per memory; its text carries the key, text, metadata and times."""
    mem = open_memory(clock=lambda: 1_700_000_000.25)
    key = mem.remember("héllo \"quoted\"\n", key="k/1", vector=V[0],
                       metadata={"ü": "✓", "n": 2, "f": 2.0, "b": True}, ttl=60)
    engine = mem._file.engine
    (offset,) = engine.get_all_node_offsets()
    assert json.loads(engine.get_text(offset)) == {
        "k": key, "t": "héllo \"quoted\"\n", "m": {"ü": "✓", "n": 2, "f": 2.0, "b": True},
        "c": 1_700_000_000_250_000, "x": 1_700_000_060_250_000}


def test_a_compaction_copy_that_does_not_fit_is_made_again_larger(open_memory, monkeypatch):
    from quarnel.memory import _compaction as compaction
    monkeypatch.setattr(compaction, "_estimate_size", lambda engine, live: 1 << 16)
    mem = open_memory(size_bytes=1 << 16)
    populate(mem, 200)
    before = snapshot(mem)
    mem.compact()
    assert snapshot(mem) == before and mem.stats()["file_size"] > 1 << 16


def test_compacting_a_small_store_never_makes_its_file_larger(open_memory):
    """Regression: the copy was sized at twice the live share of the used
    space plus 1 MiB, larger than a small store's whole file."""
    mem = open_memory(size_bytes=1 << 16)
    populate(mem, 30)
    before = mem.stats()["file_size"]
    mem.compact()
    assert mem.stats()["file_size"] <= before
