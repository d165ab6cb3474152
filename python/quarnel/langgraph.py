"""LangGraph long-term memory store over one quarnel memory file.

``QuarnelStore`` is a ``langgraph.store.base.BaseStore``: namespaced JSON
values with ``get``/``put``/``delete``/``search``/``list_namespaces`` (and
their async twins), kept in one memory file (``quarnel.Memory``) and there
again when the file is reopened. With an ``index`` configuration, as
``langgraph.store.memory.InMemoryStore`` takes it, ``search(query=...)`` ranks
items by the similarity of their embedded fields; without one the store is a
filter-and-listing store.

    from quarnel.langchain import OfflineEmbeddings
    from quarnel.langgraph import QuarnelStore

    with QuarnelStore("agent.qdb", index={"dims": 256, "embed": OfflineEmbeddings(),
                                          "fields": ["text"]}) as store:
        store.put(("user", "ada"), "m1", {"text": "prefers dark mode"})
        store.search(("user",), query="what theme does she like?", limit=3)

Semantics follow ``InMemoryStore``: the reads of one batch see the store as
it was before the batch's writes; of two puts to one key in a batch the later
wins; a value of ``None`` deletes; filters compare top-level (and nested)
value fields with equality or ``$eq``, ``$ne``, ``$gt``, ``$gte``, ``$lt``,
``$lte``; a search without a query lists items oldest first; with a query,
items are ranked by the best similarity of their embedded texts, and items
with nothing embedded fill the page after them. Where this store differs:
an update keeps the item's ``created_at``; numeric comparisons with a missing
or non-numeric field do not match (instead of raising); a namespace is listed
only while it holds an item.

TTL (``supports_ttl``): ``put(..., ttl=minutes)`` (or ``TTLConfig``'s
``default_ttl``, passed as ``ttl=`` to the store) makes an item expire, with
the memory layer's expiry: an expired item is never returned or listed (as
``omit_expired`` asks), and ``compact()`` of the memory drops it. A get or
search with ``refresh_ttl`` (by default ``TTLConfig``'s ``refresh_on_read``,
itself True by default) sets the items it returns to expire ttl minutes from
then, in a write after the reads. There is no sweeper thread
(``sweep_interval_minutes`` is not used): expired items take room in the file
until a compaction.

How an item is kept (quarnel._langgraph.records): one memory record with
the value as JSON and the item's namespace, key, timestamps and the keys of
its further vector records as metadata; each further text of the item
(several fields, ``[*]`` paths) is one more record that names the item. A
put writes new records first, then updates the item in place, then forgets
what it made stale: cut short by a crash, it leaves the item whole, old or
new, and at worst vector records no item names, which searches pass over.
The item record's metadata also holds the value's top-level fields, typed,
so that a search or listing takes its candidates from the memory's metadata
index and checks only those row by row. Filters are in
quarnel._langgraph.filters, the checking and sorting out of a batch in
quarnel._langgraph.plan.

Requires ``langgraph`` (``pip install 'quarnel_core[langgraph]'``).
"""

from __future__ import annotations

import asyncio
import os
from collections.abc import Iterable
from datetime import UTC, datetime, timedelta
from typing import Any

import numpy as np
from langgraph.store.base import (
    BaseStore,
    GetOp,
    IndexConfig,
    ListNamespacesOp,
    PutOp,
    TTLConfig,
    Op,
    Result,
    SearchItem,
    SearchOp,
    ensure_embeddings,
    tokenize_path,
)

from quarnel import Memory
from quarnel.memory._store import Session
from quarnel._adapters import OwnsMemory, as_rows, as_vector
from quarnel._langgraph.filters import namespace_matches, passes, to_where
from quarnel._langgraph.plan import Plan, plan, plan_writes
from quarnel._langgraph.records import (  # noqa: F401 - the names tests and tools use
    EMBEDDED,
    ITEM_PREFIX,
    KIND,
    OWNER,
    Record,
    item_key,
    levels,
    namespace_of,
    owner_of,
    record_of,
)

__all__ = ["QuarnelStore"]

# The older private names, kept for callers that reach in.
_item_key = item_key
_levels = levels


def _where(selection: dict[str, Any], filter: dict[str, Any] | None) -> dict[str, Any]:
    """selection (metadata equalities) and what the index can say of filter."""
    narrowed = to_where(filter)
    return selection if narrowed is None else {"$and": [selection, narrowed]}


