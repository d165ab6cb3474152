"""One shard: a Ray actor that owns one Memory file on the node it runs on.

The actor opens its file when it starts, and again when Ray restarts it
after its process died: the file's own crash safety keeps every write that
was acknowledged (a write is acknowledged when its call returned, after the
engine wrote it into the mapped file, which outlives the process). Its
methods are Memory's, reached by name through ``call`` (only public ones),
so that a method Memory gains is a shard's at once; recalls come through
``recall_rows``, many queries a call, their hits as plain tuples.

Threads: Ray may run several calls of one actor at once (its
max_concurrency), and a batch of recalls runs on a pool of as many threads
as the process has cores (created at the first batch); Memory's own lock
orders them.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any

from ._errors import CALLERS_ERRORS
from ._routing import SHARD_FILE

__all__ = ["ShardActor"]


def _refuse_other_counts(directory: str, shards: int) -> None:
    """ValueError when directory holds shard files of another count of shards
    (keys would be looked for on shards they do not live on)."""
    try:
        names = os.listdir(directory)
    except FileNotFoundError:
        return
    for n in names:
        m = SHARD_FILE.fullmatch(n)
        if m and int(m.group(2)) != shards:
            raise ValueError(f"{directory} holds a memory of {int(m.group(2))} shards, "
                             f"not {shards}: open it with shards={int(m.group(2))}")


class ShardActor:
    """Shard index of shards, over the Memory file at path.

    An opening that fails does not end the actor (Ray would report only its
    text): every call raises the opening's exception itself, so that the
    caller gets the ValueError or RuntimeError one Memory would raise.

    Raises (every call, when the opening failed):
        ValueError: the folder holds files of another number of shards;
            what Memory's opening raises.
    """

    def __init__(self, path: str, index: int, shards: int, embed: Callable | None,
                 memory_options: Mapping[str, Any]) -> None:
        from quarnel.memory import Memory
        self._index = index
        self._searchers: ThreadPoolExecutor | None = None
        self._refused: BaseException | None = None
        try:
            directory = os.path.dirname(path)
            _refuse_other_counts(directory, shards)
            os.makedirs(directory, exist_ok=True)
            self._opened = Memory(path, embed=embed, **dict(memory_options))
        except Exception as err:  # noqa: BLE001 - raised again by every call
            self._refused = err

    @property
    def _memory(self) -> Any:
        if self._refused is not None:
            raise self._refused
        return self._opened

    def call(self, method: str, args: Sequence[Any] = (), kwargs: Mapping[str, Any] | None = None
             ) -> Any:
        """memory.method(*args, **kwargs).

        Raises:
            AttributeError: method is private or not one of Memory's.
            what the method raises.
        """
        if not isinstance(method, str) or method.startswith("_"):
            raise AttributeError(f"a shard has no method {method!r}")
        return getattr(self._memory, method)(*args, **(kwargs or {}))

    def recall_rows(self, queries: Sequence[Any], k: int, where: Mapping[str, Any] | None,
                    options: Mapping[str, Any], together: bool = False) -> list[Any]:
        """Memory.recall of each query, as rows: per query a list of
        (key, text, score, metadata) tuples, best first (tuples travel far
        cheaper than Hits), or the caller's error that query's recall raised
        (it fails that query only). together: one Memory.recall_many for all
        (its errors fail them all).

        Raises:
            what Memory.recall_many raises (together); an error of the
            shard's own (closed, damaged): the shard's failure.
        """
        m = self._memory
        if together:
            return [[(h.key, h.text, h.score, h.metadata) for h in hits]
                    for hits in m.recall_many(queries, k, where=where, **options)]

        def rows(q: Any) -> Any:
            try:
                return [(h.key, h.text, h.score, h.metadata)
                        for h in m.recall(q, k, where=where, **options)]
            except CALLERS_ERRORS as err:
                return err

        if len(queries) == 1:
            return [rows(queries[0])]
        # The searches release the interpreter: a batch's run on every core.
        return list(self._pool().map(rows, queries))

    def _pool(self) -> ThreadPoolExecutor:
        if self._searchers is None:
            cores = (len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity")
                     else os.cpu_count() or 1)
            self._searchers = ThreadPoolExecutor(cores, thread_name_prefix="quarnel-shard-search")
        return self._searchers

    def describe(self) -> dict[str, Any]:
        """The shard's process id, Ray node, file, dimension, metric and size."""
        import ray
        m = self._memory
        return {"pid": os.getpid(), "node": ray.get_runtime_context().get_node_id(), "index": self._index, "path": m.path, "dim": m.dim,
                "metric": m.metric, "memories": len(m)}

    def size(self) -> int:
        """len(memory)."""
        return len(self._memory)

    def keys(self) -> list[str]:
        """The shard's keys, oldest first."""
        return list(self._memory)

    def present(self, keys: Sequence[str]) -> list[str]:
        """Those of keys that the shard holds."""
        return [k for k in keys if k in self._memory]

    def close(self) -> None:
        """Closes the file (twice does nothing; nothing when it never opened)."""
        if self._searchers is not None:
            self._searchers.shutdown(wait=True)
            self._searchers = None
        if self._refused is None:
            self._opened.close()
