"""Filters, as LangGraph's ``InMemoryStore`` compares values and namespaces.

A value filter compares top-level (and nested) fields with equality or
``$eq``, ``$ne``, ``$gt``, ``$gte``, ``$lt``, ``$lte``; a numeric comparison
with a missing or non-numeric field does not match (instead of raising). A
namespace condition matches a prefix or a suffix, ``"*"`` matching any label.
``to_where`` translates a value filter into a ``where`` of the memory
layer over the fields an item record's metadata holds (records.py), so that
the metadata index gives the candidates; ``passes`` then checks each
candidate, and so decides alone what matches. The translation only ever
leaves out items that cannot pass: a condition the index cannot express
(a nested dict, a list or null to compare with, a number beyond +-2**53,
a non-finite one) narrows nothing, a field the metadata does not hold
(``lg.x.``) keeps its items, and items without ``lg.fields`` (written
before the fields were kept, and the further vector records) are always
candidates. Pure functions, safe from any thread.
"""

from __future__ import annotations

from typing import Any

import math

from langgraph.store.base import MatchCondition

from .records import FIELDS, NUM, NUMERIC_STR, ODD, STR, number as _number

__all__ = ["passes", "check", "to_where", "namespace_matches"]

OPERATORS = ("$eq", "$ne", "$gt", "$gte", "$lt", "$lte")
_MAX_INT = 2**53
_NOTHING: dict[str, Any] = {"$or": []}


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


def passes(value: dict[str, Any], filter: dict[str, Any] | None) -> bool:
    """Whether a stored value passes a search's filter (None passes everything).

    Raises:
        ValueError: the filter uses an operator other than the six above.
    """
    return not filter or all(_matches(value.get(name), wanted) for name, wanted in filter.items())


def check(filter: dict[str, Any] | None) -> None:
    """Refuses an unknown operator anywhere in a filter, whatever the items.

    Raises:
        ValueError: an operator other than the six above.
    """
    for wanted in (filter or {}).values():
        _check_wanted(wanted)


def _check_wanted(wanted: Any) -> None:
    if isinstance(wanted, dict):
        if any(str(name).startswith("$") for name in wanted):
            for op in wanted:
                if op not in OPERATORS:
                    _apply_operator(None, op, None)  # raises
        else:
            for inner in wanted.values():
                _check_wanted(inner)
    elif isinstance(wanted, (list, tuple)):
        for inner in wanted:
            _check_wanted(inner)


def _exact_operand(operand: Any) -> float | str | None:
    """An operand the index compares exactly: a str, or a bool or number as
    a float (None: another type, a non-finite number, an int beyond +-2**53)."""
    if isinstance(operand, str):
        return operand
    if isinstance(operand, bool):
        return float(operand)
    if isinstance(operand, int):
        return float(operand) if -_MAX_INT <= operand <= _MAX_INT else None
    if isinstance(operand, float):
        return operand if math.isfinite(operand) else None
    return None


def _condition(name: str, op: str, operand: Any) -> dict[str, Any] | None:
    """One operator on one field as a where over the item's metadata, a
    superset of the items it passes; None when the index cannot narrow it."""
    if op in ("$eq", "$ne"):
        exact = _exact_operand(operand)
        if exact is None:
            return None
        # A str compares with the str a field holds; a bool or number with
        # the bool or number as a float (True == 1 == 1.0, as Python has it).
        column = (STR if isinstance(exact, str) else NUM) + name
        found = {column: exact} if op == "$eq" else {column: {"$ne": exact}}
    else:
        try:
            bound = _number(operand)
        except OverflowError:
            return None
        if bound is None:
            return _NOTHING  # a comparison with a non-number passes nothing
        if not math.isfinite(bound):
            return None
        found = {"$or": [{NUM + name: {op: bound}}, {NUMERIC_STR + name: {op: bound}}]}
    return {"$or": [found, {ODD + name: "1"}]}


def _field_conditions(name: str, wanted: Any) -> list[dict[str, Any] | None]:
    if isinstance(wanted, dict):
        if any(str(op).startswith("$") for op in wanted):
            return [_condition(name, op, operand) for op, operand in wanted.items()]
        return [None]  # a nested dict: checked row by row
    if isinstance(wanted, (list, tuple)):
        return [None]
    return [_condition(name, "$eq", wanted)]


def to_where(filter: dict[str, Any] | None) -> dict[str, Any] | None:
    """The memory layer's where that selects the items that may pass a
    value filter (a superset: ``passes`` decides), None when it narrows
    nothing. Call ``check`` first: operators here are the six known ones."""
    conditions = [
        found
        for name, wanted in (filter or {}).items()
        if isinstance(name, str)
        for found in _field_conditions(name, wanted)
        if found is not None
    ]
    if not conditions:
        return None
    # Items without the fields in their metadata are always candidates.
    return {"$or": [{"$and": conditions}, {FIELDS: {"$ne": "1"}}]}


def namespace_matches(condition: MatchCondition, namespace: tuple[str, ...]) -> bool:
    """Whether a namespace meets one of ``list_namespaces``' match conditions.

    Raises:
        ValueError: a match type other than "prefix" or "suffix".
    """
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