class QuarnelStore(OwnsMemory, BaseStore):
    """A LangGraph store whose items live in one quarnel memory file.

    Args:
        path: the memory file, created when missing and reopened otherwise.
        index: optional semantic-search configuration, as
            ``InMemoryStore`` takes it: ``dims`` (required here: the file's
            vector dimension), ``embed`` (a LangChain ``Embeddings``, a sync or
            async function ``list[str] -> list[list[float]]``, or a
            ``"provider:model"`` string) and ``fields`` (JSON paths of the
            texts to embed, default ``["$"]``, the whole value).
        **memory_options: passed to ``quarnel.Memory`` (``metric``,
            ``size_bytes``, ``max_links``, ``shared``, ``lock_timeout``).
            The file opens shared, as a Memory's does: stores in other
            processes (and in this one) may have it open at once, each
            seeing the others' writes at its next call; ``shared=False``
            keeps it to this store.

    A file is made with or without an index (its vector dimension is
    ``dims``, or 1 without an index) and is reopened the same way. A value
    is at most 16 MiB of UTF-8 as JSON and a query at most 16 MiB
    (``quarnel.memory.MAX_TEXT_BYTES``); ``limit`` and ``offset`` are ints
    (TypeError otherwise), a limit beyond the store gives every item. The
    store is a context manager; ``close()`` closes the file, after which
    every method raises RuntimeError("Memory is closed").

    Raises (opening):
        TypeError: ``embed=`` or ``dim=`` among the memory options (the
            store sets them), index ``fields`` given as one string.
        ValueError: ``dims`` missing or not a positive int; the file was
            made with another metric or dimension, or is not a memory file
            (as ``quarnel.Memory`` raises).
        RuntimeError: a damaged file, as ``quarnel.Memory`` raises ("Not a
            database: ", "Damaged database: ", "Damaged memory file: ").
    """

    supports_ttl = True

    def __init__(
        self,
        path: str | os.PathLike,
        *,
        index: IndexConfig | None = None,
        ttl: TTLConfig | None = None,
        **memory_options: Any,
    ) -> None:
        for name in ("embed", "dim"):
            if name in memory_options:
                raise TypeError(
                    f"QuarnelStore sets {name}= itself; configure embeddings with index="
                )
        self.path = os.fspath(path)
        if ttl is not None and not isinstance(ttl, dict):
            raise TypeError(f"ttl is a TTLConfig dict, not {type(ttl).__name__}")
        self.ttl_config = ttl
        self.index_config: dict[str, Any] | None = None
        self.embeddings = None
        self._fields: list[tuple[str, list[str] | str]] = []
        dims = 1
        if index:
            self.index_config = dict(index)
            dims = self.index_config.get("dims")
            if isinstance(dims, bool) or not isinstance(dims, int) or dims < 1:
                raise ValueError(
                    f"index needs dims, the embeddings' dimension, a positive int; got {dims!r}"
                )
            self.embeddings = ensure_embeddings(self.index_config.get("embed"))
            fields = self.index_config.get("fields") or ["$"]
            if isinstance(fields, str):
                raise TypeError("index fields is a list of JSON paths, not one string")
            self._fields = [(p, p if p == "$" else tokenize_path(p)) for p in fields]
        self._dims = dims
        # The vector of an item with no text embedded.
        self._unembedded = np.eye(1, dims, dtype=np.float32)[0]
        self._last_time = datetime.min.replace(tzinfo=UTC)
        self._memory = Memory(self.path, embed=self._embed_for_memory, dim=dims, **memory_options)

    def _embed_for_memory(self, texts: list[str]) -> np.ndarray:
        # The store hands the memory every vector; this serves only if the
        # memory ever embeds a text itself.
        if self.embeddings is None:
            return np.tile(self._unembedded, (len(texts), 1))
        return as_rows(self.embeddings.embed_documents(list(texts)), len(texts))

    # --- batches ------------------------------------------------------------

    def batch(self, ops: Iterable[Op]) -> list[Result]:
        """Runs LangGraph ops: the reads see the store as it was before the writes.

        Raises:
            InvalidNamespaceError: a bad namespace label.
            TypeError: a value that is not a mapping or not JSON, a filter
                that is not a dict, a limit or offset that is not an int.
            ValueError: a value (as JSON) or query over 16 MiB of UTF-8,
                embeddings of another dimension than ``dims``, an unknown
                filter operator or op.
            RuntimeError: "Memory is closed" after ``close()``.
        """
        batch = plan(ops, self.embeddings is not None, self._fields)
        queries = (
            {q: self.embeddings.embed_query(q) for q in batch.queries} if batch.queries else {}
        )
        vectors = self.embeddings.embed_documents(batch.texts) if batch.texts else []
        return self._run(batch, queries, vectors)

    async def abatch(self, ops: Iterable[Op]) -> list[Result]:
        """``batch``, embedding with the embeddings' async methods; raises as ``batch`` does."""
        batch = plan(ops, self.embeddings is not None, self._fields)
        queries: dict[str, Any] = {}
        if batch.queries:
            found = await asyncio.gather(*(self.embeddings.aembed_query(q) for q in batch.queries))
            queries = dict(zip(batch.queries, found))
        vectors = await self.embeddings.aembed_documents(batch.texts) if batch.texts else []
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(None, self._run, batch, queries, vectors)

    def _run(self, batch: Plan, queries: dict[str, Any], vectors: Any) -> list[Result]:
        query_vectors = {q: as_vector(v, "query embedding") for q, v in queries.items()}
        rows = as_rows(vectors, len(batch.texts)) if batch.texts else None
        if rows is not None and rows.shape[1] != self._dims:
            raise ValueError(
                f"the embeddings have {rows.shape[1]} dimensions, the index says {self._dims}"
            )
        # One hold of the memory's lock for the whole batch: exclusive when it
        # writes, shared when it only reads.
        with self._memory._session(write=batch.writes) as memory:
            results: list[Result] = []
            for op in batch.ops:  # reads see the store as it was before the batch's writes
                if isinstance(op, GetOp):
                    record = self._load(memory, item_key(tuple(op.namespace), op.key))
                    results.append(record.item() if record else None)
                elif isinstance(op, SearchOp):
                    query = query_vectors.get(op.query) if op.query else None
                    results.append(self._search(memory, op, query))
                elif isinstance(op, ListNamespacesOp):
                    results.append(self._list_namespaces(memory, op))
                else:
                    results.append(None)
            if batch.writes:
                self._write(memory, batch, rows)
        refresh = self._to_refresh(batch, results)
        if refresh:
            with self._memory._session(write=True) as memory:
                for memory_key in refresh:
                    record = self._load(memory, memory_key)
                    if record is None or record.ttl is None:
                        continue
                    for key in [memory_key, *record.vector_keys]:
                        if key in memory:
                            memory.update(key, ttl=record.ttl * 60.0)
        return results

    def _to_refresh(self, batch: Plan, results: list[Result]) -> list[str]:
        """The item records whose ttl the batch's reads with refresh_ttl
        set again (items the batch puts are left to the put); none while no
        memory of the file expires, so that reads stay reads."""
        if not self._memory._catalog.expires:
            return []
        refresh: dict[str, None] = {}
        for op, result in zip(batch.ops, results):
            if not getattr(op, "refresh_ttl", False) or not result:
                continue
            items = [result] if isinstance(op, GetOp) else result
            for item in items:
                target = (tuple(item.namespace), item.key)
                if target in batch.puts:
                    continue
                refresh[item_key(*target)] = None
        return list(refresh)

    # --- reading ------------------------------------------------------------

    # Each of these runs in a batch's session of the memory (``memory``).

    def _load(self, memory: Session, memory_key: str) -> Record | None:
        """The item whose record is under ``memory_key``, None when there is none."""
        hit = memory.find(memory_key)
        return None if hit is None else record_of(hit)

    def _scan(
        self, memory: Session, prefix: tuple[str, ...], filter: dict[str, Any] | None
    ) -> list[Record]:
        """Every item under ``prefix`` that passes ``filter``, oldest first:
        the metadata index gives the candidates, ``passes`` decides."""
        n = len(prefix)
        records = []
        for hit in memory.select(_where({KIND: "item", **levels(prefix)}, filter)):
            if not hit.key.startswith(ITEM_PREFIX):
                continue
            record = record_of(hit)
            if record.namespace[:n] == prefix and passes(record.value, filter):
                records.append(record)
        records.sort(key=lambda r: (r.created_at, r.namespace, r.key))
        return records

    def _search(
        self, memory: Session, op: SearchOp, query: np.ndarray | None
    ) -> list[SearchItem]:
        prefix = tuple(op.namespace_prefix)
        offset, limit = max(op.offset, 0), max(op.limit, 0)
        if limit == 0:
            return []
        if query is None:
            return [
                r.item(SearchItem)
                for r in self._scan(memory, prefix, op.filter)[offset : offset + limit]
            ]
        ranked = self._ranked(memory, prefix, op.filter, query, offset + limit)
        kept = [r.item(SearchItem, score=score) for score, r in ranked[offset : offset + limit]]
        if len(kept) < limit:  # every embedded item is ranked: items with nothing embedded follow
            rest = (r for r in self._scan(memory, prefix, op.filter) if not r.embedded)
            for record in rest:
                if len(kept) == limit:
                    break
                kept.append(record.item(SearchItem))
        return kept

    def _ranked(
        self,
        memory: Session,
        prefix: tuple[str, ...],
        filter: dict[str, Any] | None,
        query: np.ndarray,
        wanted: int,
    ) -> list[tuple[float, Record]]:
        """At least ``wanted`` embedded items (or all there are) under ``prefix``
        passing ``filter``, best first, each scored by its best vector."""
        if len(memory) == 0:
            return []
        # The index narrows the item records; vector records (which do not
        # hold the fields) stay candidates, their items checked below.
        where = _where({EMBEDDED: "1", **levels(prefix)}, filter)
        fetch = max(wanted, 1) * 2
        records: dict[str, Record | None] = {}
        while True:
            hits = memory.recall(query, k=fetch, where=where, mode="vector")
            ranked: dict[str, tuple[float, Record]] = {}
            for hit in hits:  # best first, so an item's first hit is its best vector
                owner = owner_of(hit)
                if owner in ranked:
                    continue
                if owner not in records:
                    record = self._load(memory, owner)
                    records[owner] = record if record and passes(record.value, filter) else None
                record = records[owner]
                # A vector record that its item does not name is a leftover of a put cut short.
                if record is not None and (owner == hit.key or hit.key in record.vector_keys):
                    ranked[owner] = (float(hit.score), record)
            if len(ranked) >= wanted or len(hits) < fetch:
                return list(ranked.values())
            fetch *= 4

    def _list_namespaces(self, memory: Session, op: ListNamespacesOp) -> list[tuple[str, ...]]:
        namespaces = set()
        for memory_key in memory.keys():
            if memory_key.startswith(ITEM_PREFIX) and (hit := memory.find(memory_key)) is not None:
                namespaces.add(namespace_of(hit))
        conditions = op.match_conditions or ()
        chosen = [ns for ns in namespaces if all(namespace_matches(c, ns) for c in conditions)]
        if op.max_depth is not None:
            chosen = list({ns[: op.max_depth] for ns in chosen})
        chosen.sort()
        return chosen[op.offset : op.offset + op.limit]

    # --- writing ------------------------------------------------------------

    def _now(self) -> datetime:
        """The current time, later than any this store handed out before."""
        now = datetime.now(UTC)
        if now <= self._last_time:
            now = self._last_time + timedelta(microseconds=1)
        self._last_time = now
        return now

    def _write(self, memory: Session, batch: Plan, rows: np.ndarray | None) -> None:
        """Applies the batch's puts: new records first (one all-or-nothing
        batch), then updates in place, then forgets what became stale. Each
        item's record is read (decoded) once: the session keeps it for the
        update or the forgetting."""
        writes = plan_writes(
            batch, rows, lambda key: self._load(memory, key), self._now, self._unembedded
        )
        if writes.new:
            texts, keys, metadatas, vectors, ttls = zip(*writes.new)
            memory.remember_many(
                list(texts), keys=list(keys), metadatas=list(metadatas),
                vectors=np.stack(vectors), ttl=list(ttls),
            )
        for text, memory_key, metadata, vector, seconds in writes.updates:
            # Every item's metadata has the same names: the update replaces them all.
            memory.update(memory_key, text=text, metadata=metadata, vector=vector, ttl=seconds)
        for memory_key in writes.stale:
            if memory_key in memory:
                memory.forget(memory_key)
