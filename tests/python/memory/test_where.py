"""where and where_text: each operator against a small table of memories,
through the index (recall) and through the predicate (Filter.matches),
which must agree; typed values round trips; bad filters refused."""

from __future__ import annotations

import json

import numpy as np
import pytest

from memory_support import DIM, unit_rows

V = unit_rows(16, seed=11)
from quarnel import Memory
from quarnel.memory import _envelope as envelope
from quarnel.memory import _where

ROWS = [  # key, metadata, text
    ("a", {"kind": "fact", "n": 1, "score": 0.5, "ok": True}, "Ada maintains PRJ-4821"),
    ("b", {"kind": "fact", "n": 2, "score": 1.5, "ok": False}, "Bob reviews the index"),
    ("c", {"kind": "note", "n": 3.0, "ok": True}, "Cy writes PRJ-4822 notes"),
    ("d", {"kind": "note", "n": "3", "ok": 1}, "Dee has a string three"),
    ("e", {"n": -4, "big": 2**53}, "Eve has no kind"),
    ("f", {}, "Fay has nothing"),
]

CASES = [
    ({"kind": "fact"}, "ab"),
    ({"kind": {"$eq": "note"}}, "cd"),
    ({"kind": {"$ne": "fact"}}, "cdef"),                      # $ne also matches a missing field
    ({"n": 3}, "c"),                                          # 3 == 3.0, never "3"
    ({"n": "3"}, "d"),
    ({"ok": True}, "ac"),                                     # True is not 1
    ({"ok": 1}, "d"),
    ({"n": {"$gt": 1}}, "bc"),
    ({"n": {"$gte": 1}}, "abc"),
    ({"n": {"$lt": 2}}, "ae"),                                # "3" is no number
    ({"n": {"$lte": 2.0}}, "abe"),
    ({"n": {"$gt": 1, "$lt": 3}}, "b"),
    ({"n": {"$in": [1, 3, "3"]}}, "acd"),
    ({"n": {"$nin": [1, 3]}}, "bdef"),
    ({"n": {"$in": []}}, ""),
    ({"n": {"$nin": []}}, "abcdef"),
    ({"big": 2**53}, "e"),
    ({"score": {"$gte": 0.5}}, "ab"),
    ({"kind": "fact", "n": 2}, "b"),                          # several fields: all hold
    ({"$and": [{"kind": "note"}, {"ok": True}]}, "c"),
    ({"$or": [{"kind": "fact"}, {"n": {"$lt": 0}}]}, "abe"),
    ({"$or": [{"$and": [{"kind": "note"}, {"n": "3"}]}, {"ok": False}]}, "bd"),
    ({"$and": []}, "abcdef"),
    ({"$or": []}, ""),
    ({"missing": "x"}, ""),
    ({"missing": {"$ne": "x"}}, "abcdef"),
]

TEXT_CASES = [
    ({"$contains": "PRJ-48"}, None, "ac"),
    ({"$contains": "prj"}, None, ""),                         # case-sensitive
    ({"$not_contains": "PRJ"}, None, "bdef"),
    ({"$or": [{"$contains": "Bob"}, {"$contains": "Eve"}]}, None, "be"),
    ({"$and": [{"$contains": "PRJ"}, {"$not_contains": "4822"}]}, None, "a"),
    ({"$contains": "PRJ"}, {"kind": "note"}, "c"),
]


@pytest.fixture
def table(open_memory):
    mem = open_memory()
    for i, (key, meta, text) in enumerate(ROWS):
        mem.remember(text, key=key, metadata=meta, vector=V[i])
    return mem


def recalled(mem, **filters) -> str:
    return "".join(sorted(h.key for h in mem.recall(V[0], k=len(ROWS), **filters)))


def predicate(where=None, where_text=None) -> str:
    found = _where.compile(where, where_text)
    return "".join(k for k, m, t in ROWS if found.matches(m, t))


@pytest.mark.parametrize("where, keys", CASES, ids=[json.dumps(c[0]) for c in CASES])
def test_each_operator_through_the_index_and_the_predicate(table, where, keys):
    assert recalled(table, where=where) == keys
    assert predicate(where) == keys


@pytest.mark.parametrize("where_text, where, keys", TEXT_CASES,
                         ids=[json.dumps(c[:2]) for c in TEXT_CASES])
def test_where_text_alone_and_with_where(table, where_text, where, keys):
    assert recalled(table, where=where, where_text=where_text) == keys
    assert predicate(where, where_text) == keys


def test_the_index_follows_updates_and_forgets(table):
    table.update("a", metadata={"n": 10, "kind": None})
    table.forget("b")
    assert recalled(table, where={"n": {"$gte": 2}}) == "ac"
    assert recalled(table, where={"kind": "fact"}) == ""
    assert recalled(table, where={"kind": {"$ne": "note"}}) == "aef"


