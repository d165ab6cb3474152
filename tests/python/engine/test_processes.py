"""The database across processes and a full disk: forked and exec'd
children never keep a closed database locked, a killed one's lock does not
refuse the reopening that follows its death, and a full disk is an error,
never a SIGBUS."""

import gc
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

import quarnel_core as q
from engine_support import header_field, vec


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_does_not_keep_the_database(db_path):
    e = q.KVEngine(db_path, 1 << 20)
    n = e.insert(1, vec(1, 2))
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: outlives the parent's engine, then exits through Python finalization
        os.close(write)
        os.read(read, 1)
        try:
            gc.collect()
        finally:
            os._exit(0)
    os.close(read)
    try:
        del e
        gc.collect()
        again = q.KVEngine(db_path, 1 << 20)  # the child still runs and holds nothing
        assert again.get_vector(n).tolist() == [1, 2]
        assert header_field(db_path, "state_bits") == 0  # open, and the child wrote nothing
    finally:
        os.write(write, b"x")
        os.close(write)
        os.waitpid(pid, 0)
    assert header_field(db_path, "state_bits") == 0


def test_forked_child_exiting_normally_leaves_the_parent_open(db_path):
    e = q.KVEngine(db_path, 1 << 20)
    e.insert(1, vec(1, 2))
    pid = os.fork()
    if pid == 0:
        del e
        gc.collect()  # the child's engine goes away: it must not mark the file closed
        os._exit(0)
    os.waitpid(pid, 0)
    assert header_field(db_path, "state_bits") == 0
    e.insert(2, vec(3, 4))
    assert e.count() == 2 and e.is_valid()


def test_execd_child_never_inherits_the_lock(db_path):
    e = q.KVEngine(db_path, 1 << 20)
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(30)"], close_fds=False)
    try:
        del e
        gc.collect()
        q.KVEngine(db_path, 1 << 20)
        fds = os.listdir(f"/proc/{child.pid}/fd")
        assert not any(os.path.realpath(f"/proc/{child.pid}/fd/{fd}") == os.path.realpath(db_path) for fd in fds)
    finally:
        child.kill()
        child.wait()


SEARCH_FOREVER = """
import sys, numpy as np, quarnel_core as q
db = q.KVEngine(sys.argv[1], 64 << 20)
print("open", flush=True)
while True:
    db.search_knn(np.zeros(2, np.float32), 3, 16)
"""


@pytest.mark.slow
def test_reopening_right_after_a_killed_engine_is_reaped_is_not_refused(db_path):
    # The killed process's lock could outlive it by some milliseconds (the
    # kernel drops its mapping later, from a worker), and the reopening was
    # refused as "locked by another engine" in some of these rounds.
    e = q.KVEngine(db_path, 64 << 20)
    e.insert_batch(np.arange(50, dtype=np.uint64),
                   np.random.default_rng(3).random((50, 2), dtype=np.float32), [])
    e.close()
    for _ in range(40):
        child = subprocess.Popen([sys.executable, "-c", SEARCH_FOREVER, db_path],
                                 stdout=subprocess.PIPE)
        assert child.stdout.readline() == b"open\n"
        child.kill()
        child.wait()
        child.stdout.close()
        again = q.KVEngine(db_path, 64 << 20)
        assert again.count() == 50
        again.close()


FILL_UNTIL_FULL = """
import sys, numpy as np, quarnel_core as q
db = q.KVEngine(sys.argv[1], 256 << 10)
with open(sys.argv[2], "wb") as f:          # take every block the filesystem has left
    try:
        while True:
            f.write(b"x" * 4096)
            f.flush()
    except OSError:
        pass
count = 0
try:
    while True:
        db.insert(count, np.full(100, count, np.float32))
        count += 1
except RuntimeError as e:
    print(e, count)
"""


@pytest.fixture
def small_filesystem():
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("needs root to mount a small tmpfs")
    where = tempfile.mkdtemp(prefix="quarnel-smallfs-")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", where]).returncode != 0:
        os.rmdir(where)
        pytest.skip("cannot mount a tmpfs here")
    yield where
    gc.collect()
    subprocess.run(["umount", "-l", where])
    os.rmdir(where)


def test_full_disk_is_an_error_never_a_crash(small_filesystem):
    path, filler = os.path.join(small_filesystem, "db"), os.path.join(small_filesystem, "filler")
    out = subprocess.run([sys.executable, "-c", FILL_UNTIL_FULL, path, filler],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr  # a SIGBUS would end it with -7
    message, count = out.stdout.rsplit(" ", 1)
    assert message == "Disk Full: Increase file size" and int(count) > 10
    os.remove(filler)
    with open(filler, "wb") as f:  # leave too little room to grow the database
        f.write(b"x" * (600 << 10))
    size_before = os.path.getsize(path)
    with pytest.raises(RuntimeError, match="^SetEndOfFile failed$"):
        q.KVEngine(path, 4 << 20)
    assert os.path.getsize(path) == size_before
    assert q.KVEngine(path, 256 << 10).count() == int(count)
