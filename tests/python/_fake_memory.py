"""A dict-based stand-in for ``quarnel.Memory``, for the adapter tests only.

It has the memory layer's API (the names, arguments and results the adapters
use) and keeps its records in one JSON file, rewritten after each write, so
closing and reopening finds everything. Search is an exact numpy scan: cosine
similarity, ``where`` as equality on metadata values.
"""

from __future__ import annotations

import json
import os
import threading
import uuid
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field

import numpy as np


@dataclass(frozen=True)
class Hit:
    """One memory: key, text, similarity score (higher is closer), metadata."""

    key: str
    text: str | None
    score: float
    metadata: dict[str, str] = field(default_factory=dict)


class Memory:
    """The memory layer's API over a dict, persisted as JSON in ``path``."""

    def __init__(
        self,
        path: str | os.PathLike,
        *,
        embed: Callable[[list[str]], np.ndarray] | None = None,
        dim: int | None = None,
        metric: str = "cosine",
        size_bytes: int = 64 << 20,
        max_links: int = 16,
    ) -> None:
        if metric != "cosine":
            raise ValueError(f"the stand-in memory only does cosine, not {metric!r}")
        self.path = os.fspath(path)
        self._embed = embed
        self._lock = threading.RLock()
        self._records: dict[str, dict] = {}
        self._vectors: dict[str, np.ndarray] = {}
        self._links: dict[str, dict[str, float]] = {}
        self.dim = dim
        if os.path.exists(self.path):
            with open(self.path, encoding="utf-8") as f:
                saved = json.load(f)
            if dim is not None and saved["dim"] is not None and saved["dim"] != dim:
                raise ValueError(f"{self.path} holds vectors of dimension {saved['dim']}, not {dim}")
            self.dim = saved["dim"]
            for key, record in saved["records"].items():
                self._records[key] = {"text": record["text"], "metadata": record["metadata"]}
                self._vectors[key] = np.asarray(record["vector"], np.float32)
                self._links[key] = dict(record["links"])
        self._closed = False

    # --- lifetime ---------------------------------------------------------

    def close(self) -> None:
        self._closed = True

    def __enter__(self) -> Memory:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _save(self) -> None:
        data = {
            "dim": self.dim,
            "records": {
                key: {
                    "text": record["text"],
                    "metadata": record["metadata"],
                    "vector": self._vectors[key].tolist(),
                    "links": self._links[key],
                }
                for key, record in self._records.items()
            },
        }
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(data, f)
        os.replace(tmp, self.path)

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("the memory is closed")

    # --- writing ------------------------------------------------------------

    def _vectors_for(self, texts: list[str], vectors: object | None) -> np.ndarray:
        if vectors is None:
            if self._embed is None:
                raise RuntimeError("the stand-in memory has no default embedder: pass vectors")
            vectors = self._embed(texts)
        rows = np.asarray(vectors, np.float32)
        if rows.ndim != 2 or rows.shape[0] != len(texts):
            raise ValueError(f"expected {len(texts)} vectors, got shape {rows.shape}")
        if self.dim is None:
            self.dim = rows.shape[1]
        if rows.shape[1] != self.dim:
            raise ValueError(f"vectors of dimension {rows.shape[1]}, the memory holds {self.dim}")
        return rows

    def remember(
        self,
        text: str,
        *,
        key: str | None = None,
        metadata: dict[str, str] | None = None,
        vector: object | None = None,
    ) -> str:
        vectors = None if vector is None else [vector]
        return self.remember_many([text], keys=None if key is None else [key],
                                  metadatas=None if metadata is None else [metadata],
                                  vectors=vectors)[0]

    def remember_many(
        self,
        texts: Sequence[str],
        *,
        keys: Sequence[str] | None = None,
        metadatas: Sequence[dict[str, str] | None] | None = None,
        vectors: object | None = None,
    ) -> list[str]:
        with self._lock:
            self._check_open()
            texts = list(texts)
            keys = list(keys) if keys is not None else [uuid.uuid4().hex for _ in texts]
            metadatas = list(metadatas) if metadatas is not None else [None] * len(texts)
            if len(keys) != len(texts) or len(metadatas) != len(texts):
                raise ValueError("texts, keys and metadatas differ in length")
            if len(set(keys)) != len(keys):
                raise ValueError("a key appears twice in one batch")
            for key in keys:
                if not isinstance(key, str) or not key:
                    raise TypeError(f"keys are non-empty strings, not {key!r}")
                if key in self._records:
                    raise ValueError(f"key {key!r} is already in the memory: update it")
            for metadata in metadatas:
                for name, value in (metadata or {}).items():
                    if not isinstance(name, str) or not isinstance(value, str):
                        raise TypeError("metadata maps str to str")
            rows = self._vectors_for(texts, vectors)
            for key, text, metadata, row in zip(keys, texts, metadatas, rows):
                self._records[key] = {"text": text, "metadata": dict(metadata or {})}
                self._vectors[key] = row.copy()
                self._links[key] = {}
            self._save()
            return keys

    def update(self, key: str, *, text: str | None = None,
               metadata: dict[str, str] | None = None) -> None:
        with self._lock:
            self._check_open()
            record = self._records[key]
            if text is not None:
                record["text"] = text
                self._vectors[key] = self._vectors_for([text], None)[0]
            if metadata is not None:
                record["metadata"] = dict(metadata)
            self._save()

    def forget(self, key: str) -> None:
        with self._lock:
            self._check_open()
            del self._records[key]
            del self._vectors[key]
            del self._links[key]
            for links in self._links.values():
                links.pop(key, None)
            self._save()

    def link(self, key: str, other: str, weight: float = 1.0) -> None:
        with self._lock:
            self._check_open()
            if key not in self._records or other not in self._records:
                raise KeyError(key if key not in self._records else other)
            self._links[key][other] = float(weight)
            self._save()

    # --- reading ------------------------------------------------------------

    def get(self, key: str) -> Hit:
        with self._lock:
            self._check_open()
            record = self._records[key]
            return Hit(key, record["text"], 1.0, dict(record["metadata"]))

    def links(self, key: str) -> list[tuple[str, float]]:
        with self._lock:
            return list(self._links[key].items())

    def recall(self, query: object, k: int = 5, *, where: dict[str, str] | None = None,
               ef: int | None = None) -> list[Hit]:
        with self._lock:
            self._check_open()
            if isinstance(query, str):
                vector = self._vectors_for([query], None)[0]
            else:
                vector = np.asarray(query, np.float32).reshape(-1)
                if self.dim is not None and vector.shape[0] != self.dim:
                    raise ValueError(f"query of dimension {vector.shape[0]}, the memory holds {self.dim}")
            keys = [
                key for key, record in self._records.items()
                if all(record["metadata"].get(name) == value for name, value in (where or {}).items())
            ]
            if not keys or k <= 0:
                return []
            matrix = np.stack([self._vectors[key] for key in keys])
            norms = np.linalg.norm(matrix, axis=1) * (np.linalg.norm(vector) or 1.0)
            scores = matrix @ vector / np.where(norms == 0, 1.0, norms)
            order = np.argsort(-scores, kind="stable")[:k]
            return [
                Hit(keys[i], self._records[keys[i]]["text"], float(scores[i]),
                    dict(self._records[keys[i]]["metadata"]))
                for i in order
            ]

    def __len__(self) -> int:
        return len(self._records)

    def __contains__(self, key: object) -> bool:
        return key in self._records

    def __iter__(self) -> Iterator[str]:
        with self._lock:
            return iter(list(self._records))

    def stats(self) -> dict[str, int | None]:
        return {"count": len(self._records), "dim": self.dim}

    def compact(self) -> None:
        pass


def install_if_missing() -> None:
    """Puts this stand-in in place of ``quarnel.Memory`` while the package has none."""
    import quarnel

    if not hasattr(quarnel, "Memory"):
        quarnel.Memory = Memory
        quarnel.Hit = Hit
