"""The envelope: how one memory is stored in one node's text.

A memory is one engine node. Its text is a small JSON object carrying the
memory's key, its text and its metadata::

    {"k": "ada", "t": "Ada maintains the search index", "m": {"kind": "fact"}}

so that storing a memory is a single engine write (atomic under a crash) and
a node can never exist without its key. The node's 64-bit id is the memory's
identity (drawn at ``remember``, kept by ``update`` and ``compact``); links
resolve through it.

This module also checks what callers pass in: keys, texts and metadata.
"""

from __future__ import annotations

import json
from collections.abc import Mapping
from dataclasses import dataclass

__all__ = ["Envelope", "encode", "decode", "decode_many", "decode_fields", "decode_keys",
           "check_key", "check_text", "check_metadata", "merge_metadata", "MAX_KEY_CHARS"]

MAX_KEY_CHARS = 1024
_dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode


@dataclass(frozen=True, slots=True)
class Envelope:
    """What one node's text says: the memory's key, text and metadata."""

    key: str
    text: str
    metadata: dict[str, str]


def encode(key: str, text: str, metadata: Mapping[str, str]) -> str:
    """The node text for a memory (compact JSON)."""
    return _dumps({"k": key, "t": text, "m": dict(metadata)})


def _is_envelope(obj: object) -> bool:
    return (type(obj) is dict and type(obj.get("k")) is str and type(obj.get("t")) is str
            and type(obj.get("m")) is dict)


def decode(raw: str) -> Envelope:
    """The envelope in a node's text; ValueError when the text is not one."""
    try:
        obj = json.loads(raw)
    except json.JSONDecodeError as err:
        raise ValueError(f"not a memory envelope: {err}") from None
    if not _is_envelope(obj):
        raise ValueError("not a memory envelope")
    return Envelope(obj["k"], obj["t"], obj["m"])


def _objects(raws: list[str]) -> list[dict]:
    """The envelope objects of many node texts: one JSON parse for all of
    them when every one is an envelope; one by one otherwise, so that the
    first bad one raises ValueError."""
    try:
        objs = json.loads("[" + ",".join(raws) + "]")
        if len(objs) == len(raws) and all(_is_envelope(o) for o in objs):
            return objs
    except json.JSONDecodeError:
        pass
    return [{"k": e.key, "t": e.text, "m": e.metadata} for e in map(decode, raws)]


def decode_many(raws: list[str]) -> list[Envelope]:
    """Decodes many node texts at once; ValueError when one is not an envelope."""
    return [Envelope(o["k"], o["t"], o["m"]) for o in _objects(raws)]


def decode_fields(raws: list[str]) -> list[tuple[str, str, dict[str, str]]]:
    """(key, text, metadata) of many node texts, for answers on the hot path
    (no Envelope objects); ValueError as decode_many gives."""
    return [(o["k"], o["t"], o["m"]) for o in _objects(raws)]


def decode_keys(raws: list[str]) -> tuple[list[str], list[dict[str, str]]]:
    """(keys, metadata) of many node texts, for the catalog at opening;
    ValueError when one is not an envelope."""
    objs = _objects(raws)
    return [o["k"] for o in objs], [o["m"] for o in objs]


def _check_str(value: object, what: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{what} is not encodable as UTF-8 (a lone surrogate?)") from None
    return value


def check_key(key: object) -> str:
    """A caller's key: a non-empty str of at most MAX_KEY_CHARS characters."""
    _check_str(key, "key")
    if not key:
        raise ValueError("key must not be empty")
    if len(key) > MAX_KEY_CHARS:
        raise ValueError(f"key is longer than {MAX_KEY_CHARS} characters")
    return key


def check_text(text: object) -> str:
    return _check_str(text, "text")


def check_metadata(metadata: object, *, allow_none: bool = False) -> dict[str, str]:
    """A copy of metadata as dict[str, str] (None -> {}). With allow_none,
    None values are kept: they mean "remove this key" to update()."""
    if metadata is None:
        return {}
    if not isinstance(metadata, Mapping):
        raise TypeError(f"metadata must be a mapping of str to str, not {type(metadata).__name__}")
    out = {}
    for k, v in metadata.items():
        _check_str(k, "a metadata key")
        if v is None and allow_none:
            out[k] = None
            continue
        _check_str(v, f"metadata value of {k!r}")
        out[k] = v
    return out


def merge_metadata(old: Mapping[str, str], new: Mapping[str, str | None]) -> dict[str, str]:
    """old with new's keys added or overwritten; a None value removes the key."""
    merged = dict(old)
    for k, v in new.items():
        if v is None:
            merged.pop(k, None)
        else:
            merged[k] = v
    return merged
