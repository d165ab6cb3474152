"""A LangGraph batch sorted out: checked before anything is embedded or
written, its texts to embed gathered, and then its writes worked out.

``plan`` checks every op (namespace labels, values, limits, queries) and
keeps the last put of each item, its value as JSON and the texts to embed
(each distinct text once); ``plan_writes`` turns the puts, with the items
as they are, into the records to make, the items to update in place and
the records that become stale. Neither touches the memory: the store
applies the result. Safe from any thread (``plan_writes`` calls the
functions it is given).
"""

from __future__ import annotations

import json
import math
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from datetime import datetime
from typing import Any

import numpy as np
from langgraph.store.base import (
    GetOp,
    InvalidNamespaceError,
    ListNamespacesOp,
    Op,
    PutOp,
    SearchOp,
    get_text_at_path,
    tokenize_path,
)

from quarnel._adapters import check_count, check_text, to_json

from .filters import check as check_filter
from .records import (
    Record, item_key, item_metadata, value_metadata, vector_keys, vector_metadata,
)

__all__ = ["Plan", "Writes", "plan", "plan_writes", "check_labels", "Fields", "Target"]

Fields = list[tuple[str, list[str] | str]]  # (JSON path, its tokens, or "$")
Target = tuple[tuple[str, ...], str]  # (namespace, key)
# text, memory key, metadata, vector, ttl in seconds (math.inf: never)
Row = tuple[str, str, dict[str, Any], np.ndarray, float]


def check_labels(namespace: tuple[str, ...]) -> None:
    """The labels rule of LangGraph's stores: non-empty strings without '.' or NUL.

    Raises:
        InvalidNamespaceError: a label breaks the rule.
    """
    for label in namespace:
        if not isinstance(label, str) or not label or "." in label or "\x00" in label:
            raise InvalidNamespaceError(
                f"invalid namespace label {label!r} in {namespace}: labels are non-empty "
                "strings without '.' or NUL"
            )


def _check_op(op: Op) -> None:
    """An op's namespace labels, checked as ``BaseStore``'s methods check them."""
    if isinstance(op, (GetOp, PutOp)):
        check_labels(tuple(op.namespace))
    elif isinstance(op, SearchOp):
        check_labels(tuple(op.namespace_prefix))
    elif isinstance(op, ListNamespacesOp):
        for condition in op.match_conditions or ():
            check_labels(tuple(condition.path))
    else:
        raise ValueError(f"unknown operation type: {type(op).__name__}")


@dataclass
class Plan:
    """A batch sorted out: its reads, its last put per item, the texts to embed."""

    ops: list[Op]
    puts: dict[Target, PutOp]
    queries: list[str]
    texts: list[str]
    text_slots: dict[Target, list[tuple[str, int]]]
    values: dict[Target, str]

    @property
    def writes(self) -> bool:
        """Whether the batch puts (or deletes) anything."""
        return bool(self.puts)


def plan(ops: Iterable[Op], embeds: bool, fields: Fields) -> Plan:
    """The batch checked and sorted out. embeds: the store has an index;
    fields: its default paths to embed.

    Raises:
        InvalidNamespaceError: a bad namespace label.
        TypeError: a value that is not a mapping or not JSON, a filter that
            is not a dict, a limit or offset that is not an int.
        ValueError: an unknown op or filter operator, a value (as JSON) or
            a query over 16 MiB of UTF-8.
    """
    ops = list(ops)
    puts: dict[Target, PutOp] = {}
    queries: dict[str, None] = {}
    values: dict[Target, str] = {}
    for op in ops:
        _check_op(op)
        if isinstance(op, PutOp):
            if op.value is not None and not isinstance(op.value, Mapping):
                kind = type(op.value).__name__
                raise TypeError(f"a stored value is a mapping (or None to delete), not {kind}")
            _ttl_minutes(op.ttl)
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
            check_filter(op.filter)
            check_count(op.limit, "limit", None)  # a negative limit gives nothing
            check_count(op.offset, "offset", None)
            if op.query is not None:
                check_text(op.query, "the query")
            if op.query and embeds:
                queries[op.query] = None
        elif isinstance(op, ListNamespacesOp):
            check_count(op.limit, "limit", None)
            check_count(op.offset, "offset", None)
    texts, slots = _texts_to_embed(puts, fields) if embeds else ([], {})
    return Plan(ops, puts, list(queries), texts, slots, values)


