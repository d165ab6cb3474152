"""The database file seen from Python: header bytes, checksum, recovery,
sizing, the lock against other openers, closing."""

import gc
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

import quarnel._layout as L
import quarnel_core as q
from engine_support import field, get_field, header_field, put_field, read_field, vec, write_field
from quarnel._layout import WRITE_IN_PROGRESS
from quarnel.check import FileImage

HEADER = struct.Struct("<IIQQQQiIIIII QQiIII QQQ")


def read_header(path):
    with open(path, "rb") as f:
        raw = f.read(4096)
    return raw, dict(zip(
        "magic version write_offset file_size r0 entry_point max_level max_links ef_construction "
        "state_bits checksum r1 cp_write_offset cp_entry_point cp_max_level r2 metric r3 "
        "node_count deleted_count last_node".split(),
        HEADER.unpack_from(raw)))


def test_new_database_header(db_path):
    e = q.KVEngine(db_path, 1 << 20, q.DistanceMetric.L2)
    raw, h = read_header(db_path)
    assert os.path.getsize(db_path) == 1 << 20
    assert raw[:4] == b"LNRQ"
    assert (h["version"], h["write_offset"], h["file_size"], h["entry_point"], h["max_level"]) == (
        5, 4096, 1 << 20, 0, -1)
    assert (h["max_links"], h["ef_construction"], h["state_bits"]) == (16, 100, 0)
    assert h["checksum"] == zlib.crc32(raw[:56])
    assert (h["cp_write_offset"], h["cp_entry_point"], h["cp_max_level"], h["metric"]) == (4096, 0, -1, 1)
    assert raw[120:] == bytes(4096 - 120)
    assert e.is_valid() and e.total_count() == 0


def test_checksum_goes_stale_between_insertions(db_path):
    e = q.KVEngine(db_path, 1 << 20)
    assert e.is_valid()
    e.create_node(1, vec(1, 0))
    assert not e.is_valid()
    e.insert(2, vec(0, 1))
    assert e.is_valid()


def test_close_marks_clean_shutdown_and_reopen_keeps_records(db_path):
    e = q.KVEngine(db_path, 1 << 20, q.DistanceMetric.INNER_PRODUCT)
    n = e.insert(1, vec(1, 2), "kept")
    e.set_metadata(n, "k", "v")
    e.delete_node(e.create_node(2, vec(0, 0)))
    del e
    gc.collect()
    raw, h = read_header(db_path)
    assert h["state_bits"] == 1 and h["checksum"] == zlib.crc32(raw[:56])
    assert (h["cp_write_offset"], h["cp_entry_point"], h["cp_max_level"]) == (
        h["write_offset"], h["entry_point"], h["max_level"])
    e = q.KVEngine(db_path, 1 << 20, q.DistanceMetric.COSINE)
    assert e.get_metric() == 2
    assert (e.total_count(), e.count()) == (2, 1)
    assert e.get_text(n) == "kept" and e.get_metadata(n, "k") == "v"
    assert e.search_knn(vec(1, 2), 1)[0][0] == n
    assert read_header(db_path)[1]["state_bits"] == 0


def test_copy_taken_while_open_rolls_back(tmp_path):
    path, copy = str(tmp_path / "db"), str(tmp_path / "copy")
    e = q.KVEngine(path, 1 << 20)
    e.insert(1, vec(1, 0))
    after_insert = header_field(path, "write_offset")
    e.insert(2, vec(0, 1))
    after_second = header_field(path, "write_offset")
    shutil.copyfile(path, copy)
    r = q.KVEngine(copy, 1 << 20)
    assert header_field(copy, "write_offset") == after_second
    assert after_second > after_insert
    assert r.is_valid()
    assert header_field(copy, "state_bits") & WRITE_IN_PROGRESS == 0


def test_size_rules(tmp_path):
    for size in (1, 4095):
        path = str(tmp_path / f"tiny{size}")
        with pytest.raises(RuntimeError, match="at least 4096"):
            q.KVEngine(path, size)
        assert not os.path.exists(path)
    with pytest.raises(RuntimeError, match="^CreateFileMapping failed$"):
        q.KVEngine(str(tmp_path / "zero"), 0)
    missing = str(tmp_path / "no" / "such" / "dir")
    with pytest.raises(RuntimeError, match="^CreateFile failed: " + re.escape(missing)
                       + ": No such file or directory$"):
        q.KVEngine(missing, 1 << 16)


