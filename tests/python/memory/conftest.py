"""Fixtures of the memory layer's tests."""

from __future__ import annotations

import pytest
from memory_support import DIM, no_embedder

from quarnel import Memory


@pytest.fixture
def open_memory(tmp_path):
    """open_memory(name="m.qdb", **options) -> Memory (dim 8, vectors only by
    default); every store opened is closed at the end of the test."""
    opened: list[Memory] = []

    def opener(name: str = "m.qdb", **options) -> Memory:
        options.setdefault("dim", DIM)
        options.setdefault("embed", no_embedder)
        mem = Memory(tmp_path / name, **options)
        opened.append(mem)
        return mem

    yield opener
    for mem in opened:
        mem.close()
