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
only while it holds an item; TTLs are not supported.

How an item is kept: one memory record whose key is ``item:`` and the
SHA-256 of ``[namespace, key]`` as JSON (any length of namespace and key
fits), whose text is the value as JSON and whose metadata holds the
namespace (``lg.ns``, and each label as ``lg.ns.0``, ``lg.ns.1``, ... for
prefix searches), the key, the timestamps, whether it is embedded, and the
keys of its further vector records; its vector is the embedding of its first
indexed text, or a constant one when it has none. Each further text of the
item (several fields, ``[*]`` paths) is one more record (``vec:...``) that
names the item. A put writes new records first, then updates the item in
place, then forgets what it made stale: cut short by a crash, it leaves the
item whole, old or new, and at worst vector records no item names, which
searches pass over.

Requires ``langgraph`` (``pip install 'quarnel_core[langgraph]'``).
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import os
import threading
import uuid
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from datetime import UTC, datetime, timedelta
from typing import Any

import numpy as np
from langgraph.store.base import (
    BaseStore,
    GetOp,
    IndexConfig,
    InvalidNamespaceError,
    Item,
    ListNamespacesOp,
    MatchCondition,
    Op,
    PutOp,
    Result,
    SearchItem,
    SearchOp,
    ensure_embeddings,
    get_text_at_path,
    tokenize_path,
)

from quarnel import Memory
from quarnel._adapters import OwnsMemory, as_rows, as_vector, check_count, check_text, to_json

__all__ = ["QuarnelStore"]

ITEM_PREFIX = "item:"
VECTOR_PREFIX = "vec:"
KIND = "lg.kind"
NAMESPACE = "lg.ns"
LEVEL = "lg.ns."
KEY = "lg.key"
CREATED = "lg.created"
UPDATED = "lg.updated"
EMBEDDED = "lg.embedded"
VECTORS = "lg.vectors"
OWNER = "lg.item"


def _item_key(namespace: tuple[str, ...], key: str) -> str:
    path = json.dumps([list(namespace), key], ensure_ascii=False, separators=(",", ":"))
    return ITEM_PREFIX + hashlib.sha256(path.encode("utf-8", "surrogatepass")).hexdigest()


def _namespace_of(hit: Any) -> tuple[str, ...]:
    return tuple(json.loads(hit.metadata[NAMESPACE]))


def _check_labels(namespace: tuple[str, ...]) -> None:
    """The labels rule of LangGraph's stores: non-empty strings without '.' or NUL."""
    for label in namespace:
        if not isinstance(label, str) or not label or "." in label or "\x00" in label:
            raise InvalidNamespaceError(
                f"invalid namespace label {label!r} in {namespace}: labels are non-empty "
                "strings without '.' or NUL"
            )


def _check_op(op: Op) -> None:
    """An op's namespace labels, checked as ``BaseStore``'s methods check them."""
    if isinstance(op, (GetOp, PutOp)):
        _check_labels(tuple(op.namespace))
    elif isinstance(op, SearchOp):
        _check_labels(tuple(op.namespace_prefix))
    elif isinstance(op, ListNamespacesOp):
        for condition in op.match_conditions or ():
            _check_labels(tuple(condition.path))
    else:
        raise ValueError(f"unknown operation type: {type(op).__name__}")


def _levels(namespace: tuple[str, ...]) -> dict[str, str]:
    """The metadata that lets a search select a namespace prefix by equality."""
    return {f"{LEVEL}{i}": label for i, label in enumerate(namespace)}


@dataclass
class _Record:
    """One stored item as read back from the memory."""

    namespace: tuple[str, ...]
    key: str
    value: dict[str, Any]
    created_at: datetime
    updated_at: datetime
    embedded: bool
    vector_keys: list[str]

    def item(self, cls: type = Item, **extra: Any) -> Any:
        return cls(
            namespace=self.namespace,
            key=self.key,
            value=self.value,
            created_at=self.created_at,
            updated_at=self.updated_at,
            **extra,
        )


@dataclass
class _Plan:
    """A batch sorted out: its reads, its last put per item, the texts to embed."""

    ops: list[Op]
    puts: dict[tuple[tuple[str, ...], str], PutOp]
    queries: list[str]
    texts: list[str]
    text_slots: dict[tuple[tuple[str, ...], str], list[tuple[str, int]]]
    values: dict[tuple[tuple[str, ...], str], str]


# --- filters, as InMemoryStore compares values ------------------------------------


