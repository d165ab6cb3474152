"""Helpers of the memory-layer tests: fixed-seed vectors and texts, and an
embedder that must not be called, and one of character trigrams (the
fixtures are in conftest.py)."""

from __future__ import annotations

import zlib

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


def trigram_embedder(texts: list[str]) -> np.ndarray:
    """Vectors from character trigrams: near texts share trigrams, and
    look-alike identifiers look alike (as a real embedder makes them)."""
    out = np.zeros((len(texts), DIM), np.float32)
    for i, t in enumerate(texts):
        for j in range(len(t) - 2):
            out[i, zlib.crc32(t[j:j + 3].lower().encode()) % DIM] += 1.0
    return out + 1e-3
