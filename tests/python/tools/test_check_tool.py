"""The file checker quarnel_check, run on databases written by quarnel_core:
sound files check clean, targeted damage is reported, the command line works
beside an open engine, and hostile images never make it raise."""

import gc
import json
import os
import random
import struct
import subprocess
import sys

import numpy as np
import pytest

import quarnel._layout as L
import quarnel.check as qc
import quarnel_core as q
from engine_support import get_field, put_field

SIZE = 256 << 10
DIM = 8


def populate(engine, seed=0):
    """Writes through every path that adds records; returns (inserted, plain) node offsets."""
    rng = np.random.default_rng(seed)
    inserted = [
        engine.insert(i, rng.random(DIM, dtype=np.float32), f"text {i}" if i % 2 else "")
        for i in range(24)
    ]
    inserted += engine.insert_batch(
        np.arange(100, 116, dtype=np.uint64), rng.random((16, DIM), dtype=np.float32), ["batch"] * 16
    )
    plain = [
        engine.create_node(200, rng.random(DIM, dtype=np.float32), "plain"),
        engine.create_node_list(201, [0.5] * DIM),
    ]
    for k, target in enumerate(inserted[:6] + plain):
        engine.add_edge(inserted[0], target, 0.1 * k)
    engine.add_edge(plain[0], plain[0], 1.0)
    for k in range(4):
        engine.set_metadata(inserted[1], f"key{k % 2}", "value" * k)
    engine.set_metadata(plain[1], "", "")
    engine.delete_node(inserted[2])
    engine.delete_node(plain[1])
    return inserted, plain


def header(img, name):
    return get_field(img, 0, "HEADER", name)


def node_field(img, node, name):
    return get_field(img, node, "NODE_RECORD", name)


@pytest.fixture(scope="module")
def closed_db(tmp_path_factory):
    """A populated, cleanly closed database: (file bytes, inserted offsets, plain offsets)."""
    path = str(tmp_path_factory.mktemp("closed") / "memory.db")
    engine = q.KVEngine(path, SIZE)
    inserted, plain = populate(engine)
    del engine
    gc.collect()
    with open(path, "rb") as f:
        image = f.read()
    assert header(image, "state_bits") == L.CLEAN_SHUTDOWN  # the engine is closed
    return image, inserted, plain


def test_populated_database_is_sound_open_and_closed(tmp_path):
    path = str(tmp_path / "memory.db")
    engine = q.KVEngine(path, SIZE)
    inserted, plain = populate(engine)
    live, total = engine.count(), engine.total_count()
    assert len(engine.get_all_node_offsets()) == live
    while_open = qc.check_file(path)
    del engine
    gc.collect()
    closed = qc.check_file(path)
    with open(path, "rb") as f:
        image = f.read()

    for report in (while_open, closed, qc.check_bytes(image)):
        assert report.ok, report.violations
        assert (report.live_nodes, report.live_nodes + report.deleted_nodes) == (live, total)
        assert report.deleted_nodes == 2
        # Only inserted nodes are in the index; create_node leaves links at 0.
        assert sum(report.nodes_per_top_level.values()) == len(inserted)
        assert min(report.nodes_per_top_level) == 0
        assert report.bytes_allocated == header(image, "write_offset") - L.HEADER_SIZE
        # Every record, vector block and text block is reachable ...
        assert report.bytes_reachable >= total * (L.NODE_RECORD.size + L.vector_block_size(DIM))
        # ... while replaced edge lists and level lists are lost.
        assert report.bytes_lost == report.bytes_allocated - report.bytes_reachable > 0
    # The checksum went stale with the allocations after the last insertion.
    assert (while_open.checksum_valid, while_open.clean_shutdown) == (False, False)
    assert (closed.checksum_valid, closed.clean_shutdown) == (True, True)
    assert qc.check_bytes(image).to_dict() == {**closed.to_dict(), "path": None}
    assert "header checksum (bytes 0..55 only) valid, clean shutdown set" in closed.summary()


def _first_level0_list(img, nodes):
    image = qc.FileImage(bytes(img))
    for n in nodes:
        lists = image.level_lists(image.node_at(n))
        if lists and lists[0]:
            return lists[0]
    raise AssertionError("no node has a level-0 list")


def _count_above_capacity(img, ins):
    at = _first_level0_list(img, ins)
    put_field(img, at, "LEVEL_LIST_HEAD", "count", get_field(img, at, "LEVEL_LIST_HEAD", "capacity") + 1)


