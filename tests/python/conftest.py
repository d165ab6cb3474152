import gc
import os

import numpy as np
import pytest

import quarnel_core as q

SIZE = 8 << 20


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "memory.db")


@pytest.fixture
def open_db(db_path):
    """Opens databases on db_path (or another path) and closes them at the end."""
    engines = []

    def opener(path=None, size=SIZE, metric=q.DistanceMetric.COSINE):
        engine = q.KVEngine(path or db_path, size, metric)
        engines.append(engine)
        return engine

    yield opener
    engines.clear()
    gc.collect()


def vec(*values):
    return np.array(values, dtype=np.float32)


def header_field(path, fmt, offset):
    import struct

    with open(path, "rb") as f:
        f.seek(offset)
        return struct.unpack("<" + fmt, f.read(struct.calcsize("<" + fmt)))[0]
