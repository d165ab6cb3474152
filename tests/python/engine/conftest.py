"""Fixtures of the engine's tests: databases opened on a temporary path and
closed at the end of a test."""

import gc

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
