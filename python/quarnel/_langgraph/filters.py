"""Filters, as LangGraph's ``InMemoryStore`` compares values and namespaces.

A value filter compares top-level (and nested) fields with equality or
``$eq``, ``$ne``, ``$gt``, ``$gte``, ``$lt``, ``$lte``; a numeric comparison
with a missing or non-numeric field does not match (instead of raising). A
namespace condition matches a prefix or a suffix, ``"*"`` matching any label.
Pure functions, safe from any thread.
"""

from __future__ import annotations

from typing import Any

from langgraph.store.base import MatchCondition

__all__ = ["passes", "namespace_matches"]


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


def passes(value: dict[str, Any], filter: dict[str, Any] | None) -> bool:
    """Whether a stored value passes a search's filter (None passes everything).

    Raises:
        ValueError: the filter uses an operator other than the six above.
    """
    return not filter or all(_matches(value.get(name), wanted) for name, wanted in filter.items())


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