def _number(value: Any) -> float | None:
    if isinstance(value, bool):
        return float(value)
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def _apply_operator(value: Any, operator: str, operand: Any) -> bool:
    if operator == "$eq":
        return value == operand
    if operator == "$ne":
        return value != operand
    if operator in ("$gt", "$gte", "$lt", "$lte"):
        left, right = _number(value), _number(operand)
        if left is None or right is None:
            return False
        return {
            "$gt": left > right,
            "$gte": left >= right,
            "$lt": left < right,
            "$lte": left <= right,
        }[operator]
    raise ValueError(
        f"unsupported filter operator {operator!r} (use $eq, $ne, $gt, $gte, $lt, $lte)"
    )


def _matches(value: Any, wanted: Any) -> bool:
    """Whether a stored value matches one filter value (nested dicts, lists, operators)."""
    if isinstance(wanted, dict):
        if any(str(name).startswith("$") for name in wanted):
            return all(_apply_operator(value, op, operand) for op, operand in wanted.items())
        return isinstance(value, dict) and all(_matches(value.get(k), v) for k, v in wanted.items())
    if isinstance(wanted, (list, tuple)):
        return (
            isinstance(value, (list, tuple))
            and len(value) == len(wanted)
            and all(_matches(v, w) for v, w in zip(value, wanted))
        )
    return value == wanted


def _passes(value: dict[str, Any], filter: dict[str, Any] | None) -> bool:
    return not filter or all(_matches(value.get(name), wanted) for name, wanted in filter.items())


