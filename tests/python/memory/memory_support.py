"""Helpers of the memory-layer tests: fixed-seed vectors and a factory that
opens Memory stores and closes them at the end of a test."""

from __future__ import annotations

import numpy as np
import pytest

from quarnel import Memory

DIM = 8


def unit_rows(n: int, dim: int = DIM, seed: int = 0) -> np.ndarray:
    """n random unit vectors (fixed seed)."""
    v = np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def texts(n: int, prefix: str = "memory") -> list[str]:
    return [f"{prefix} number {i}" for i in range(n)]


def no_embedder(_texts):
    raise AssertionError("these tests pass vectors: the embedder must not be called")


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