def _texts_to_embed(puts: dict[Target, PutOp], fields: Fields
                    ) -> tuple[list[str], dict[Target, list[tuple[str, int]]]]:
    """Each distinct text the puts embed once, and per item its (label,
    text index) pairs, the first one the item record's own vector."""
    texts: list[str] = []
    where_text: dict[str, int] = {}
    slots: dict[Target, list[tuple[str, int]]] = {}
    for target, op in puts.items():
        if op.value is None or op.index is False:
            continue
        chosen = fields if op.index is None else [(p, tokenize_path(p)) for p in op.index]
        for path, tokens in chosen:
            found = get_text_at_path(dict(op.value), tokens)
            labels = [path] if len(found) == 1 else [f"{path}.{i}" for i in range(len(found))]
            for label, text in zip(labels, found):
                if text not in where_text:
                    where_text[text] = len(texts)
                    texts.append(text)
                slots.setdefault(target, []).append((label, where_text[text]))
    return texts, slots


@dataclass
class Writes:
    """A batch's puts as memory writes, in the order they are made: new
    records (one all-or-nothing batch), updates in place, stale records
    forgotten."""

    new: list[Row] = field(default_factory=list)
    updates: list[Row] = field(default_factory=list)
    stale: list[str] = field(default_factory=list)


def _ttl_minutes(ttl: Any) -> float | None:
    """A put's ttl (minutes, None: never) checked.

    Raises:
        TypeError: not a number.
        ValueError: not finite or not above 0.
    """
    if ttl is None:
        return None
    if isinstance(ttl, bool) or not isinstance(ttl, (int, float)):
        raise TypeError(f"ttl is minutes as an int or float, not {type(ttl).__name__}")
    if not math.isfinite(ttl) or ttl <= 0:
        raise ValueError(f"ttl must be a finite number of minutes above 0, not {ttl!r}")
    return float(ttl)


def plan_writes(batch: Plan, rows: np.ndarray | None, load: Callable[[str], Record | None],
                now: Callable[[], datetime], unembedded: np.ndarray) -> Writes:
    """The writes of the batch's puts, given load (an item as it is, None
    when there is none), now (a time later than any before) and the
    vector of an item with nothing embedded."""
    out = Writes()
    for (namespace, key), op in batch.puts.items():
        memory_key = item_key(namespace, key)
        old = load(memory_key)
        if old is not None:
            out.stale.extend(old.vector_keys)
        if op.value is None:
            if old is not None:
                out.stale.insert(0, memory_key)
            continue
        stamp = now()
        slots = batch.text_slots.get((namespace, key), [])
        extra = vector_keys(memory_key, len(slots[1:]))
        ttl = _ttl_minutes(op.ttl)
        seconds = math.inf if ttl is None else ttl * 60.0
        metadata = item_metadata(namespace, key, old.created_at if old else stamp, stamp,
                                 bool(slots), extra, ttl)
        fields = value_metadata(json.loads(batch.values[(namespace, key)]))
        if old:  # the old value's fields that the new one does not hold go
            metadata.update({name: None for name in value_metadata(old.value)})
        metadata.update(fields)
        if not old:
            metadata = {k: v for k, v in metadata.items() if v is not None}
        vector = rows[slots[0][1]] if slots else unembedded
        (out.updates if old else out.new).append(
            (batch.values[(namespace, key)], memory_key, metadata, vector, seconds)
        )
        for vector_key, (label, row) in zip(extra, slots[1:]):
            out.new.append((label, vector_key, vector_metadata(memory_key, namespace), rows[row],
                            seconds))
    return out