def test_typed_values_come_back_with_their_types_after_reopening(tmp_path):
    meta = {"s": "1", "i": 1, "f": 1.0, "t": True, "z": 0, "neg": -2.5, "big": -(2**53)}
    with Memory(tmp_path / "m.qdb", dim=DIM) as mem:
        mem.remember("x", key="x", vector=V[0], metadata=meta)
        mem.remember_many(["y"], keys=["y"], vectors=V[1:2], metadatas=[meta])
    with Memory(tmp_path / "m.qdb", dim=DIM) as mem:
        for key in "xy":
            got = mem.get(key).metadata
            assert got == meta
            assert {k: type(v) for k, v in got.items()} == {k: type(v) for k, v in meta.items()}
        assert recalled(mem, where={"f": {"$gt": 0.5}, "t": True}) == "xy"


def test_envelopes_of_string_metadata_written_before_types_still_read(tmp_path):
    """An old envelope (k, t and string m only) opens, gives strings and no times."""
    with Memory(tmp_path / "m.qdb", dim=DIM) as mem:
        mem.remember("new", key="new", vector=V[1], metadata={"n": 1})
        mem._file.insert(12345, V[0], '{"k":"old","t":"an old one","m":{"n":"1"}}')
    with Memory(tmp_path / "m.qdb", dim=DIM) as mem:
        old = mem.get("old")
        assert old.metadata == {"n": "1"} and old.created_at is None and old.updated_at is None
        assert recalled(mem, where={"n": "1"}) == "old"
        assert recalled(mem, where={"n": 1}) == "new"
        assert recalled(mem, where={"created_at": {"$gte": 0}}) == "new"


BAD_WHERE = [
    ({"n": {"$foo": 1}}, ValueError, "unknown operator '$foo' on 'n' in where"),
    ({"$not": {"n": 1}}, ValueError, "unknown operator '$not' in where"),
    ({"n": {}}, ValueError, "is an empty dict"),
    ({"n": {"x": 1}}, ValueError, "is a dict without an operator"),
    ({"n": {"$gt": "3"}}, TypeError, "compares numbers, not a str"),
    ({"n": {"$lt": True}}, TypeError, "compares numbers, not a bool"),
    ({"n": {"$in": "abc"}}, TypeError, "takes a list, not str"),
    ({"$or": {"n": 1}}, TypeError, "where's $or takes a list"),
    ({"n": None}, TypeError, "takes a str, int, float or bool, not NoneType"),
    ({"n": [1, 2]}, TypeError, "takes a str, int, float or bool, not list"),
    ({"n": float("nan")}, ValueError, "takes a finite number"),
    ({"n": 2**60}, ValueError, "takes ints within +-2**53"),
    ({1: "x"}, TypeError, "field names are str"),
    ({"created_at": {"$gt": "yesterday"}}, ValueError, "is not an ISO 8601 time"),
    ({"created_at": {"$gt": "2025-01-01T00:00:00"}}, ValueError, "without a timezone"),
    ({"updated_at": {"$lt": True}}, TypeError, "must be a datetime, an ISO 8601 string"),
    ("kind", TypeError, "where must be a dict"),
]


@pytest.mark.parametrize("where, error, message", BAD_WHERE, ids=[m for _, _, m in BAD_WHERE])
def test_a_bad_where_is_refused_by_name(table, where, error, message):
    with pytest.raises(error, match=message.replace("$", r"\$").replace("+", r"\+")
                       .replace("(", r"\(").replace("*", r"\*")):
        table.recall(V[0], where=where)


@pytest.mark.parametrize("where_text, error", [
    ({"$regex": "a"}, ValueError), ({"$contains": 3}, TypeError), ("PRJ", TypeError),
    ({"$or": "x"}, TypeError)])
def test_a_bad_where_text_is_refused(table, where_text, error):
    with pytest.raises(error):
        table.recall(V[0], where_text=where_text)


BAD_METADATA = [
    ({"n": None}, TypeError), ({"n": [1]}, TypeError), ({"n": {"a": 1}}, TypeError),
    ({"n": float("inf")}, ValueError), ({"n": 2**53 + 1}, ValueError),
    ({"created_at": "x"}, ValueError), ({"updated_at": 1}, ValueError), ({1: "x"}, TypeError),
]


@pytest.mark.parametrize("metadata, error", BAD_METADATA, ids=[repr(m) for m, _ in BAD_METADATA])
def test_bad_metadata_is_refused_with_nothing_written(table, metadata, error):
    before = (table.stats()["used_bytes"], list(table))
    with pytest.raises(error):
        table.remember("x", key="x", vector=V[7], metadata=metadata)
    with pytest.raises(error):
        table.remember_many(["y", "z"], keys=["y", "z"], vectors=V[7:9],
                            metadatas=[{"ok": 1}, metadata])
    if None not in metadata.values():  # to update, None removes a key
        with pytest.raises(error):
            table.update("a", metadata=metadata)
    assert (table.stats()["used_bytes"], list(table)) == before
    assert table.get("a").metadata == ROWS[0][1]


def test_check_value_keeps_the_type_of_subclasses_out():
    """A str or int subclass is stored as its plain value (JSON has no subclasses)."""
    class Tag(str):
        pass
    assert type(envelope.check_value(Tag("x"), "v")) is str
    assert type(envelope.check_value(np.float64(0.5), "v")) is float