def test_reopening_bigger_cures_a_full_disk(db_path):
    e = q.KVEngine(db_path, 8192)
    n = e.create_node(1, np.ones(500, np.float32))
    with pytest.raises(RuntimeError, match="Disk Full"):
        e.create_node(2, np.ones(500, np.float32))
    del e
    gc.collect()
    e = q.KVEngine(db_path, 7168)  # smaller, but above the bytes in use: nothing is cut
    assert os.path.getsize(db_path) == 8192 and e.get_vector(n).shape == (500,)
    del e
    gc.collect()
    e = q.KVEngine(db_path, 1 << 20)
    e.create_node(2, np.ones(500, np.float32))
    assert e.total_count() == 2 and e.is_valid() is False


def test_a_text_file_opened_by_mistake_is_left_untouched(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_bytes(b"shopping: bread, milk\n" * 100)
    with pytest.raises(RuntimeError, match="^Not a database: " + re.escape(str(path))
                       + " is not empty and does not start with the database magic; the file was not changed$"):
        q.KVEngine(str(path), 64 << 20)
    assert path.read_bytes() == b"shopping: bread, milk\n" * 100


@pytest.mark.parametrize("length", [0, 100, 3 << 16], ids=["empty", "100 zeros", "zeros of a killed creation"])
def test_an_empty_or_zero_file_becomes_a_new_database(db_path, length):
    with open(db_path, "wb") as f:
        f.write(bytes(length))
    e = q.KVEngine(db_path, 1 << 16)
    assert os.path.getsize(db_path) == 1 << 16 and e.total_count() == 0 and e.is_valid()


# --- damage found at opening ---------------------------------------------------------------

NODES = 2000


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    """A database of 2,000 nodes (64 values each, every 10th deleted, an edge
    from every 50th and metadata on every 50th): its bytes closed cleanly,
    and a copy taken while it was open (its opening rolls back and repairs;
    its recovery point, taken by the last set_metadata, ends an entry of 25
    bytes, at no alignment)."""
    path = str(tmp_path_factory.mktemp("damage") / "db")
    e = q.KVEngine(path, 4 << 20)
    rows = np.random.default_rng(3).standard_normal((NODES, 64)).astype(np.float32)
    nodes = e.insert_batch(np.arange(NODES, dtype=np.uint64), rows, [])
    for n in nodes[::10]:
        e.delete_node(n)
    for i in range(0, NODES, 50):
        e.add_edge(nodes[i + 1], nodes[(i * 7 + 3) % NODES], 0.5)
        e.set_metadata(nodes[i + 2], "kind", "facts")
    with open(path, "rb") as f:
        open_copy = f.read()
    e.close()
    with open(path, "rb") as f:
        return {"closed": f.read(), "open": open_copy}


def chain(image, n):
    """The offset of the n-th node of the chain, newest first."""
    at = get_field(image, 0, "HEADER", "last_node")
    for _ in range(n):
        at = get_field(image, at, "NODE_RECORD", "next")
    return at


def header_put(name, value):
    return lambda b: put_field(b, 0, "HEADER", name, value)


def random_bytes(at, n, seed):
    def edit(b):
        b[at:at + n] = random.Random(seed).randbytes(n)
    return edit


def flip_edges_bit(b):
    at = chain(b, 10) + field("NODE_RECORD", "edges")[0]
    b[at] ^= 1 << 2


def nodes_with(b, attr):
    """The nodes of the image's chain whose field attr is set, newest first."""
    return [n for n in FileImage(bytes(b)).chain() if getattr(n, attr)]


def edit_edge_list(record, name, value):
    """Sets a field of the newest edge list ("EDGE_LIST_HEAD") or of its first entry."""
    def edit(b):
        at = nodes_with(b, "edges")[0].edges
        put_field(b, at if record == "EDGE_LIST_HEAD" else L.edge_entry_offset(at, 0), record, name,
                  value(get_field(b, at, "EDGE_LIST_HEAD", "capacity")) if callable(value) else value)
    return edit


def edit_metadata(b, key_byte=None, next_forward=False):
    at = nodes_with(b, "metadata")[0].metadata
    if key_byte is not None:
        b[L.metadata_bytes_offset(at)] = key_byte
    if next_forward:
        put_field(b, at, "METADATA_HEAD", "next", at + 8)


def edit_level0(what):
    """Damages the level-0 list of the newest indexed node: its first entry
    names no node, or its slot leads beyond the allocated space."""
    def edit(b):
        node = nodes_with(b, "links")[0]
        slot = L.level_slot_offset(node.links, 0)
        list_at = struct.unpack_from("<Q", b, slot)[0]
        if what == "neighbour":
            put_field(b, L.level_entry_offset(list_at, 0), "LEVEL_ENTRY", "node", 4096 + 8)
        else:
            struct.pack_into("<Q", b, slot, get_field(b, 0, "HEADER", "write_offset") + 8)
    return edit


def share_link_block(b):
    """An older node takes the link block of the newest one as its own."""
    newest, older = nodes_with(b, "links")[0], nodes_with(b, "links")[5]
    put_field(b, older.offset, "NODE_RECORD", "links", newest.links)


# (name, image, edit, what the refusal says)
DAMAGE = [
    ("random last_node", "closed", random_bytes(112, 8, 1), "the node chain ends after 0 of 2000 nodes: "),
    ("4 KiB of random bytes at 1 MiB", "closed", random_bytes(1 << 20, 4096, 2),
     r"the node chain ends after \d+ of 2000 nodes: the record at offset \d+ \(the link of the node at \d+\) is not a node"),
    ("one bit of a node's edges", "closed", flip_edges_bit, "the node chain ends after 10 of 2000 nodes: "),
    ("random header bytes 64 to 127", "closed", random_bytes(64, 64, 3), "the header's metric is "),
    ("metric 3", "closed", header_put("metric", 3), "the header's metric is 3 "),
    ("node_count one too many", "closed", header_put("node_count", NODES + 1),
     "the node chain holds 2000 nodes but the header's node_count is 2001"),
    ("deleted_count 0", "closed", header_put("deleted_count", 0),
     "the node chain holds 200 tombstones but the header's deleted_count is 0"),
    ("entry_point 0", "closed", header_put("entry_point", 0), "the header's entry_point 0 does not agree"),
    ("unknown state bits", "closed", header_put("state_bits", 1 | 8), "the header's state_bits are 9"),
    ("edge list above its capacity", "closed", edit_edge_list("EDGE_LIST_HEAD", "count", lambda c: c + 1),
     r"the edge list of the node at \d+ \(offset \d+\) holds \d+ entries, above its capacity \d+"),
    ("edge to no node", "closed", edit_edge_list("EDGE_ENTRY", "target", 4096 + 8),
     r"the edge list of the node at \d+ \(offset \d+\) names in entry 0 the offset 4104, which is not a node"),
    ("edge flag 0", "closed", edit_edge_list("EDGE_ENTRY", "flag", 0),
     r"the edge list of the node at \d+ \(offset \d+\) has the flag 0 in entry 0 \(1 expected\)"),
    ("metadata key not UTF-8", "closed", lambda b: edit_metadata(b, key_byte=0xFE),
     r"the metadata entry at offset \d+ of the node at \d+ holds a key or value that is not UTF-8"),
    ("metadata leading forward", "closed", lambda b: edit_metadata(b, next_forward=True),
     r"the metadata entry at offset \d+ of the node at \d+ leads forward to offset \d+"),
    ("level-0 entry to no node", "closed", edit_level0("neighbour"),
     r"the level 0 list of the node at \d+ \(offset \d+\) names in entry 0 the offset 4104, which is not a node"),
    ("level-0 list beyond the allocated space", "closed", edit_level0("slot"),
     r"the level 0 list of the node at \d+ \(offset \d+\) is misaligned or lies outside the allocated space"),
    ("two nodes with one link block", "closed", share_link_block,
     r"the link block of the node at \d+ \(offset \d+\) overlaps another block in use"),
    ("metric 3, file copied while open", "open", header_put("metric", 3), "the header's metric is 3 "),
    ("max_links 1, file copied while open", "open", header_put("max_links", 1), "the header's max_links is 1 "),
]


@pytest.mark.parametrize("name,state,edit,says", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damage_is_refused_at_opening_with_the_file_left_alone(tmp_path, images, name, state, edit, says):
    damaged = bytearray(images[state])
    edit(damaged)
    if state == "closed":
        # Stored again, so the damage is trusted: only the checks find it.
        put_field(damaged, 0, "HEADER", "checksum", zlib.crc32(bytes(damaged[:56])))
    path = tmp_path / "damaged.db"
    path.write_bytes(bytes(damaged))
    with pytest.raises(RuntimeError) as refused:
        q.KVEngine(str(path), len(damaged))
    message = str(refused.value)
    assert re.match("^Damaged database: " + says, message), message
    assert message.endswith("; the file was not changed; quarnel-check --salvage " + str(path)
                            + " OUT copies what is readable")
    assert path.read_bytes() == damaged


def header_puts(**fields):
    def edit(b):
        for name, value in fields.items():
            put_field(b, 0, "HEADER", name, value(b) if callable(value) else value)
    return edit


def top_plus_one(b):
    return get_field(b, 0, "HEADER", "checkpoint_max_level") + 1


def inside_the_fifth_node(b):
    return chain(b, 5) + 8


EMPTY_INDEX = {"checkpoint_entry_point": 0, "checkpoint_max_level": -1}
INSERTING = {"state_bits": WRITE_IN_PROGRESS}

# (name, edit of the header of the copy taken while open, what the refusal says)
RECOVERY_POINTS = [
    ("write_offset 4096", header_puts(checkpoint_write_offset=4096),
     r"the recovery point's entry_point \d+ does not lie below its write_offset 4096"),
    ("write_offset 4097", header_puts(checkpoint_write_offset=4097),
     r"the recovery point's entry_point \d+ does not lie below its write_offset 4097"),
    ("write_offset beyond the header's", header_puts(
        checkpoint_write_offset=lambda b: get_field(b, 0, "HEADER", "write_offset") + 64),
     r"the recovery point's write_offset \d+ lies outside \[4096, \d+\] \(the header's write_offset\)"),
    ("max_level 2097152 (was opened, then refused by the next opening)",
     header_puts(checkpoint_max_level=2097152), r"the recovery point's max_level is 2097152 \(-1 to 63 expected\)"),
    ("max_level above the entry's top", header_puts(checkpoint_max_level=top_plus_one),
     r"the recovery point's max_level \d+ is not the top level \d+ of its entry node \d+"),
    ("entry_point no node", header_puts(checkpoint_entry_point=4104),
     "the recovery point's entry_point 4104 is not a node"),
    ("entry_point 0 beside a max_level", header_puts(checkpoint_entry_point=0),
     r"the recovery point's entry_point 0 does not agree with its max_level \d+"),
    ("write_offset 4096, empty index, no insertion under way",
     header_puts(checkpoint_write_offset=4096, **EMPTY_INDEX),
     r"the recovery point's write_offset 4096 lies below the node at \d+, though no insertion was under way"),
    ("write_offset 4096, empty index, an insertion under way",
     header_puts(checkpoint_write_offset=4096, **EMPTY_INDEX, **INSERTING),
     r"the recovery point's write_offset 4096 lies below the node at \d+, which is deleted "
     r"\(an insertion's nodes are live\)"),
    ("write_offset inside a node", header_puts(checkpoint_write_offset=inside_the_fifth_node,
                                               **EMPTY_INDEX, **INSERTING),
     r"the recovery point's write_offset \d+ lies inside the node at \d+"),
]


@pytest.mark.parametrize("name,edit,says", RECOVERY_POINTS, ids=[r[0] for r in RECOVERY_POINTS])
def test_a_crashed_file_whose_recovery_point_is_damaged_is_refused_not_emptied(tmp_path, images, name, edit,
                                                                              says):
    """The rollback of a file that was not closed cleanly goes back to its
    recovery point (bytes 64..83, outside the checksum): a damaged one would
    cut finished writes (4096: every node) or copy a max_level into the
    header that the next opening refuses."""
    damaged = bytearray(images["open"])
    edit(damaged)
    path = tmp_path / "crashed.db"
    path.write_bytes(bytes(damaged))
    with pytest.raises(RuntimeError) as refused:
        q.KVEngine(str(path), len(damaged))
    message = str(refused.value)
    assert re.match("^Damaged database: " + says + "; the file was not changed; quarnel-check --salvage ",
                    message), message
    assert path.read_bytes() == damaged


@pytest.mark.parametrize("edit", [edit_edge_list("EDGE_ENTRY", "flag", 0),
                                  lambda b: edit_metadata(b, key_byte=0xFE), edit_level0("neighbour")],
                         ids=["edge flag 0", "metadata key not UTF-8", "level-0 entry to no node"])
def test_damaged_lists_of_a_crashed_file_are_mended_so_it_opens_again(tmp_path, images, edit):
    """The repair of a crashed file drops what a closed file is refused for,
    so the file it closes opens again."""
    damaged = bytearray(images["open"])
    edit(damaged)
    path = str(tmp_path / "crashed.db")
    with open(path, "wb") as f:
        f.write(damaged)
    e = q.KVEngine(path, len(damaged))
    assert e.total_count() == NODES
    e.close()
    assert q.KVEngine(path, len(damaged)).total_count() == NODES


@pytest.mark.parametrize("last_write, block", [("edge", "the edge list"),
                                               ("metadata", "a metadata entry")])
def test_a_recovery_point_inside_a_block_is_refused_not_rolled_into(tmp_path, last_write, block):
    """A damaged recovery point that falls inside the last block written
    passes for one between blocks; rolled back to, it would hand the block's
    tail out again and the next closed opening would refuse the file."""
    path, copy = str(tmp_path / "db"), tmp_path / "copy"
    e = q.KVEngine(path, 1 << 20, q.DistanceMetric.L2)
    rows = np.random.default_rng(3).random((40, 4), dtype=np.float32)
    nodes = e.insert_batch(np.arange(40, dtype=np.uint64), rows, [])
    if last_write == "edge":
        for target in nodes[:20]:  # the list grows into one of capacity 32, the last block
            e.add_edge(nodes[3], target, 0.5)
    else:
        e.set_metadata(nodes[3], "colour", "green" * 60)
    shutil.copyfile(path, copy)  # as a killed process leaves it
    e.close()
    write_field(str(copy), 0, "HEADER", "checkpoint_write_offset",
                read_field(str(copy), 0, "HEADER", "write_offset") - 200)
    damaged = copy.read_bytes()
    with pytest.raises(RuntimeError, match=f"^Damaged database: the recovery point's write_offset "
                                           rf"\d+ lies inside {block} of the node at {nodes[3]};"):
        q.KVEngine(str(copy), 1 << 20)
    assert copy.read_bytes() == damaged


def test_a_header_without_its_magic_is_refused_with_the_salvage_command(tmp_path, images):
    damaged = bytearray(images["closed"])
    damaged[0] ^= 1
    path = tmp_path / "db"
    path.write_bytes(bytes(damaged))
    with pytest.raises(RuntimeError) as refused:
        q.KVEngine(str(path), len(damaged))
    assert str(refused.value) == (
        "Not a usable database: the file's first bytes are damaged: its header is a database's "
        "without the magic (the file is left as it is); quarnel-check --salvage " + str(path)
        + " OUT copies what is readable")
    assert path.read_bytes() == damaged


def test_a_chain_cut_short_in_a_crashed_file_is_rebuilt_from_its_nodes(tmp_path, images):
    damaged = bytearray(images["open"])
    put_field(damaged, chain(damaged, 10), "NODE_RECORD", "next", 0)
    path = tmp_path / "crashed.db"
    path.write_bytes(bytes(damaged))
    e = q.KVEngine(str(path), len(damaged))
    assert (e.total_count(), e.count(), len(e.get_all_node_offsets())) == (NODES, NODES - 200, NODES - 200)


def test_a_stale_recovery_point_in_a_closed_file_is_taken_again(tmp_path, images):
    damaged = bytearray(images["closed"])
    put_field(damaged, 0, "HEADER", "checkpoint_write_offset", 4096)
    path = tmp_path / "stale.db"
    path.write_bytes(bytes(damaged))
    e = q.KVEngine(str(path), len(damaged))
    assert header_field(str(path), "checkpoint_write_offset") == header_field(str(path), "write_offset")
    del e
    gc.collect()
    # Copied while open, it would have rolled back to the stale point.
    assert q.KVEngine(str(path), len(damaged)).total_count() == NODES


# --- a refused opening changes nothing ---------------------------------------------------------

FULL_DISK = """
import resource, signal, sys, quarnel_core as q
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), int(sys.argv[2])))
try:
    q.KVEngine(sys.argv[1], int(sys.argv[3]))
except RuntimeError as e:
    print(e)
"""


def open_on_a_full_disk(path, size, limit=8 << 20):
    out = subprocess.run([sys.executable, "-c", FULL_DISK, path, str(limit), str(size)],
                         capture_output=True, text=True, check=True)
    raise RuntimeError(out.stdout.strip())


def flip_magic(b):
    b[0] ^= 1


# (name, edit of the closed image, size to open with, the message)
REFUSALS = [
    ("not a database", lambda b: b.__setitem__(slice(None), b"notes\n" * 1000), 1 << 22, "^Not a database: "),
    ("damaged magic", flip_magic, 1 << 22, "^Not a usable database: the file's first bytes are damaged"),
    ("magic, cut inside its header", lambda b: b.__delitem__(slice(100, None)), 1 << 22,
     "^Not a usable database: the file is shorter than its 4096-byte header$"),
    ("damaged", random_bytes(112, 8, 1), 1 << 22, "^Damaged database: "),
    ("size below the bytes in use", None, 8192, r"^size_bytes 8192 is smaller than the \d+ bytes that the database in "),
    ("locked", None, 1 << 23, "^CreateFile failed: .*: locked by another engine$"),
    ("full disk", None, 64 << 20, "^SetEndOfFile failed$"),
]


@pytest.mark.parametrize("name,edit,size,says", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_refused_opening_leaves_the_file_as_it_was(tmp_path, images, name, edit, size, says):
    before = bytearray(images["closed"])
    if edit:
        edit(before)
    path = str(tmp_path / "db")
    with open(path, "wb") as f:
        f.write(before)
    holder = q.KVEngine(path, len(before)) if name == "locked" else None
    if holder:
        with open(path, "rb") as f:
            before = f.read()  # as the holder's opening left it
    with pytest.raises(RuntimeError, match=says):
        if name == "full disk":
            open_on_a_full_disk(path, size)
        else:
            q.KVEngine(path, size)
    with open(path, "rb") as f:
        assert f.read() == before
    del holder
    gc.collect()


def test_a_new_database_refused_for_a_full_disk_leaves_no_file(tmp_path):
    path = str(tmp_path / "new.db")
    with pytest.raises(RuntimeError, match="^SetEndOfFile failed$"):
        open_on_a_full_disk(path, 64 << 20)
    assert not os.path.exists(path)


LOCK_PROBE = """
import sys, quarnel_core as q
try:
    q.KVEngine(sys.argv[1], 1 << 16)
except RuntimeError as e:
    print(e)
"""


def test_second_opener_fails_in_this_process_and_another(db_path):
    e = q.KVEngine(db_path, 1 << 20)
    n = e.create_node(1, vec(1), "x")
    with pytest.raises(RuntimeError, match="^CreateFile failed: "):
        q.KVEngine(db_path, 1 << 16)
    out = subprocess.run([sys.executable, "-c", LOCK_PROBE, db_path], capture_output=True, text=True)
    assert out.stdout.strip() == "CreateFile failed: " + db_path + ": locked by another engine"
    assert os.path.getsize(db_path) == 1 << 20 and e.get_text(n) == "x"
    del e
    gc.collect()
    q.KVEngine(db_path, 1 << 20)  # free again once closed
