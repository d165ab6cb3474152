"""The database file seen from Python: header bytes, checksum, recovery,
sizing, the lock against other openers, closing."""

import gc
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

import quarnel_core as q
from conftest import header_field, vec
from quarnel._layout import WRITE_IN_PROGRESS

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
        4, 4096, 1 << 20, 0, -1)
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
    e = q.KVEngine(db_path, 4096)  # smaller: nothing is cut
    assert os.path.getsize(db_path) == 8192 and e.get_vector(n).shape == (500,)
    del e
    gc.collect()
    e = q.KVEngine(db_path, 1 << 20)
    e.create_node(2, np.ones(500, np.float32))
    assert e.total_count() == 2 and e.is_valid() is False


def test_file_without_magic_becomes_a_new_database(db_path):
    with open(db_path, "wb") as f:
        f.write(b"\xab" * 100_000)
    e = q.KVEngine(db_path, 1 << 16)
    assert os.path.getsize(db_path) == 1 << 16 and e.count() == 0 and e.is_valid()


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
