"""Helpers of the sharded memory's tests: a local Ray instance, a factory of
sharded memories closed after each test, and real English sentences (the
standard library's docstrings) for the recall comparisons."""

from __future__ import annotations

import inspect
import re

import numpy as np

# Modules whose docstrings give the real-text corpus: plain prose, fixed by
# the Python version.
CORPUS_MODULES = ("os", "collections", "json", "itertools", "functools", "pathlib", "re",
                  "subprocess", "threading", "asyncio", "logging", "argparse", "typing",
                  "dataclasses", "datetime", "decimal", "email", "http.client", "inspect",
                  "shutil", "socket", "statistics", "string", "tarfile", "tempfile", "textwrap",
                  "unittest", "urllib.parse", "uuid", "zipfile", "csv", "heapq", "pickle")
_SENTENCE = re.compile(r"(?<=[.!?])\s+(?=[A-Z])")


def unit_rows(n: int, dim: int, seed: int) -> np.ndarray:
    """n random unit vectors (fixed seed)."""
    v = np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def sentences(n: int) -> list[str]:
    """Up to n distinct prose sentences from the standard library's
    docstrings, in a fixed order."""
    import importlib
    seen: set[str] = set()
    out: list[str] = []
    for name in CORPUS_MODULES:
        module = importlib.import_module(name)
        for _, obj in sorted(vars(module).items()):
            doc = inspect.getdoc(obj) if callable(obj) or inspect.ismodule(obj) else None
            for paragraph in (doc or "").split("\n\n"):
                for s in _SENTENCE.split(" ".join(paragraph.split())):
                    words = s.split()
                    if 6 <= len(words) <= 40 and s[0].isupper() and s[-1] in ".!?" \
                            and ">>>" not in s and s.lower() not in seen:
                        seen.add(s.lower())
                        out.append(s)
                        if len(out) == n:
                            return out
    return out


def exact_top(vectors: np.ndarray, queries: np.ndarray, k: int) -> list[set[int]]:
    """The exact k nearest rows (cosine, unit rows) of each query."""
    sims = queries @ vectors.T
    return [set(np.argsort(-row, kind="stable")[:k].tolist()) for row in sims]
