"""Vectors in and scores out: the metric's names, checks and normalisation.

Every vector that reaches the engine passes through here: float32, C order,
the store's dimension, finite, and for cosine unit length (the engine's
cosine distance is ``1 - dot`` on the vectors as given). Scores are
similarities, higher is closer: cosine ``1 - distance``, L2 ``-distance``
(squared), inner product the dot itself.
"""

from __future__ import annotations

import math
from collections.abc import Callable

import numpy as np

__all__ = ["METRICS", "metric_name", "check_matrix", "check_vector", "scores", "embed_texts"]

# name -> the engine's metric number (quarnel_core.DistanceMetric values)
METRICS = {"cosine": 0, "l2": 1, "ip": 2}
_ALIASES = {"cosine": "cosine", "cos": "cosine", "l2": "l2", "euclidean": "l2",
            "ip": "ip", "inner_product": "ip", "dot": "ip"}


def metric_name(metric: object) -> str:
    """The canonical name ("cosine", "l2", "ip") of a metric given by name."""
    if isinstance(metric, str) and metric.lower() in _ALIASES:
        return _ALIASES[metric.lower()]
    raise ValueError(f"metric must be one of 'cosine', 'l2', 'ip', not {metric!r}")


def check_matrix(data: object, dim: int | None, metric: str, what: str = "vectors", *,
                 one: bool = False) -> np.ndarray:
    """data as a float32 (n, dim) C-ordered copy, checked and, for cosine,
    normalised. dim None accepts any positive width. ValueError for a
    wrong shape, an empty row, NaN or inf, or (cosine) a zero row. one: the
    messages speak of what as a single vector."""
    are, have, hold = ("is", "has", "holds") if one else ("are", "have", "hold")
    try:
        m = np.array(data, dtype=np.float32, copy=True, order="C")
    except (TypeError, ValueError) as err:
        raise ValueError(f"{what} must be numbers: {err}") from None
    if m.ndim != 2:
        raise ValueError(f"{what} must be 2-dimensional (n, dim), got shape {m.shape}")
    if m.shape[1] == 0:
        raise ValueError(f"{what} {are} empty (dimension 0)")
    if dim is not None and m.shape[1] != dim:
        raise ValueError(f"{what} {have} dimension {m.shape[1]}, the store's is {dim}")
    if not np.isfinite(m).all():
        raise ValueError(f"{what} {hold} NaN or inf")
    if metric == "cosine" and len(m):
        norms = np.linalg.norm(m, axis=1)
        if not (norms > 0).all():
            zero = "is a zero vector" if one else "hold a zero vector"
            raise ValueError(f"{what} {zero}, which has no direction for cosine")
        m /= norms[:, None].astype(np.float32)
    return m


def check_vector(vector: object, dim: int | None, metric: str, what: str = "vector") -> np.ndarray:
    """One vector as a float32 (dim,) array, checked as check_matrix does."""
    if type(vector) is np.ndarray and vector.dtype == np.float32 and vector.ndim == 1 \
            and vector.shape[0] == dim:
        # The common case, quickly: a NaN or inf anywhere (or an overflow)
        # makes the squared norm non-finite, and then the full check speaks.
        squared = float(np.dot(vector, vector))
        if math.isfinite(squared) and squared > 0:
            if metric == "cosine":
                return vector / np.float32(math.sqrt(squared))
            return np.array(vector, copy=True)
    try:
        v = np.asarray(vector, dtype=np.float32)
    except (TypeError, ValueError) as err:
        raise ValueError(f"{what} must be numbers: {err}") from None
    if v.ndim != 1:
        raise ValueError(f"{what} must be 1-dimensional, got shape {np.shape(v)}")
    return check_matrix(v[None, :], dim, metric, what, one=True)[0]


def scores(distances: list[float], metric: str) -> list[float]:
    """Similarity scores (higher is closer) of engine distances."""
    if metric == "cosine":
        return [1.0 - d for d in distances]
    return [-d for d in distances]


def embed_texts(embed: Callable[[list[str]], object], texts: list[str], dim: int | None,
                metric: str) -> np.ndarray:
    """The embedder's vectors for texts, checked like a caller's."""
    out = embed(list(texts))
    m = check_matrix(out, dim, metric, "the embedder's vectors")
    if len(m) != len(texts):
        raise ValueError(f"the embedder returned {len(m)} vectors for {len(texts)} texts")
    return m
