import gc
import os
import struct

import numpy as np
import pytest

import quarnel._layout as L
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


def header_field(path, name):
    """A field of the database header of the file at path, by name."""
    return read_field(path, 0, "HEADER", name)


# --- fields of the file, by name (the layout generated from the engine's) -----

def field(record, name):
    """(offset within the record, struct format) of a field of one of the
    records of quarnel._layout, e.g. field("NODE_RECORD", "flags")."""
    fields = getattr(L, record + "_FIELDS")
    code = getattr(L, record).format.lstrip("<")[fields.index(name)]
    return getattr(L, record + "_OFFSETS")[name], "<" + code


def read_field(path, at, record, name):
    """The field `name` of the record at offset `at` of the file."""
    offset, fmt = field(record, name)
    with open(path, "rb") as f:
        f.seek(at + offset)
        return struct.unpack(fmt, f.read(struct.calcsize(fmt)))[0]


def write_field(path, at, record, name, value):
    """Overwrites the field `name` of the record at offset `at` of the file."""
    offset, fmt = field(record, name)
    with open(path, "r+b") as f:
        f.seek(at + offset)
        f.write(struct.pack(fmt, value))


def get_field(image, at, record, name):
    """The field `name` of the record at offset `at` of an in-memory image."""
    offset, fmt = field(record, name)
    return struct.unpack_from(fmt, image, at + offset)[0]


def put_field(image, at, record, name, value):
    offset, fmt = field(record, name)
    struct.pack_into(fmt, image, at + offset, value)


def pytest_configure(config):
    # LangChain's standard test suites declare their async tests without an
    # asyncio mark: they rely on pytest-asyncio's auto mode, as LangChain's own
    # packages configure it. Only async tests are affected by the mode.
    if config.pluginmanager.hasplugin("asyncio") and config.getoption("asyncio_mode", None) is None:
        config.option.asyncio_mode = "auto"
