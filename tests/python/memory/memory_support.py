"""Helpers of the memory-layer tests: fixed-seed vectors and texts, and an
embedder that must not be called (the fixtures are in conftest.py)."""

from __future__ import annotations

import numpy as np

DIM = 8


def unit_rows(n: int, dim: int = DIM, seed: int = 0) -> np.ndarray:
    """n random unit vectors (fixed seed)."""
    v = np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def texts(n: int, prefix: str = "memory") -> list[str]:
    return [f"{prefix} number {i}" for i in range(n)]


def no_embedder(_texts):
    raise AssertionError("these tests pass vectors: the embedder must not be called")
