"""quarnel.salvage and quarnel-check --salvage on damaged copies of a memory
file and of an engine file: the checker calls each damaged, the damaged file
stays as it was, and every record whose own bytes survived comes back in a
new file that checks sound and opens."""

from __future__ import annotations

import gc
import hashlib
import json
import os
import random
import struct

import numpy as np
import pytest

import quarnel
import quarnel._layout as L
import quarnel.check as qc
import quarnel_core as q
from engine_support import get_field, put_field
from quarnel import Memory
from quarnel.memory._envelope import decode, encode
from quarnel.salvage import SalvageReport

DIM = 12
MEMORIES = 300


def tiny_embed(texts: list[str]) -> np.ndarray:
    """A deterministic embedder: each text's bytes seed its vector."""
    out = np.empty((len(texts), DIM), np.float32)
    for i, text in enumerate(texts):
        seed = int.from_bytes(hashlib.blake2b(text.encode(), digest_size=8).digest(), "little")
        out[i] = np.random.default_rng(seed).standard_normal(DIM)
    return out


# --- reading a file's nodes independently of the salvage -------------------------


def nodes_of(image: bytes) -> dict[int, qc.Node]:
    """The chain's nodes of a sound image, by offset."""
    return {n.offset: n for n in qc.FileImage(image).chain()}


def own_ranges(node: qc.Node) -> list[tuple[int, int]]:
    """The byte ranges of a node's record, vector values and text block."""
    ranges = [(node.offset, node.offset + L.NODE_RECORD.size),
              (node.vector, L.values_offset(node.vector) + 4 * node.dimension)]
    if node.text:
        ranges.append((node.text, node.text + L.text_block_size(node.text_length)))
    return ranges


def intact(original: bytes, damaged: bytes, ranges) -> bool:
    return all(original[a:b] == damaged[a:b] for a, b in ranges)


def edges_intact(original: bytes, damaged: bytes, image: qc.FileImage, node: qc.Node) -> bool:
    """The node's edge list and the records of its targets are unchanged."""
    if not node.edges:
        return True
    count, capacity = L.EDGE_LIST_HEAD.unpack_from(original, node.edges)
    ranges = [(node.edges, node.edges + L.edge_list_size(capacity))]
    ranges += [(t, t + L.NODE_RECORD.size) for t, _ in image.edges(node)]
    return intact(original, damaged, ranges)


def file_bytes(path) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def write(path, data) -> str:
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


# --- the memory file ----------------------------------------------------------------


@pytest.fixture(scope="module")
def memory_file(tmp_path_factory):
    """A closed memory file with metadata, links, an update and a forgotten
    memory; and what its memories are: key -> (text, metadata, links)."""
    path = tmp_path_factory.mktemp("memory") / "agent.qdb"
    rng = random.Random(11)
    with Memory(path, embed=tiny_embed, size_bytes=1 << 20) as mem:
        keys = mem.remember_many([f"memory number {i} about {rng.random():.6f}" for i in range(MEMORIES)],
                                 keys=[f"m{i:03d}" for i in range(MEMORIES)],
                                 metadatas=[{"kind": f"k{i % 4}", "i": str(i)} for i in range(MEMORIES)])
        for _ in range(500):
            mem.link(rng.choice(keys), rng.choice(keys), round(rng.uniform(0.1, 2.0), 3))
        mem.update(keys[7], text="memory seven, changed", metadata={"kind": "changed"})
        mem.update(keys[8], metadata={"i": None})
        mem.forget(keys[9])
        truth = {k: (mem.get(k).text, mem.get(k).metadata, mem.links(k)) for k in mem}
    gc.collect()
    return file_bytes(path), truth


def memory_nodes(image: bytes) -> dict[str, qc.Node]:
    """key -> the live node of each memory of a sound memory file."""
    fi = qc.FileImage(image)
    return {decode(fi.text_str(n)).key: n for n in fi.chain() if not n.flags & L.TOMBSTONE}