def _namespace_matches(condition: MatchCondition, namespace: tuple[str, ...]) -> bool:
    path = tuple(condition.path)
    if len(namespace) < len(path):
        return False
    if condition.match_type == "prefix":
        pairs = zip(namespace, path)
    elif condition.match_type == "suffix":
        pairs = zip(reversed(namespace), reversed(path))
    else:
        raise ValueError(f"unsupported namespace match type {condition.match_type!r}")
    return all(want == "*" or have == want for have, want in pairs)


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
            ``size_bytes``, ``max_links``).

    A file is made with or without an index (its vector dimension is
    ``dims``, or 1 without an index) and is reopened the same way. A value
    is at most 16 MiB of UTF-8 as JSON and a query at most 16 MiB
    (``quarnel.memory.MAX_TEXT_BYTES``); ``limit`` and ``offset`` are ints
    (TypeError otherwise), a limit beyond the store gives every item. The
    store is a context manager; ``close()`` closes the file, after which
    every method raises RuntimeError("Memory is closed").
    """

    supports_ttl = False

    def __init__(
        self, path: str | os.PathLike, *, index: IndexConfig | None = None, **memory_options: Any
    ) -> None:
        for name in ("embed", "dim"):
            if name in memory_options:
                raise TypeError(
                    f"QuarnelStore sets {name}= itself; configure embeddings with index="
                )
        self.path = os.fspath(path)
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
        self._lock = threading.RLock()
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
        plan = self._plan(ops)
        queries = {q: self.embeddings.embed_query(q) for q in plan.queries} if plan.queries else {}
        vectors = self.embeddings.embed_documents(plan.texts) if plan.texts else []
        return self._run(plan, queries, vectors)

    async def abatch(self, ops: Iterable[Op]) -> list[Result]:
        plan = self._plan(ops)
        queries: dict[str, Any] = {}
        if plan.queries:
            found = await asyncio.gather(*(self.embeddings.aembed_query(q) for q in plan.queries))
            queries = dict(zip(plan.queries, found))
        vectors = await self.embeddings.aembed_documents(plan.texts) if plan.texts else []
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(None, self._run, plan, queries, vectors)

    def _plan(self, ops: Iterable[Op]) -> _Plan:
        ops = list(ops)
        puts: dict[tuple[tuple[str, ...], str], PutOp] = {}
        queries: dict[str, None] = {}
        values: dict[tuple[tuple[str, ...], str], str] = {}
        for op in ops:
            _check_op(op)
            if isinstance(op, PutOp):
                if op.value is not None and not isinstance(op.value, Mapping):
                    kind = type(op.value).__name__
                    raise TypeError(f"a stored value is a mapping (or None to delete), not {kind}")
                puts[(tuple(op.namespace), op.key)] = op
                # Serialized before anything is embedded or written, so a bad
                # value changes nothing. Its texts to embed are parts of it: no
                # longer than it.
                if op.value is not None:
                    what = f"the value of {op.key!r} in {tuple(op.namespace)}"
                    values[(tuple(op.namespace), op.key)] = check_text(
                        to_json(dict(op.value), what), f"{what}, as JSON,"
                    )
            elif isinstance(op, SearchOp):
                if op.filter is not None and not isinstance(op.filter, dict):
                    raise TypeError(f"filter must be a dict, not {type(op.filter).__name__}")
                check_count(op.limit, "limit", None)  # a negative limit gives nothing
                check_count(op.offset, "offset", None)
                if op.query is not None:
                    check_text(op.query, "the query")
                if op.query and self.embeddings is not None:
                    queries[op.query] = None
            elif isinstance(op, ListNamespacesOp):
                check_count(op.limit, "limit", None)
                check_count(op.offset, "offset", None)
        texts: list[str] = []
        where_text: dict[str, int] = {}
        slots: dict[tuple[tuple[str, ...], str], list[tuple[str, int]]] = {}
        if self.embeddings is not None:
            for target, op in puts.items():
                if op.value is None or op.index is False:
                    continue
                fields = (
                    self._fields if op.index is None else [(p, tokenize_path(p)) for p in op.index]
                )
                for path, tokens in fields:
                    found = get_text_at_path(dict(op.value), tokens)
                    labels = (
                        [path] if len(found) == 1 else [f"{path}.{i}" for i in range(len(found))]
                    )
                    for label, text in zip(labels, found):
                        if text not in where_text:
                            where_text[text] = len(texts)
                            texts.append(text)
                        slots.setdefault(target, []).append((label, where_text[text]))
        return _Plan(ops, puts, list(queries), texts, slots, values)

    def _run(self, plan: _Plan, queries: dict[str, Any], vectors: Any) -> list[Result]:
        query_vectors = {q: as_vector(v, "query embedding") for q, v in queries.items()}
        rows = as_rows(vectors, len(plan.texts)) if plan.texts else None
        if rows is not None and rows.shape[1] != self._dims:
            raise ValueError(
                f"the embeddings have {rows.shape[1]} dimensions, the index says {self._dims}"
            )
        with self._lock:
            results: list[Result] = []
            for op in plan.ops:  # reads see the store as it was before the batch's writes
                if isinstance(op, GetOp):
                    record = self._load(_item_key(tuple(op.namespace), op.key))
                    results.append(record.item() if record else None)
                elif isinstance(op, SearchOp):
                    results.append(
                        self._search(op, query_vectors.get(op.query) if op.query else None)
                    )
                elif isinstance(op, ListNamespacesOp):
                    results.append(self._list_namespaces(op))
                else:
                    results.append(None)
            self._write(plan, rows)
        return results

    # --- reading ------------------------------------------------------------

    def _hit(self, memory_key: str) -> Any:
        """The memory's record under ``memory_key``, None when there is none."""
        try:
            return self._memory.get(memory_key)
        except KeyError:
            return None

    def _load(self, memory_key: str) -> _Record | None:
        hit = self._hit(memory_key)
        if hit is None:
            return None
        meta = hit.metadata
        return _Record(
            namespace=_namespace_of(hit),
            key=meta[KEY],
            value=json.loads(hit.text),
            created_at=datetime.fromisoformat(meta[CREATED]),
            updated_at=datetime.fromisoformat(meta[UPDATED]),
            embedded=meta.get(EMBEDDED) == "1",
            vector_keys=json.loads(meta.get(VECTORS, "[]")),
        )

    def _scan(self, prefix: tuple[str, ...], filter: dict[str, Any] | None) -> list[_Record]:
        """Every item under ``prefix`` that passes ``filter``, oldest first."""
        n = len(prefix)
        records = []
        for memory_key in list(self._memory):
            if not memory_key.startswith(ITEM_PREFIX):
                continue
            record = self._load(memory_key)
            if (
                record is not None
                and record.namespace[:n] == prefix
                and _passes(record.value, filter)
            ):
                records.append(record)
        records.sort(key=lambda r: (r.created_at, r.namespace, r.key))
        return records

    def _search(self, op: SearchOp, query: np.ndarray | None) -> list[SearchItem]:
        prefix = tuple(op.namespace_prefix)
        offset, limit = max(op.offset, 0), max(op.limit, 0)
        if limit == 0:
            return []
        if query is None:
            return [
                r.item(SearchItem) for r in self._scan(prefix, op.filter)[offset : offset + limit]
            ]
        ranked = self._ranked(prefix, op.filter, query, offset + limit)
        kept = [r.item(SearchItem, score=score) for score, r in ranked[offset : offset + limit]]
        if len(kept) < limit:  # every embedded item is ranked: items with nothing embedded follow
            rest = (r for r in self._scan(prefix, op.filter) if not r.embedded)
            for record in rest:
                if len(kept) == limit:
                    break
                kept.append(record.item(SearchItem))
        return kept

    def _ranked(
        self, prefix: tuple[str, ...], filter: dict[str, Any] | None, query: np.ndarray, wanted: int
    ) -> list[tuple[float, _Record]]:
        """At least ``wanted`` embedded items (or all there are) under ``prefix``
        passing ``filter``, best first, each scored by its best vector."""
        if len(self._memory) == 0:
            return []
        where = {EMBEDDED: "1", **_levels(prefix)}
        fetch = max(wanted, 1) * 2
        records: dict[str, _Record | None] = {}
        while True:
            hits = self._memory.recall(query, k=fetch, where=where)
            ranked: dict[str, tuple[float, _Record]] = {}
            for hit in hits:  # best first, so an item's first hit is its best vector
                owner = hit.key if hit.key.startswith(ITEM_PREFIX) else hit.metadata[OWNER]
                if owner in ranked:
                    continue
                if owner not in records:
                    record = self._load(owner)
                    records[owner] = record if record and _passes(record.value, filter) else None
                record = records[owner]
                # A vector record that its item does not name is a leftover of a put cut short.
                if record is not None and (owner == hit.key or hit.key in record.vector_keys):
                    ranked[owner] = (float(hit.score), record)
            if len(ranked) >= wanted or len(hits) < fetch:
                return list(ranked.values())
            fetch *= 4

    def _list_namespaces(self, op: ListNamespacesOp) -> list[tuple[str, ...]]:
        namespaces = set()
        for memory_key in list(self._memory):
            if memory_key.startswith(ITEM_PREFIX) and (hit := self._hit(memory_key)) is not None:
                namespaces.add(_namespace_of(hit))
        conditions = op.match_conditions or ()
        chosen = [ns for ns in namespaces if all(_namespace_matches(c, ns) for c in conditions)]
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

    def _write(self, plan: _Plan, rows: np.ndarray | None) -> None:
        """Applies the batch's puts: new records first (one all-or-nothing
        batch), then updates in place, then forgets what became stale."""
        new: list[tuple[str, str, dict[str, str], np.ndarray]] = []  # text, key, metadata, vector
        updates: list[tuple[str, str, dict[str, str], np.ndarray]] = []
        stale: list[str] = []
        for (namespace, key), op in plan.puts.items():
            memory_key = _item_key(namespace, key)
            old = self._load(memory_key)
            if old is not None:
                stale.extend(old.vector_keys)
            if op.value is None:
                if old is not None:
                    stale.insert(0, memory_key)
                continue
            now = self._now()
            slots = plan.text_slots.get((namespace, key), [])
            levels = _levels(namespace)
            extra = [
                f"{VECTOR_PREFIX}{memory_key[len(ITEM_PREFIX) :]}:{uuid.uuid4().hex}"
                for _ in slots[1:]
            ]
            metadata = {
                KIND: "item",
                NAMESPACE: json.dumps(list(namespace), ensure_ascii=False),
                **levels,
                KEY: key,
                CREATED: (old.created_at if old else now).isoformat(),
                UPDATED: now.isoformat(),
                EMBEDDED: "1" if slots else "0",
                VECTORS: json.dumps(extra),
            }
            vector = rows[slots[0][1]] if slots else self._unembedded
            (updates if old else new).append(
                (plan.values[(namespace, key)], memory_key, metadata, vector)
            )
            for vector_key, (label, row) in zip(extra, slots[1:]):
                new.append(
                    (
                        label,
                        vector_key,
                        {KIND: "vector", OWNER: memory_key, EMBEDDED: "1", **levels},
                        rows[row],
                    )
                )
        if new:
            texts, keys, metadatas, vectors = zip(*new)
            self._memory.remember_many(
                list(texts), keys=list(keys), metadatas=list(metadatas), vectors=np.stack(vectors)
            )
        for text, memory_key, metadata, vector in updates:
            # Every item's metadata has the same names: the update replaces them all.
            self._memory.update(memory_key, text=text, metadata=metadata, vector=vector)
        for memory_key in stale:
            if memory_key in self._memory:
                self._memory.forget(memory_key)
