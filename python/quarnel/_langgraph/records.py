"""An item of the LangGraph store as memory records, and read back from one.

An item is one memory record whose key is ``item:`` and the SHA-256 of
``[namespace, key]`` as JSON (any length of namespace and key fits), whose
text is the value as JSON and whose metadata holds the namespace (``lg.ns``,
and each label as ``lg.ns.0``, ``lg.ns.1``, ... for prefix searches), the
key, the timestamps, whether it is embedded, the keys of its further
vector records, and its ttl in minutes when it has one (``lg.ttl``: the
records expire with the memory layer's ttl, and a read refreshes them). Each further text of the item is one more record
(``vec:<the item's hash>:<random>``) whose metadata names the item
(``lg.item``).

The item record's metadata also holds its value's top-level fields, so
that the metadata index answers filters (filters.to_where): under
``lg.v.<name>`` a str of at most FIELD_CHARS characters, under
``lg.n.<name>`` a bool, int or float as a float, under ``lg.s.<name>`` the
number a str reads as (``"2.5"``), and ``lg.x.<name>`` = "1" for a field
held no other way (null, a list, a dict, a longer str, an int beyond
+-2**53, a number that overflows a float). ``lg.fields`` = "1" says the
item's fields are all there; an item written before they were (or whose
field names are not UTF-8) lacks it. Pure functions, safe from any thread.
"""

from __future__ import annotations

import hashlib
import json
import math
import uuid
from dataclasses import dataclass
from datetime import datetime
from typing import Any

from langgraph.store.base import Item

__all__ = ["Record", "item_key", "namespace_of", "levels", "record_of", "owner_of",
           "item_metadata", "vector_metadata", "vector_keys", "ITEM_PREFIX", "VECTOR_PREFIX",
           "KIND", "NAMESPACE", "LEVEL", "KEY", "CREATED", "UPDATED", "EMBEDDED", "VECTORS",
           "OWNER", "TTL", "FIELDS", "STR", "NUM", "NUMERIC_STR", "ODD", "FIELD_CHARS",
           "value_metadata", "number"]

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
TTL = "lg.ttl"
FIELDS = "lg.fields"
STR = "lg.v."
NUM = "lg.n."
NUMERIC_STR = "lg.s."
ODD = "lg.x."
FIELD_CHARS = 256
_MAX_INT = 2**53


def number(value: Any) -> float | None:
    """A value as the filters' numeric comparisons read it (a bool is 0 or
    1, a str may read as a number), None when it reads as none.

    Raises:
        OverflowError: an int too large for a float.
    """
    if isinstance(value, bool):
        return float(value)
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def _encodable(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _field_metadata(name: str, value: Any) -> dict[str, Any]:
    """One top-level field of a value as item metadata (see the module's docstring)."""
    kind = type(value)
    if kind is bool:
        return {NUM + name: float(value)}
    if kind is int and -_MAX_INT <= value <= _MAX_INT:
        return {NUM + name: float(value)}
    if kind is float and math.isfinite(value):
        return {NUM + name: value}
    if kind is str and len(value) <= FIELD_CHARS and _encodable(value):
        try:
            read = number(value)
        except OverflowError:
            read = math.inf
        if read is None:
            return {STR + name: value}
        if math.isfinite(read):
            return {STR + name: value, NUMERIC_STR + name: read}
    return {ODD + name: "1"}


def value_metadata(value: Any) -> dict[str, Any]:
    """The metadata that holds a value's top-level fields for the index;
    {} when a field name is not UTF-8 (the item is then filtered row by row)."""
    if not isinstance(value, dict) or not all(
        isinstance(name, str) and _encodable(name) for name in value
    ):
        return {}
    out: dict[str, Any] = {FIELDS: "1"}
    for name, field in value.items():
        out.update(_field_metadata(name, field))
    return out


def item_key(namespace: tuple[str, ...], key: str) -> str:
    """The memory key of the item under ``key`` in ``namespace``."""
    path = json.dumps([list(namespace), key], ensure_ascii=False, separators=(",", ":"))
    return ITEM_PREFIX + hashlib.sha256(path.encode("utf-8", "surrogatepass")).hexdigest()


def namespace_of(hit: Any) -> tuple[str, ...]:
    """The namespace an item record's metadata names."""
    return tuple(json.loads(hit.metadata[NAMESPACE]))


def levels(namespace: tuple[str, ...]) -> dict[str, str]:
    """The metadata that lets a search select a namespace prefix by equality."""
    return {f"{LEVEL}{i}": label for i, label in enumerate(namespace)}


def owner_of(hit: Any) -> str:
    """The memory key of the item a record (the item's own or a vector's) belongs to."""
    return hit.key if hit.key.startswith(ITEM_PREFIX) else hit.metadata[OWNER]


@dataclass
class Record:
    """One stored item as read back from the memory."""

    namespace: tuple[str, ...]
    key: str
    value: dict[str, Any]
    created_at: datetime
    updated_at: datetime
    embedded: bool
    vector_keys: list[str]
    ttl: float | None = None  # minutes

    def item(self, cls: type = Item, **extra: Any) -> Any:
        return cls(
            namespace=self.namespace,
            key=self.key,
            value=self.value,
            created_at=self.created_at,
            updated_at=self.updated_at,
            **extra,
        )


def record_of(hit: Any) -> Record:
    """The item an item record (a ``quarnel.Hit``) holds."""
    meta = hit.metadata
    return Record(
        namespace=namespace_of(hit),
        key=meta[KEY],
        value=json.loads(hit.text),
        created_at=datetime.fromisoformat(meta[CREATED]),
        updated_at=datetime.fromisoformat(meta[UPDATED]),
        embedded=meta.get(EMBEDDED) == "1",
        vector_keys=json.loads(meta.get(VECTORS, "[]")),
        ttl=meta.get(TTL),
    )


def vector_keys(memory_key: str, count: int) -> list[str]:
    """Keys for ``count`` new vector records of the item under ``memory_key``."""
    return [
        f"{VECTOR_PREFIX}{memory_key[len(ITEM_PREFIX) :]}:{uuid.uuid4().hex}" for _ in range(count)
    ]


def item_metadata(namespace: tuple[str, ...], key: str, created: datetime, updated: datetime,
                  embedded: bool, extra: list[str], ttl: float | None = None) -> dict[str, Any]:
    """An item record's metadata; every item's has the same names, and
    lg.ttl (minutes) those that expire (None removes it in an update)."""
    return {
        TTL: None if ttl is None else float(ttl),
        KIND: "item",
        NAMESPACE: json.dumps(list(namespace), ensure_ascii=False),
        **levels(namespace),
        KEY: key,
        CREATED: created.isoformat(),
        UPDATED: updated.isoformat(),
        EMBEDDED: "1" if embedded else "0",
        VECTORS: json.dumps(extra),
    }


def vector_metadata(memory_key: str, namespace: tuple[str, ...]) -> dict[str, str]:
    """A further vector record's metadata: it names its item."""
    return {KIND: "vector", OWNER: memory_key, EMBEDDED: "1", **levels(namespace)}