def _metadata_next_to_itself(img, ins):
    at = node_field(img, ins[1], "metadata")
    put_field(img, at, "METADATA_HEAD", "next", at)


# (name, damage(img, inserted, plain), expected text in a violation or None
# for a file that stays sound)
CORRUPTIONS = [
    (
        "level list count above capacity",
        lambda img, ins, pl: _count_above_capacity(img, ins),
        "above capacity",
    ),
    (
        "node next points forward",
        lambda img, ins, pl: put_field(img, ins[5], "NODE_RECORD", "next", pl[1]),
        "chain: offset",
    ),
    (
        "node flags with a bit besides the tombstone",
        lambda img, ins, pl: put_field(img, ins[5], "NODE_RECORD", "flags", 2),
        "chain: offset",
    ),
    (
        "level-0 neighbour that is not a node",
        lambda img, ins, pl: put_field(img, L.level_entry_offset(_first_level0_list(img, ins), 0),
                                       "LEVEL_ENTRY", "node", pl[0] + 8),
        "is not a node",
    ),
    (
        "metadata next points at itself",
        lambda img, ins, pl: _metadata_next_to_itself(img, ins),
        "leads forward",
    ),
    (
        "node_count off by one",
        lambda img, ins, pl: put_field(img, 0, "HEADER", "node_count", header(img, "node_count") + 1),
        "node_count",
    ),
    (
        "edge target is a vector block",
        lambda img, ins, pl: put_field(img, L.edge_entry_offset(node_field(img, ins[0], "edges"), 0),
                                       "EDGE_ENTRY", "target", node_field(img, ins[3], "vector")),
        "is not a node",
    ),
    (
        "two nodes share a metadata chain",
        lambda img, ins, pl: put_field(img, pl[0], "NODE_RECORD", "metadata",
                                       node_field(img, ins[1], "metadata")),
        "overlaps",
    ),
    (
        "entry point cleared under a non-empty index",
        lambda img, ins, pl: put_field(img, 0, "HEADER", "entry_point", 0),
        "does not agree with max_level",
    ),
    (
        "unknown state bit",
        lambda img, ins, pl: put_field(img, 0, "HEADER", "state_bits", header(img, "state_bits") | 4),
        "state bits",
    ),
    (
        "stale checksum of an open database is no violation",
        lambda img, ins, pl: (put_field(img, 0, "HEADER", "state_bits", 0),
                              put_field(img, 0, "HEADER", "checksum", header(img, "checksum") ^ 1)),
        None,
    ),
    (
        "stale checksum beside a set clean_shutdown",
        lambda img, ins, pl: put_field(img, 0, "HEADER", "checksum", header(img, "checksum") ^ 1),
        "clean_shutdown is set but the checksum",
    ),
    (
        "last_node overwritten with random bytes",
        lambda img, ins, pl: img.__setitem__(slice(112, 120), random.Random(7).randbytes(8)),
        "last_node: offset",
    ),
    (
        "metric outside 0..2",
        lambda img, ins, pl: put_field(img, 0, "HEADER", "metric", 3),
        "metric 3",
    ),
    (
        "max_links outside the engine's range",
        lambda img, ins, pl: put_field(img, 0, "HEADER", "max_links", 1),
        "max_links 1",
    ),
    (
        "recovery point moved in a cleanly closed header",
        lambda img, ins, pl: put_field(img, 0, "HEADER", "checkpoint_write_offset",
                                       header(img, "checkpoint_write_offset") - 64),
        "disagrees with the cleanly closed header",
    ),
    (
        "recovery point beyond write_offset",
        lambda img, ins, pl: put_field(img, 0, "HEADER", "checkpoint_write_offset",
                                       header(img, "write_offset") + 64),
        "recovery point write_offset",
    ),
    (
        "a version the engine never wrote",
        lambda img, ins, pl: put_field(img, 0, "HEADER", "version", 3),
        "version 3",
    ),
    (
        "a share bit beyond retired and scope_writes",
        lambda img, ins, pl: put_field(img, 0, "HEADER", "share_bits", 4),
        "unknown share bits",
    ),
    (
        "last_deletion misaligned",
        lambda img, ins, pl: put_field(img, 0, "HEADER", "last_deletion", header(img, "write_offset") - 20),
        "deletion log: entry at",
    ),
    (
        "a reserved header byte set",
        lambda img, ins, pl: img.__setitem__(2000, 1),
        "first at 2000",
    ),
    (
        "text that is not UTF-8",
        lambda img, ins, pl: img.__setitem__(L.text_bytes_offset(node_field(img, ins[1], "text")), 0xFF),
        "is not UTF-8",
    ),
    (
        "text without its 0 byte",
        lambda img, ins, pl: img.__setitem__(
            L.text_bytes_offset(node_field(img, ins[1], "text")) + len(b"text 1"), ord("x")),
        "no 0 byte after the text",
    ),
    (
        "edge entry flag other than 1",
        lambda img, ins, pl: put_field(img, L.edge_entry_offset(node_field(img, ins[0], "edges"), 1),
                                       "EDGE_ENTRY", "flag", 0),
        "has flag 0",
    ),
    (
        "metadata value that is not UTF-8",
        lambda img, ins, pl: img.__setitem__(L.metadata_bytes_offset(node_field(img, ins[1], "metadata"))
                                             + len(b"key1"), 0xC0),
        "not UTF-8",
    ),
]