def _live_node_with_edges(img, bit_clear: int) -> int:
    fi = qc.FileImage(bytes(img))
    for n in fi.chain():
        if n.edges and not n.flags & L.TOMBSTONE and not n.edges >> bit_clear & 1:
            return n.offset
    raise AssertionError("no live node with edges")


def _middle_node(img) -> qc.Node:
    """A live node with a text, halfway up the file."""
    nodes = sorted((n for n in nodes_of(bytes(img)).values() if n.text and not n.flags & L.TOMBSTONE),
                   key=lambda n: n.offset)
    return nodes[len(nodes) // 2]


def random_4k_in_the_middle(img):
    at = (L.HEADER_SIZE + get_field(img, 0, "HEADER", "write_offset")) // 2 & ~7
    img[at:at + 4096] = random.Random(3).randbytes(4096)


def flip_edges_bit(img):
    # Bit 3 clear, so the flip moves the field 8 bytes up into its list: a
    # list whose count lies above its capacity.
    node = _live_node_with_edges(img, 3)
    put_field(img, node, "NODE_RECORD", "edges", get_field(img, node, "NODE_RECORD", "edges") ^ 8)


def damage_text_bytes(img):
    node = _middle_node(img)
    start = L.text_bytes_offset(node.text) + 4
    img[start:start + 8] = b"\xff" * 8


def damage_text_length(img):
    node = _middle_node(img)
    put_field(img, node.text, "TEXT_HEAD", "length", node.text_length + 64)


# (name, damage(img)): each damage the checker sees
DAMAGE = [
    ("header last_node overwritten",
     lambda img: img.__setitem__(slice(112, 120), random.Random(5).randbytes(8))),
    ("random 4 KiB in the middle", random_4k_in_the_middle),
    ("one bit flipped in a node's edges field", flip_edges_bit),
    ("node_count wrong",
     lambda img: put_field(img, 0, "HEADER", "node_count", get_field(img, 0, "HEADER", "node_count") + 3)),
    ("a text block's bytes damaged", damage_text_bytes),
    ("a text block's length damaged", damage_text_length),
]


def check_damaged(path, capsys) -> None:
    """The checker calls the file damaged, verdict first, and exits 1."""
    assert qc.main([path]) == 1
    out = capsys.readouterr().out
    assert out.startswith(f"{path}: DAMAGED: ")
    assert " sound" not in out


@pytest.mark.parametrize("damage", [d[1] for d in DAMAGE], ids=[d[0] for d in DAMAGE])
def test_salvage_of_a_damaged_memory_file(memory_file, tmp_path, capsys, damage):
    original, truth = memory_file
    img = bytearray(original)
    damage(img)
    damaged = write(tmp_path / "damaged.qdb", img)
    check_damaged(damaged, capsys)

    out = tmp_path / "saved.qdb"
    report = quarnel.salvage(damaged, out)
    assert file_bytes(damaged) == bytes(img)  # only read
    assert isinstance(report, SalvageReport) and report.kind == "memory"
    assert (report.dim, report.metric) == (DIM, "cosine")
    assert str(out) in report.summary() and f"{report.unreadable} could not be read" in report.summary()
    assert not [p for p in os.listdir(tmp_path) if p.startswith(".")]  # no temporary left
    assert qc.check_file(out).ok, qc.check_file(out).violations

    before = memory_nodes(original)
    whole = {k for k, n in before.items() if intact(original, img, own_ranges(n))}
    fi = qc.FileImage(original)
    after_image = file_bytes(out)
    after = memory_nodes(after_image)
    assert whole <= set(after) <= set(truth)
    assert report.saved == len(after)
    assert report.saved + report.unreadable >= len(truth)
    if len(whole) == len(truth):
        assert report.unreadable == 0
    with Memory(out, embed=tiny_embed) as mem:
        assert set(mem) == set(after)
        for key in whole:
            text, metadata, links = truth[key]
            hit = mem.get(key)
            assert (hit.text, hit.metadata) == (text, metadata)
            old_vector = np.frombuffer(qc.FileImage(original).vector_bytes(before[key]), np.float32)
            new_vector = np.frombuffer(qc.FileImage(after_image).vector_bytes(after[key]), np.float32)
            np.testing.assert_allclose(new_vector, old_vector, rtol=1e-6, atol=1e-7)
            expected = [(t, w) for t, w in links if t in after]
            if edges_intact(original, img, fi, before[key]):
                assert mem.links(key) == expected
            else:
                assert set(mem.links(key)) <= set(expected)
        # The new file works: a recall finds a memory by its own vector.
        some = sorted(whole)[0]
        vector = np.frombuffer(qc.FileImage(after_image).vector_bytes(after[some]), np.float32)
        assert mem.recall(vector, k=1)[0].key == some


def test_a_sound_memory_file_is_saved_whole(memory_file, tmp_path):
    original, truth = memory_file
    damaged = write(tmp_path / "sound.qdb", original)
    report = quarnel.salvage(damaged, tmp_path / "copy.qdb")
    assert (report.saved, report.unreadable, report.deleted) == (len(truth), 0, 3)
    assert report.links == sum(len(links) for _, _, links in truth.values())
    with Memory(tmp_path / "copy.qdb", embed=tiny_embed) as mem:
        assert {k: (mem.get(k).text, mem.get(k).metadata, mem.links(k)) for k in mem} == truth
        assert list(mem) == sorted(truth, key=lambda k: memory_nodes(original)[k].offset)


def test_a_write_offset_damaged_into_the_zero_tail_of_the_last_block_cuts_nothing(memory_file,
                                                                                 tmp_path):
    """A write_offset moved back over 0 bytes (a list's unused slots, an
    entry's high bytes) still has nothing but zeros after it: the last block
    written must not be cut at it."""
    original, truth = memory_file
    damaged = bytearray(original)
    at, fmt = L.HEADER_OFFSETS["write_offset"], "<Q"
    end = struct.unpack_from(fmt, damaged, at)[0]
    back = 0
    while back < 256 and damaged[end - back - 1] == 0:
        back += 1
    assert back > 0, "the fixture's last block should end in 0 bytes"
    struct.pack_into(fmt, damaged, at, end - back)
    report = quarnel.salvage(write(tmp_path / "damaged.qdb", bytes(damaged)), tmp_path / "copy.qdb")
    assert (report.saved, report.incomplete) == (len(truth), 0)
    with Memory(tmp_path / "copy.qdb", embed=tiny_embed) as mem:
        assert {k: (mem.get(k).text, mem.get(k).metadata, mem.links(k)) for k in mem} == truth


def test_an_update_cut_short_is_finished_and_a_second_identity_counts_as_damage(memory_file, tmp_path):
    """Two live nodes of one key: with the same id the newer is the memory and
    keeps the older one's links; with another id the other one is damage."""
    original, truth = memory_file
    path = write(tmp_path / "cut.qdb", original)
    nodes = memory_nodes(original)
    fi = qc.FileImage(original)
    engine = q.KVEngine(path, os.path.getsize(path))
    cut, twin = "m020", "m021"
    vec = np.frombuffer(fi.vector_bytes(nodes[cut]), np.float32).copy()
    engine.insert(fi.record_id(nodes[cut]), vec, encode(cut, "twenty, updated", {"v": "2"}))
    engine.insert(fi.record_id(nodes[twin]) ^ 1, vec, encode(twin, "an impostor", {}))
    engine.close()
    del engine
    gc.collect()

    report = quarnel.salvage(path, tmp_path / "out.qdb")
    assert (report.saved, report.unreadable, report.superseded) == (len(truth), 1, 1)
    with Memory(tmp_path / "out.qdb", embed=tiny_embed) as mem:
        assert (mem.get(cut).text, mem.get(cut).metadata) == ("twenty, updated", {"v": "2"})
        assert mem.links(cut) == truth[cut][2]
        assert mem.get(twin).text == "an impostor"  # the newer is kept
        assert mem.links(twin) == []


def test_salvage_refuses_an_existing_out_and_files_that_are_no_database(memory_file, tmp_path, capsys):
    original, _ = memory_file
    damaged = write(tmp_path / "a.qdb", original)
    out = write(tmp_path / "exists.qdb", b"precious")
    with pytest.raises(FileExistsError):
        quarnel.salvage(damaged, out)
    assert qc.main(["--salvage", damaged, out]) == 2
    assert file_bytes(out) == b"precious"
    text = write(tmp_path / "notes.txt", b"not a database" * 400)
    with pytest.raises(ValueError, match="not a database"):
        quarnel.salvage(text, tmp_path / "x.qdb")
    assert qc.main(["--salvage", text, str(tmp_path / "x.qdb")]) == 2
    assert qc.main(["--salvage", str(tmp_path / "missing.qdb"), str(tmp_path / "y.qdb")]) == 2
    assert not os.path.exists(tmp_path / "x.qdb") and not os.path.exists(tmp_path / "y.qdb")
    assert "cannot salvage" in capsys.readouterr().err


def test_cli_salvage_prints_what_it_saved(memory_file, tmp_path, capsys):
    original, truth = memory_file
    img = bytearray(original)
    damage_text_bytes(img)
    damaged = write(tmp_path / "d.qdb", img)
    out = str(tmp_path / "o.qdb")
    assert qc.main(["--salvage", damaged, out]) == 0
    line = capsys.readouterr().out.splitlines()[0]
    assert f"saved {len(truth) - 1} memories" in line and "; 1 could not be read" in line
    assert qc.main(["--json", "--salvage", damaged, str(tmp_path / "o2.qdb")]) == 0
    seen = json.loads(capsys.readouterr().out)
    assert (seen["kind"], seen["saved"], seen["unreadable"]) == ("memory", len(truth) - 1, 1)
    assert qc.main([out]) == 0


def _top_memory_node(img) -> qc.Node:
    """The highest live node of the memories created before the links."""
    nodes = nodes_of(bytes(img))
    return max((n for n in nodes.values() if not n.flags & L.TOMBSTONE
                and decode(qc.FileImage(bytes(img)).text_str(n)).key not in ("m007", "m008")),
               key=lambda n: n.offset)


def cut_inside_the_edge_lists(img):
    """The file cut halfway between the last memory created and the top of
    the edge lists the links put above it: many edge lists lie past its end."""
    top = _top_memory_node(img).offset + L.NODE_RECORD.size
    del img[(top + get_field(img, 0, "HEADER", "write_offset")) // 2:]


def _linked_node(img) -> qc.Node:
    """A live memory with links of its own that another memory links to."""
    fi = qc.FileImage(bytes(img))
    live = [n for n in fi.chain() if not n.flags & L.TOMBSTONE]
    targets = {t for n in live for t, _ in fi.edges(n)}
    return next(n for n in live if n.edges and n.offset in targets)


def edges_field_past_the_end(img):
    node = _linked_node(img)
    put_field(img, node.offset, "NODE_RECORD", "edges", len(img) + 4096)
    return node.offset, "edges"


def metadata_field_at_garbage(img):
    """Inside the file, outside the allocated space."""
    node = _linked_node(img)
    put_field(img, node.offset, "NODE_RECORD", "metadata",
              get_field(img, 0, "HEADER", "write_offset") + 8)
    return node.offset, "metadata"


# (name, damage(img) -> (offset, field) of the record field it changed, or None)
FIELD_DAMAGE = [
    ("file cut inside the edge lists", cut_inside_the_edge_lists),
    ("edges field past the end of the file", edges_field_past_the_end),
    ("metadata field outside the allocated space", metadata_field_at_garbage),
]


@pytest.mark.parametrize("damage", [d[1] for d in FIELD_DAMAGE], ids=[d[0] for d in FIELD_DAMAGE])
def test_a_memory_whose_edges_or_metadata_lie_outside_the_file_is_saved_without_them(
        memory_file, tmp_path, damage):
    """The node's record, vector and text are sound: the memory is saved, its
    own links are lost and counted, and links to it from sound edge lists stay."""
    original, truth = memory_file
    img = bytearray(original)
    changed, field_name = damage(img) or (None, None)
    damaged = write(tmp_path / "damaged.qdb", img)
    report = quarnel.salvage(damaged, tmp_path / "saved.qdb")
    assert file_bytes(damaged) == bytes(img)

    before = memory_nodes(original)
    whole = {k for k, n in before.items() if intact(original, img, own_ranges(n)) or n.offset == changed}

    def list_reads(node: qc.Node) -> bool:
        if not node.edges:
            return True
        capacity = L.EDGE_LIST_HEAD.unpack_from(original, node.edges)[1]
        return (node.offset, field_name) != (changed, "edges") and intact(
            original, img, [(node.edges, node.edges + L.edge_list_size(capacity))])

    linkless = {k for k in whole if not list_reads(before[k])}
    assert report.incomplete == len(linkless) and bool(linkless) == (field_name != "metadata")
    if linkless:
        assert f"{len(linkless)} memories were saved without their links" in " ".join(report.notes)
    with Memory(tmp_path / "saved.qdb", embed=tiny_embed) as mem:
        assert whole <= set(mem)
        links_to_linkless = 0
        for key in whole:
            text, metadata, links = truth[key]
            assert (mem.get(key).text, mem.get(key).metadata) == (text, metadata)
            expected = [(t, w) for t, w in links if t in mem]
            assert mem.links(key) == ([] if key in linkless else expected)
            links_to_linkless += sum(t in linkless for t, _ in expected)
        assert links_to_linkless > 0 or not linkless


def magic_overwritten(img):
    img[0:4] = b"XXXX"  # the checksum still matches with the magic put back


def magic_and_checksum_overwritten(img):
    img[0:4] = b"\xff\xff\xff\xff"  # a header shaped like a database's for this length
    put_field(img, 0, "HEADER", "checksum", get_field(img, 0, "HEADER", "checksum") ^ 0x5A5A)


def random_bytes_from_offset_3(img):
    img[3:L.HEADER.size] = random.Random(8).randbytes(L.HEADER.size - 3)


# (name, damage, what the salvage notes about the header)
MAGIC_DAMAGE = [
    ("magic overwritten", magic_overwritten, "magic is damaged"),
    ("magic and checksum overwritten", magic_and_checksum_overwritten, "magic is damaged"),
    ("random bytes from offset 3", random_bytes_from_offset_3, "header is not a database's"),
]


@pytest.mark.parametrize("damage, note", [d[1:] for d in MAGIC_DAMAGE], ids=[d[0] for d in MAGIC_DAMAGE])
def test_a_memory_file_with_a_damaged_magic_is_salvaged_whole(memory_file, tmp_path, damage, note):
    original, truth = memory_file
    img = bytearray(original)
    damage(img)
    damaged = write(tmp_path / "damaged.qdb", img)
    assert qc.main([damaged]) == 2  # the checker reads no database in it
    out = str(tmp_path / "saved.qdb")
    assert qc.main(["--salvage", damaged, out]) == 0
    assert file_bytes(damaged) == bytes(img)
    report = quarnel.salvage(damaged, tmp_path / "again.qdb")
    assert (report.kind, report.saved, report.unreadable, report.dim, report.metric) == (
        "memory", len(truth), 0, DIM, "cosine")
    assert any(note in n for n in report.notes), report.notes
    if damage is random_bytes_from_offset_3:  # the metric too is read from the vectors
        assert any("cosine taken (the stored vectors have unit length)" in n for n in report.notes)
    assert qc.check_file(out).ok
    with Memory(out, embed=tiny_embed) as mem:
        assert {k: (mem.get(k).text, mem.get(k).metadata, mem.links(k)) for k in mem} == truth


@pytest.mark.parametrize(
    "content",
    [bytes(8192), random.Random(4).randbytes(1 << 16), b"QRNL" + bytes(100)],
    ids=["zeros", "random bytes", "a magic and no header"],
)
def test_a_file_without_a_header_or_any_node_record_is_not_a_database(tmp_path, content):
    path = write(tmp_path / "other", content)
    with pytest.raises(ValueError, match="is not a database"):
        quarnel.salvage(path, tmp_path / "out.qdb")
    assert qc.main(["--salvage", path, str(tmp_path / "out.qdb")]) == 2
    assert not os.path.exists(tmp_path / "out.qdb") and file_bytes(path) == content


# --- the engine file ----------------------------------------------------------------


@pytest.fixture(scope="module")
def engine_file(tmp_path_factory):
    """A closed engine file: indexed and plain nodes, texts, metadata set
    twice, edges (with a repeated one), tombstones."""
    path = str(tmp_path_factory.mktemp("engine") / "graph.db")
    rng = np.random.default_rng(4)
    engine = q.KVEngine(path, 2 << 20, q.DistanceMetric.L2, max_links=8, ef_construction=40)
    offsets = engine.insert_batch(np.arange(1000, 1200, dtype=np.uint64),
                                  rng.random((200, DIM), dtype=np.float32),
                                  [f"node {i}" if i % 3 else "" for i in range(200)])
    offsets += [engine.create_node(5000 + i, rng.random(DIM, dtype=np.float32), f"plain {i}")
                for i in range(20)]
    offsets += [engine.insert(6000 + i, rng.random(DIM, dtype=np.float32), "late") for i in range(20)]
    for i in range(0, 240, 3):
        engine.set_metadata(offsets[i], "colour", "red")
        engine.set_metadata(offsets[i], "size", str(i))
        engine.set_metadata(offsets[i], "colour", f"blue {i}")
    pick = random.Random(2)
    for _ in range(400):
        engine.add_edge(pick.choice(offsets), pick.choice(offsets), pick.uniform(-1, 1))
    engine.add_edge(offsets[0], offsets[1], 0.25)
    engine.add_edge(offsets[0], offsets[1], 0.25)
    for i in (4, 210, 225):
        engine.delete_node(offsets[i])
    engine.close()
    del engine
    gc.collect()
    return file_bytes(path)


def metadata_intact(original: bytes, damaged: bytes, image: qc.FileImage, node: qc.Node) -> bool:
    ranges = []
    for entry in image.metadata_entries(node):
        _, k, v = L.METADATA_HEAD.unpack_from(original, entry)
        ranges.append((entry, entry + L.metadata_entry_size(k, v)))
    return intact(original, damaged, ranges)


@pytest.mark.parametrize("damage", [d[1] for d in DAMAGE], ids=[d[0] for d in DAMAGE])
def test_salvage_of_a_damaged_engine_file(engine_file, tmp_path, capsys, damage):
    original = engine_file
    img = bytearray(original)
    damage(img)
    damaged = write(tmp_path / "damaged.db", img)
    check_damaged(damaged, capsys)

    out = str(tmp_path / "saved.db")
    report = quarnel.salvage(damaged, out)
    assert file_bytes(damaged) == bytes(img)
    assert (report.kind, report.metric, report.dim) == ("engine", "l2", DIM)
    assert qc.check_file(out).ok, qc.check_file(out).violations

    fi = qc.FileImage(original)
    before = {fi.record_id(n): n for n in fi.chain() if not n.flags & L.TOMBSTONE}
    whole = {i for i, n in before.items() if intact(original, img, own_ranges(n))}
    new = qc.FileImage(file_bytes(out))
    after = {new.record_id(n): n for n in new.chain()}
    assert whole <= set(after) <= set(before)
    assert report.saved == len(after) and report.saved + report.unreadable >= len(before)
    if len(whole) == len(before):
        assert report.unreadable == 0
    id_of_new = {n.offset: i for i, n in after.items()}
    id_of_old = {n.offset: fi.record_id(n) for n in fi.chain()}
    for ident in whole:
        old, now = before[ident], after[ident]
        assert new.vector_bytes(now) == fi.vector_bytes(old)
        assert new.text_str(now) == fi.text_str(old)
        assert bool(now.links) == bool(old.links)  # indexed again, or plain again
        if metadata_intact(original, img, fi, old):
            assert new.metadata(now) == fi.metadata(old)
        expected = [(id_of_old[t], w) for t, w in fi.edges(old) if id_of_old[t] in after]
        edges = [(id_of_new[t], w) for t, w in new.edges(now)]
        if edges_intact(original, img, fi, old):
            assert edges == expected
        else:
            assert set(edges) <= set(expected)

    engine = q.KVEngine(out, os.path.getsize(out))
    assert engine.count() == report.saved
    some = sorted(i for i in whole if before[i].links)[0]
    [(found, _)] = engine.search_knn(np.frombuffer(new.vector_bytes(after[some]), np.float32).copy(), 1, 50)
    assert engine.get_id(found) == some
    engine.close()


def test_salvage_never_opens_the_damaged_file_with_an_engine(engine_file, tmp_path, monkeypatch):
    """The engine may refuse a damaged file, or repair it as it opens: the
    salvage reads the bytes only."""
    original = engine_file
    img = bytearray(original)
    random_4k_in_the_middle(img)
    damaged = write(tmp_path / "damaged.db", img)
    real = q.KVEngine

    def guarded(path, *args, **kwargs):
        assert os.path.abspath(os.fspath(path)) != os.path.abspath(damaged)
        return real(path, *args, **kwargs)

    monkeypatch.setattr(q, "KVEngine", guarded)
    report = quarnel.salvage(damaged, tmp_path / "out.db")
    assert report.saved > 0 and file_bytes(damaged) == bytes(img)


def _write_offset_below_the_edge_lists(img):
    fi = qc.FileImage(bytes(img))
    top = max(n.offset for n in fi.chain()) + L.NODE_RECORD.size
    assert any(n.edges >= top for n in fi.chain())
    put_field(img, 0, "HEADER", "write_offset", top)


# (name, damage): header fields whose garbage must not shorten the scan
BOUND_DAMAGE = [
    ("write_offset below the edge lists", _write_offset_below_the_edge_lists),
    ("write_offset past the end", lambda img: put_field(img, 0, "HEADER", "write_offset", 1 << 63)),
    ("file_size 0", lambda img: put_field(img, 0, "HEADER", "file_size", 0)),
    ("file_size past the end", lambda img: put_field(img, 0, "HEADER", "file_size", 1 << 40)),
    ("random bytes from offset 3", random_bytes_from_offset_3),
]


@pytest.mark.parametrize("damage", [d[1] for d in BOUND_DAMAGE], ids=[d[0] for d in BOUND_DAMAGE])
def test_a_damaged_write_offset_or_file_size_does_not_cut_the_scan_short(engine_file, tmp_path, damage):
    """Every node and edge of the file comes back; without a usable header
    the metric is read from the vectors (not unit length: l2)."""
    sound = quarnel.salvage(write(tmp_path / "sound.db", engine_file), tmp_path / "sound-out.db")
    img = bytearray(engine_file)
    damage(img)
    damaged = write(tmp_path / "damaged.db", img)
    report = quarnel.salvage(damaged, tmp_path / "out.db")
    assert (report.saved, report.links, report.unreadable, report.incomplete) == (
        sound.saved, sound.links, 0, 0)
    assert (report.kind, report.metric, report.dim) == ("engine", "l2", DIM)
    fi, new = qc.FileImage(engine_file), qc.FileImage(file_bytes(tmp_path / "out.db"))
    assert ({fi.record_id(n): fi.metadata(n) for n in fi.chain() if not n.flags & L.TOMBSTONE}
            == {new.record_id(n): new.metadata(n) for n in new.chain()})
