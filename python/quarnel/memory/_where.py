"""Filters: ``where`` (metadata and times) and ``where_text`` (the text),
checked and compiled once into a ``Filter``.

``where`` takes Chroma's operators::

    {"kind": "fact"}                                  # a bare value: $eq
    {"n": {"$gte": 3, "$lt": 10}}                     # several operators: all hold
    {"lang": {"$in": ["en", "fr"]}, "done": False}    # several fields: all hold
    {"$or": [{"kind": "fact"}, {"n": {"$ne": 0}}]}    # $and / $or over where dicts
    {"created_at": {"$gte": "2025-01-01T00:00:00Z"}}  # the memory's times

Values are str, int, float or bool. ``$eq``/``$ne``/``$in``/``$nin`` compare
like with like: a str with a str, a bool with a bool (True is not 1), a
number with a number (1 == 1.0). ``$ne`` and ``$nin`` are the negations of
``$eq`` and ``$in``, so they also match memories without the field (as
Chroma does). ``$gt``, ``$gte``, ``$lt``, ``$lte`` take numbers and match
only numeric values. ``$in [] `` matches nothing, ``$and []`` everything,
``$or []`` nothing. ``created_at`` and ``updated_at`` name the memory's
times (metadata may not use those keys): their operands are aware
datetimes, ISO 8601 strings with an offset, or epoch seconds (_clock.py),
and a memory without times (written before they existed) has neither.

``where_text`` takes ``{"$contains": s}``, ``{"$not_contains": s}`` (case-
sensitive substrings of the memory's text) and ``$and``/``$or`` over such dicts.

``compile(where, where_text) -> Filter`` is the one entry: every reader
that filters (recall, and the listings by filter) calls it first, before
anything is read or written, then asks the Filter for the matching offsets
(``Filter.allowed``: from the metadata index, _postings.py, exactly, then
the text condition on those) or checks one memory (``Filter.matches``).
Pure; a Filter is immutable and safe from any thread.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from functools import reduce
from typing import Any

import numpy as np

from . import _clock as clock
from ._postings import EMPTY, TIME_COLUMNS, Postings

__all__ = ["Filter", "compile", "OPERATORS", "TEXT_OPERATORS"]

OPERATORS = ("$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin")
LOGICAL = ("$and", "$or")
TEXT_OPERATORS = ("$contains", "$not_contains")
_RANGES = ("$gt", "$gte", "$lt", "$lte")
_KNOWN = ", ".join(OPERATORS) + " on a field, $and and $or over where dicts"
_MAX_INT = 2**53

# A compiled condition: ("and" | "or", (nodes...)) or ("cmp", field, op, operand).
Node = tuple


def _kind(value: object) -> str | None:
    """The comparison kind of a metadata value: "s", "b", "n", or None."""
    t = type(value)
    if t is str:
        return "s"
    if t is bool:
        return "b"
    if t is int or t is float:
        return "n"
    return None


def _operand(value: object, field: str, op: str, time: bool) -> object:
    """One checked operand: a value (str, int, float, bool), or for a time
    field microseconds since the epoch."""
    what = f"where's {op} on {field!r}"
    if time:
        return clock.from_caller(value, what)
    if isinstance(value, bool):
        if op in _RANGES:
            raise TypeError(f"{what} compares numbers, not a bool")
        return bool(value)
    if isinstance(value, (int, float)):
        if isinstance(value, int) and not -_MAX_INT <= value <= _MAX_INT:
            raise ValueError(f"{what} takes ints within +-2**53, not {value}")
        if isinstance(value, float) and not math.isfinite(value):
            raise ValueError(f"{what} takes a finite number, not {value!r}")
        return int(value) if isinstance(value, int) else float(value)
    if isinstance(value, str):
        if op in _RANGES:
            raise TypeError(f"{what} compares numbers, not a str ({value!r}); the times "
                            f"compare as created_at and updated_at")
        return str(value)
    raise TypeError(f"{what} takes a str, int, float or bool, not {type(value).__name__}")


def _list_of(value: object, what: str) -> Sequence[Any]:
    if isinstance(value, (str, bytes, Mapping)) or not isinstance(value, Sequence):
        raise TypeError(f"{what} takes a list, not {type(value).__name__}")
    return value


def _field(field: str, condition: object) -> Node:
    time = field in TIME_COLUMNS
    if not isinstance(condition, Mapping):
        return ("cmp", field, "$eq", _operand(condition, field, "$eq", time))
    if not condition:
        raise ValueError(f"where's condition on {field!r} is an empty dict: give a value or "
                         f"operators such as {{'$gte': 3}}")
    nodes = []
    for op, operand in condition.items():
        if op not in OPERATORS:
            if isinstance(op, str) and op.startswith("$"):
                raise ValueError(f"unknown operator {op!r} on {field!r} in where "
                                 f"(known: {_KNOWN})")
            raise ValueError(f"where's condition on {field!r} is a dict without an operator "
                             f"({op!r}): values are str, int, float or bool, and a dict "
                             f"holds operators such as {{'$in': [...]}}")
        if op in ("$in", "$nin"):
            items = _list_of(operand, f"where's {op} on {field!r}")
            values = tuple(_operand(v, field, op, time) for v in items)
            nodes.append(("cmp", field, op, values))
        else:
            nodes.append(("cmp", field, op, _operand(operand, field, op, time)))
    return nodes[0] if len(nodes) == 1 else ("and", tuple(nodes))


def _where(where: object, depth: int = 0) -> Node:
    if not isinstance(where, Mapping):
        raise TypeError(f"where must be a dict, not {type(where).__name__}")
    if depth > 64:
        raise ValueError("where nests $and/$or more than 64 deep")
    nodes = []
    for name, condition in where.items():
        if not isinstance(name, str):
            raise TypeError(f"where's field names are str, not {type(name).__name__}")
        if name in LOGICAL:
            parts = _list_of(condition, f"where's {name}")
            nodes.append((name[1:], tuple(_where(p, depth + 1) for p in parts)))
        elif name.startswith("$"):
            raise ValueError(f"unknown operator {name!r} in where (known: {_KNOWN})")
        else:
            nodes.append(_field(name, condition))
    return nodes[0] if len(nodes) == 1 else ("and", tuple(nodes))


def _text(where_text: object, depth: int = 0) -> Node:
    if not isinstance(where_text, Mapping):
        raise TypeError(f"where_text must be a dict such as {{'$contains': 'word'}}, "
                        f"not {type(where_text).__name__}")
    if depth > 64:
        raise ValueError("where_text nests $and/$or more than 64 deep")
    nodes = []
    for op, operand in where_text.items():
        if op in LOGICAL:
            parts = _list_of(operand, f"where_text's {op}")
            nodes.append((op[1:], tuple(_text(p, depth + 1) for p in parts)))
        elif op in TEXT_OPERATORS:
            if not isinstance(operand, str):
                raise TypeError(f"where_text's {op} takes a str, not {type(operand).__name__}")
            nodes.append((op[1:], operand))
        else:
            raise ValueError(f"unknown operator {op!r} in where_text (known: $contains, "
                             f"$not_contains, $and, $or)")
    return nodes[0] if len(nodes) == 1 else ("and", tuple(nodes))


# --- one memory ------------------------------------------------------------------------

_MISSING = object()


def _equal(value: object, operand: object) -> bool:
    return _kind(value) is not None and _kind(value) == _kind(operand) and value == operand


def _compare(value: object, op: str, operand: object) -> bool:
    if op == "$eq":
        return _equal(value, operand)
    if op == "$ne":
        return not _equal(value, operand)
    if op == "$in":
        return any(_equal(value, o) for o in operand)
    if op == "$nin":
        return not any(_equal(value, o) for o in operand)
    if _kind(value) != "n":
        return False
    if op == "$gt":
        return value > operand
    if op == "$gte":
        return value >= operand
    if op == "$lt":
        return value < operand
    return value <= operand


def _holds(node: Node, metadata: Mapping[str, object], stamps: clock.Stamps) -> bool:
    kind = node[0]
    if kind == "and":
        return all(_holds(n, metadata, stamps) for n in node[1])
    if kind == "or":
        return any(_holds(n, metadata, stamps) for n in node[1])
    _, field, op, operand = node
    if field in TIME_COLUMNS:
        value = stamps[TIME_COLUMNS.index(field)]
        value = _MISSING if value is None else value
    else:
        value = metadata.get(field, _MISSING)
    return _compare(value, op, operand)


def _text_holds(node: Node, text: str) -> bool:
    kind = node[0]
    if kind == "and":
        return all(_text_holds(n, text) for n in node[1])
    if kind == "or":
        return any(_text_holds(n, text) for n in node[1])
    if kind == "contains":
        return node[1] in text
    return node[1] not in text


# --- many memories, through the index ---------------------------------------------------


def _union(arrays: list[np.ndarray]) -> np.ndarray:
    arrays = [a for a in arrays if len(a)]
    if not arrays:
        return EMPTY
    if len(arrays) == 1:
        return arrays[0]
    return np.unique(np.concatenate(arrays))


def _intersection(arrays: list[np.ndarray]) -> np.ndarray:
    if not arrays:
        return EMPTY
    arrays = sorted(arrays, key=len)
    return reduce(lambda a, b: np.intersect1d(a, b, assume_unique=True) if len(a) else a,
                  arrays[1:], arrays[0])


def _equal_offsets(postings: Postings, field: str, operand: object) -> np.ndarray:
    if field in TIME_COLUMNS:
        return postings.between(field, operand, operand)
    return postings.equal(field, operand)


def _offsets(node: Node, postings: Postings) -> np.ndarray:
    kind = node[0]
    if kind == "and":
        if not node[1]:
            return postings.every()
        return _intersection([_offsets(n, postings) for n in node[1]])
    if kind == "or":
        return _union([_offsets(n, postings) for n in node[1]])
    _, field, op, operand = node
    if op == "$eq":
        return _equal_offsets(postings, field, operand)
    if op == "$in":
        return _union([_equal_offsets(postings, field, o) for o in operand])
    if op in ("$ne", "$nin"):
        hit = _offsets(("cmp", field, "$eq" if op == "$ne" else "$in", operand), postings)
        every = postings.every()
        return np.setdiff1d(every, hit, assume_unique=True) if len(hit) else every
    if op == "$gt":
        return postings.between(field, operand, None, False)
    if op == "$gte":
        return postings.between(field, operand, None, True)
    if op == "$lt":
        return postings.between(field, None, operand, True, False)
    return postings.between(field, None, operand, True, True)


@dataclass(frozen=True, slots=True)
class Filter:
    """A checked ``where`` and ``where_text``; ``Filter()`` filters nothing."""

    where: Node | None = None
    text: Node | None = None

    def __bool__(self) -> bool:
        """Whether anything is filtered."""
        return self.where is not None or self.text is not None

    def candidates(self, postings: Postings) -> np.ndarray | None:
        """The sorted offsets of the live memories whose metadata and times
        match ``where``, from the index, exactly; None when there is no
        ``where`` (every memory)."""
        return None if self.where is None else _offsets(self.where, postings)

    def allowed(self, postings: Postings,
                texts_of: Callable[[np.ndarray], list[str]]) -> np.ndarray | None:
        """The sorted offsets of the live memories that match both
        conditions; None when nothing is filtered. texts_of(offsets) gives
        the memories' texts, read only when there is a ``where_text``
        (for the candidates ``where`` leaves)."""
        found = self.candidates(postings)
        if self.text is None:
            return found
        if found is None:
            found = postings.every()
        if not len(found):
            return found
        keep = [_text_holds(self.text, t) for t in texts_of(found)]
        return found[np.array(keep, bool)]

    def matches(self, metadata: Mapping[str, object], text: str | None = None,
                stamps: clock.Stamps = clock.NO_STAMPS) -> bool:
        """Whether one memory (its metadata, text and stamps) matches; the
        text is needed only when there is a ``where_text``."""
        if self.where is not None and not _holds(self.where, metadata, stamps):
            return False
        if self.text is not None:
            return text is not None and _text_holds(self.text, text)
        return True


def compile(where: Mapping[str, Any] | None = None,
            where_text: Mapping[str, Any] | None = None) -> Filter:
    """``where`` and ``where_text`` checked and compiled (None or {}: no condition).

    Raises:
        TypeError: where or where_text not a dict; a field name that is not
            a str; an operand of the wrong type (a value that is not a str,
            int, float or bool; a str or bool to $gt/$gte/$lt/$lte; $in,
            $nin, $and or $or without a list; a time that is not a datetime,
            an ISO string or epoch seconds).
        ValueError: an unknown operator ("unknown operator '$foo' ..."), an
            empty operator dict, a dict of no operators as a field's
            condition, an int beyond +-2**53, a float that is not finite, a
            naive or unreadable time, nesting over 64 deep.
    """
    return Filter(_where(where) if where else None, _text(where_text) if where_text else None)