@pytest.mark.parametrize("damage, expected", [c[1:] for c in CORRUPTIONS], ids=[c[0] for c in CORRUPTIONS])
def test_damaged_copies_are_reported(closed_db, tmp_path, capsys, damage, expected):
    image, inserted, plain = closed_db
    img = bytearray(image)
    damage(img, inserted, plain)
    path = str(tmp_path / "damaged.db")
    with open(path, "wb") as f:
        f.write(img)

    report = qc.check_file(path)
    code = qc.main([path])
    out = capsys.readouterr().out
    if expected is None:
        assert (report.ok, code) == (True, 0), report.violations
        assert "header checksum (bytes 0..55 only) stale" in out
    else:
        assert code == 1
        assert any(expected in v for v in report.violations), report.violations
        assert all(v in out for v in report.violations)
        # The verdict comes first; nothing before it reads as a clean one.
        first = out.splitlines()[0]
        assert first == f"{path}: DAMAGED: {len(report.violations)} violation" + \
            ("s" if len(report.violations) > 1 else "")
        assert "sound" not in out


def test_cli_reads_a_database_that_an_engine_holds_open(tmp_path, capsys):
    path = str(tmp_path / "memory.db")
    engine = q.KVEngine(path, SIZE)
    populate(engine)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(
        [os.path.dirname(os.path.dirname(qc.__file__)), os.environ.get("PYTHONPATH", "")])}
    run = subprocess.run(
        [sys.executable, "-m", "quarnel.check", "--json", path],
        capture_output=True, text=True, env=env, timeout=120,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    seen = json.loads(run.stdout)
    assert seen["ok"] and not seen["clean_shutdown"]
    assert seen["live_nodes"] == engine.count()

    assert qc.main([path]) == 0
    assert "sound; live nodes" in capsys.readouterr().out
    # The engine is undisturbed and its later writes check clean too.
    engine.insert(999, np.ones(DIM, np.float32))
    assert qc.check_file(path).live_nodes == engine.count()


@pytest.mark.parametrize(
    "content",
    [None, b"", b"QR", bytes(8192), b"not a database" * 400],
    ids=["missing", "empty", "short", "zeros", "text"],
)
def test_cli_exits_2_on_unreadable_or_foreign_files(closed_db, tmp_path, capsys, content):
    path = str(tmp_path / "other")
    if content is not None:
        with open(path, "wb") as f:
            f.write(content)
    sound = str(tmp_path / "sound.db")
    with open(sound, "wb") as f:
        f.write(closed_db[0])
    assert qc.main([path]) == 2
    assert qc.main([sound, path]) == 2
    capsys.readouterr()


def test_a_closed_output_pipe_ends_the_cli_quietly(closed_db, tmp_path):
    # quarnel-check F... | head: the reader goes away while the checker writes.
    path = str(tmp_path / "sound.db")
    with open(path, "wb") as f:
        f.write(closed_db[0])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(
        [os.path.dirname(os.path.dirname(qc.__file__)), os.environ.get("PYTHONPATH", "")])}
    # More output than a pipe holds, so the writer meets the closed end whenever it writes.
    run = subprocess.Popen([sys.executable, "-m", "quarnel.check"] + [path] * 400,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    run.stdout.close()
    err = run.stderr.read()
    assert run.wait(timeout=120) == qc.CLOSED_PIPE_STATUS
    assert err == b""


def test_hostile_images_never_raise(closed_db):
    image, inserted, plain = closed_db
    write_offset = header(image, "write_offset")
    assert qc.check_bytes(image).ok
    # Values that point at, into and beyond records and at the file's edges.
    words = [0, 1, 64, 4096, 4096 + 64, write_offset, write_offset - 64, SIZE, 2**63, 2**64 - 1,
             *inserted[:4], *(n + 8 for n in plain), *(node_field(image, n, "vector") for n in plain)]
    found = 0
    for seed in range(300):
        rng = random.Random(seed)
        img = bytearray(image)
        for _ in range(rng.randint(1, 6)):
            where = rng.choice([rng.randrange(0, 128), rng.randrange(4096, write_offset)])
            if rng.random() < 0.5:
                struct.pack_into("<Q", img, where & ~7, rng.choice(words))  # a raw word
            else:
                img[where] ^= 1 << rng.randrange(8)
        if seed % 10 == 0:
            img = img[: rng.randrange(0, write_offset + 1)]
        report = qc.check_bytes(memoryview(img) if seed % 2 else bytes(img))
        assert isinstance(report.summary(), str)
        assert report.ok == (not report.violations)
        found += not report.ok
    assert found > 150  # the damage mostly lands on something that matters


def test_unreachable_counts_indexed_nodes_no_level0_path_leads_to(tmp_path):
    """An indexed node without links (init_hnsw alone) is counted unless it
    is the entry point itself; then every other indexed node is."""
    path = str(tmp_path / "memory.db")
    engine = q.KVEngine(path, SIZE, q.DistanceMetric.L2, seed=5)
    rng = np.random.default_rng(3)
    engine.insert_batch(np.arange(40, dtype=np.uint64), rng.random((40, DIM), dtype=np.float32), [])
    assert qc.check_file(path).unreachable_nodes == 0
    lonely = engine.create_node(99, rng.random(DIM, dtype=np.float32))
    engine.init_hnsw(lonely)
    report = qc.check_file(path)
    entry = qc.FileImage(qc.read_image(path)[0]).header.entry_point
    assert report.unreachable_nodes == (40 if entry == lonely else 1)
    assert f"unreachable on level 0 {report.unreachable_nodes}" in report.summary()
    engine.delete_node(lonely)
    assert qc.check_file(path).unreachable_nodes == (40 if entry == lonely else 0)


def test_a_damaged_file_whose_checksum_is_valid_is_never_reported_clean(closed_db, tmp_path, capsys):
    """last_node lies outside the checksummed bytes: the checksum stays valid
    while the chain is gone, and the output must not read as a clean verdict."""
    img = bytearray(closed_db[0])
    img[112:120] = random.Random(1).randbytes(8)
    path = str(tmp_path / "damaged.db")
    with open(path, "wb") as f:
        f.write(img)
    assert qc.main([path]) == 1
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"{path}: DAMAGED: 3 violations"  # the chain and both counters
    assert "header checksum (bytes 0..55 only) valid" in lines[-1]
    assert lines[-1].startswith("  what was read despite the damage: ")
    assert qc.main(["--json", path]) == 1
    assert json.loads(capsys.readouterr().out)["verdict"] == "DAMAGED: 3 violations"


def test_the_deletion_log_of_a_shared_file_is_walked(tmp_path):
    path = str(tmp_path / "db")
    e = q.KVEngine(path, 1 << 20, shared=True)
    kept = e.insert(1, np.ones(8, np.float32), "kept")
    gone = e.insert(2, np.full(8, 2, np.float32), "gone")
    e.delete_node(gone)
    e.close()
    report = qc.check_file(path)
    assert report.ok, report.violations
    # An entry naming a node that is not deleted is damage.
    img = bytearray(open(path, "rb").read())
    entry = get_field(img, 0, "HEADER", "last_deletion")
    assert get_field(img, entry, "DELETION_ENTRY", "node") == gone
    put_field(img, entry, "DELETION_ENTRY", "node", kept)
    damaged = str(tmp_path / "damaged")
    with open(damaged, "wb") as f:
        f.write(img)
    assert any("which is not deleted" in v for v in qc.check_file(damaged).violations)
