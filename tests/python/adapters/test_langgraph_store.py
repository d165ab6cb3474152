"""QuarnelStore against LangGraph's InMemoryStore: one table of cases, each run
on both stores, through batch and abatch, expecting the same answers (scores
aside; sorted where the order is unspecified). Then what only the persistent
store promises: reopening, its documented differences, bad input."""

from __future__ import annotations

import asyncio
import re
from dataclasses import dataclass, field
from datetime import datetime
from typing import Any

import numpy as np
import pytest

pytest.importorskip("langgraph")

from langchain_core.embeddings import Embeddings  # noqa: E402
from langgraph.store.base import (  # noqa: E402
    GetOp,
    InvalidNamespaceError,
    Item,
    ListNamespacesOp,
    MatchCondition,
    PutOp,
    SearchItem,
    SearchOp,
)
from langgraph.store.memory import InMemoryStore  # noqa: E402

from quarnel.langgraph import QuarnelStore  # noqa: E402

SIZE = 1 << 18  # the starting size of each test's memory file (it grows when full)

# --- a keyword embedding: texts sharing words are close ------------------------

VOCAB = "python rust tea coffee dark light mode dogs cats code guide tutorial green".split()
DIMS = len(VOCAB) + 1


def keyword_embed(texts: list[str]) -> list[list[float]]:
    """One axis per vocabulary word (its count) and a small constant axis."""
    rows = []
    for text in texts:
        words = re.findall(r"[a-z]+", text.lower())
        rows.append([0.1] + [float(words.count(word)) for word in VOCAB])
    return rows


async def keyword_embed_async(texts: list[str]) -> list[list[float]]:
    return keyword_embed(texts)


class KeywordEmbeddings(Embeddings):
    def embed_documents(self, texts: list[str]) -> list[list[float]]:
        return keyword_embed(texts)

    def embed_query(self, text: str) -> list[float]:
        return keyword_embed([text])[0]


INDEXES: dict[str, dict[str, Any] | None] = {
    "none": None,
    "text": {"dims": DIMS, "embed": keyword_embed, "fields": ["text"]},
    "whole": {"dims": DIMS, "embed": keyword_embed},
    "two fields": {"dims": DIMS, "embed": keyword_embed, "fields": ["text", "extra"]},
}


@pytest.fixture(params=["in_memory", "quarnel"])
def make_store(request, tmp_path):
    """Makes stores of the kind under test (LangGraph's, or ours on a fresh file)."""
    made: list[Any] = []

    def make(index: dict[str, Any] | None = None) -> Any:
        if request.param == "in_memory":
            store = InMemoryStore(index=index)
        else:
            store = QuarnelStore(tmp_path / f"store{len(made)}.qdb", index=index, size_bytes=SIZE)
        made.append(store)
        return store

    yield make
    for store in made:
        if isinstance(store, QuarnelStore):
            store.close()


# --- the table ----------------------------------------------------------------


def put(namespace: tuple[str, ...], key: str, value: dict | None, index: Any = None) -> PutOp:
    return PutOp(namespace, key, value, index)


def search(
    prefix: tuple[str, ...],
    query: str | None = None,
    filter: dict | None = None,
    limit: int = 10,
    offset: int = 0,
) -> SearchOp:
    return SearchOp(prefix, filter, limit, offset, query)


def listing(
    prefix: tuple[str, ...] | None = None,
    suffix: tuple[str, ...] | None = None,
    max_depth: int | None = None,
    limit: int = 100,
    offset: int = 0,
) -> ListNamespacesOp:
    conditions = []
    if prefix:
        conditions.append(MatchCondition("prefix", prefix))
    if suffix:
        conditions.append(MatchCondition("suffix", suffix))
    return ListNamespacesOp(tuple(conditions), max_depth, limit, offset)


ITEMS = [
    put(
        ("docs",),
        "d1",
        {"text": "python tutorial", "level": 1, "tags": ["code"], "meta": {"lang": "en"}},
    ),
    put(
        ("docs",),
        "d2",
        {"text": "rust guide", "level": 2, "tags": ["code", "rust"], "meta": {"lang": "de"}},
    ),
    put(("docs", "drafts"), "d3", {"text": "tea and coffee", "level": 3.5, "meta": {"lang": "en"}}),
    put(("users", "ada"), "prefs", {"text": "dark mode", "level": 2, "active": True}),
    put(("users", "bob"), "prefs", {"text": "light mode", "level": 5, "active": False}),
    put(("users", "bob", "notes"), "n1", {"text": "dogs and cats", "level": None}),
]

D1, D2, D3 = "docs/d1", "docs/d2", "docs/drafts/d3"
ADA, BOB, NOTE = "users/ada/prefs", "users/bob/prefs", "users/bob/notes/n1"
D4, D5 = "docs/d4", "docs/d5"
ALL = [D1, D2, D3, ADA, BOB, NOTE]


@dataclass
class Case:
    """Batches of puts, then one read; ``expected`` is what the read returns:
    an item's ``(namespace, key, value)`` or None for a get, the found items'
    paths for a search (compared sorted unless ``ordered``), namespaces for a
    listing."""

    name: str
    read: Any
    expected: Any
    index: str = "none"
    batches: list[list[PutOp]] = field(default_factory=lambda: [ITEMS])
    ordered: bool = False


MORE = [
    put(("docs",), "d4", {"text": "green tea", "extra": "rust code"}),
    put(("docs",), "d5", {"text": "rust", "extra": "green tea guide"}),
]

CASES = [
    # get
    Case("get", GetOp(("docs",), "d1"), (("docs",), "d1", ITEMS[0].value)),
    Case("get missing key", GetOp(("docs",), "nope"), None),
    Case("get missing namespace", GetOp(("nope",), "d1"), None),
    Case("get is exact on the namespace", GetOp(("docs", "drafts"), "d1"), None),
    Case(
        "get after overwrite",
        GetOp(("docs",), "d1"),
        (("docs",), "d1", {"text": "new"}),
        batches=[ITEMS, [put(("docs",), "d1", {"text": "new"})]],
    ),
    Case(
        "get after delete",
        GetOp(("docs",), "d1"),
        None,
        batches=[ITEMS, [put(("docs",), "d1", None)]],
    ),
    Case(
        "later put of one batch wins",
        GetOp(("docs",), "d1"),
        (("docs",), "d1", {"v": 2}),
        batches=[[put(("docs",), "d1", {"v": 1}), put(("docs",), "d1", {"v": 2})]],
    ),
    Case(
        "put then delete in one batch",
        GetOp(("docs",), "d1"),
        None,
        batches=[[put(("docs",), "d1", {"v": 1}), put(("docs",), "d1", None)]],
    ),
    Case(
        "unicode and odd keys",
        GetOp(("naïve", "ns with space"), 'key/with:odd"chars'),
        (("naïve", "ns with space"), 'key/with:odd"chars', {"é": "☕", "n": [1, {"x": None}]}),
        batches=[
            [
                put(
                    ("naïve", "ns with space"),
                    'key/with:odd"chars',
                    {"é": "☕", "n": [1, {"x": None}]},
                )
            ]
        ],
    ),
    # search without a query: prefixes, filters, pages
    Case("search everything", search(()), ALL),
    Case("search a prefix", search(("docs",)), [D1, D2, D3]),
    Case("search a deeper prefix", search(("users", "bob")), [BOB, NOTE]),
    Case("search a prefix is by label", search(("doc",)), []),
    Case(
        "search after delete",
        search(("docs",)),
        [D2, D3],
        batches=[ITEMS, [put(("docs",), "d1", None)]],
    ),
    Case("filter equality", search((), filter={"level": 2}), [D2, ADA]),
    Case("filter two fields", search((), filter={"level": 2, "active": True}), [ADA]),
    Case("filter $eq", search((), filter={"level": {"$eq": 5}}), [BOB]),
    Case("filter $ne", search(("docs",), filter={"level": {"$ne": 2}}), [D1, D3]),
    Case("filter $gt", search(("docs",), filter={"level": {"$gt": 1}}), [D2, D3]),
    Case("filter $gte", search(("docs",), filter={"level": {"$gte": 2}}), [D2, D3]),
    Case("filter $lt", search(("docs",), filter={"level": {"$lt": 3.5}}), [D1, D2]),
    Case("filter $lte", search(("docs",), filter={"level": {"$lte": 3.5}}), [D1, D2, D3]),
    Case("filter range", search(("docs",), filter={"level": {"$gt": 1, "$lt": 3}}), [D2]),
    Case("filter nested dict", search((), filter={"meta": {"lang": "en"}}), [D1, D3]),
    Case("filter list", search((), filter={"tags": ["code"]}), [D1]),
    Case("filter boolean", search((), filter={"active": False}), [BOB]),
    Case("filter null", search(("users",), filter={"level": None}), [NOTE]),
    Case("filter missing field", search((), filter={"colour": "red"}), []),
    # pages without a query: both stores list these items in the order they were put
    Case("limit", search(("docs",), limit=2), [D1, D2], ordered=True),
    Case("offset", search(("docs",), limit=2, offset=2), [D3], ordered=True),
    Case("offset past the end", search(("docs",), offset=5), []),
    Case("query without an index is ignored", search(("docs",), query="rust"), [D1, D2, D3]),
    # list namespaces
    Case(
        "list all",
        listing(),
        [
            ("docs",),
            ("docs", "drafts"),
            ("users", "ada"),
            ("users", "bob"),
            ("users", "bob", "notes"),
        ],
        ordered=True,
    ),
    Case(
        "list prefix",
        listing(prefix=("users",)),
        [("users", "ada"), ("users", "bob"), ("users", "bob", "notes")],
        ordered=True,
    ),
    Case("list suffix", listing(suffix=("bob",)), [("users", "bob")], ordered=True),
    Case(
        "list prefix wildcard",
        listing(prefix=("*", "bob")),
        [("users", "bob"), ("users", "bob", "notes")],
        ordered=True,
    ),
    Case(
        "list suffix wildcard",
        listing(suffix=("*", "notes")),
        [("users", "bob", "notes")],
        ordered=True,
    ),
    Case(
        "list prefix and suffix",
        listing(prefix=("users",), suffix=("ada",)),
        [("users", "ada")],
        ordered=True,
    ),
    Case("list max depth 1", listing(max_depth=1), [("docs",), ("users",)], ordered=True),
    Case(
        "list max depth 2",
        listing(prefix=("users",), max_depth=2),
        [("users", "ada"), ("users", "bob")],
        ordered=True,
    ),
    Case(
        "list limit and offset",
        listing(limit=2, offset=1),
        [("docs", "drafts"), ("users", "ada")],
        ordered=True,
    ),
    # semantic search
    Case(
        "query ranks by similarity",
        search(("docs",), query="rust guide python"),
        [D2, D1, D3],
        index="text",
        ordered=True,
    ),
    Case(
        "query under a prefix",
        search(("users",), query="dark mode"),
        [ADA, BOB, NOTE],
        index="text",
        ordered=True,
    ),
    Case(
        "query with a filter",
        search((), query="mode", filter={"active": False}),
        [BOB],
        index="text",
        ordered=True,
    ),
    Case("query limit", search((), query="tea coffee", limit=1), [D3], index="text", ordered=True),
    Case(
        "query offset",
        search(("users",), query="dark mode", limit=1, offset=1),
        [BOB],
        index="text",
        ordered=True,
    ),
    Case(
        "query over whole values",
        search(("docs",), query="python"),
        [D1, D3, D2],
        index="whole",
        ordered=True,
    ),
    Case(
        "query after overwrite",
        search(("docs",), query="python", limit=1),
        [D2],
        index="text",
        ordered=True,
        batches=[
            ITEMS,
            [put(("docs",), "d1", {"text": "rust"}), put(("docs",), "d2", {"text": "python"})],
        ],
    ),
    Case(
        "query after delete",
        search(("docs",), query="python guide", limit=1),
        [D2],
        index="text",
        ordered=True,
        batches=[ITEMS, [put(("docs",), "d1", None)]],
    ),
    Case(
        "best of several fields",
        search(("docs",), query="green tea", limit=2),
        [D4, D5],
        index="two fields",
        ordered=True,
        batches=[MORE],
    ),
    Case(
        "best of several fields, reversed",
        search(("docs",), query="guide tea", limit=2),
        [D5, D4],
        index="two fields",
        ordered=True,
        batches=[MORE],
    ),
    Case(
        "index paths given with the put",
        search(("docs",), query="rust", limit=1),
        [D2],
        index="text",
        ordered=True,
        batches=[
            [
                put(("docs",), "d1", {"text": "python", "tags": ["tea"]}, ["tags[*]"]),
                put(("docs",), "d2", {"text": "python", "tags": ["code", "rust"]}, ["tags[*]"]),
            ]
        ],
    ),
    Case(
        "unembedded items follow the ranked ones",
        search(("docs",), query="python"),
        [D1, D2, "docs/d3"],
        index="text",
        ordered=True,
        batches=[
            [
                put(("docs",), "d3", {"text": "python"}, False),
                put(("docs",), "d1", {"text": "python"}),
                put(("docs",), "d2", {"text": "rust"}),
            ]
        ],
    ),
    Case(
        "items without the field are unembedded",
        search(("docs",), query="python"),
        [D1, D2],
        index="text",
        ordered=True,
        batches=[
            [put(("docs",), "d2", {"other": "python"}), put(("docs",), "d1", {"text": "python"})]
        ],
    ),
]


def _path(item: Item) -> str:
    return "/".join((*item.namespace, item.key))


def _answer(result: Any, case: Case) -> Any:
    if isinstance(case.read, GetOp):
        return None if result is None else (result.namespace, result.key, result.value)
    if isinstance(case.read, SearchOp):
        paths = [_path(item) for item in result]
        return paths if case.ordered else sorted(paths)
    return result


def _run(store: Any, ops: list, mode: str) -> list:
    return store.batch(ops) if mode == "sync" else asyncio.run(store.abatch(ops))


@pytest.mark.parametrize("mode", ["sync", "async"])
@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_case(make_store, case, mode):
    store = make_store(INDEXES[case.index])
    for ops in case.batches:
        _run(store, ops, mode)
    [result] = _run(store, [case.read], mode)
    expected = (
        case.expected
        if case.ordered or not isinstance(case.expected, list)
        else sorted(case.expected)
    )
    assert _answer(result, case) == expected
    if isinstance(case.read, SearchOp):
        for item in result:
            assert isinstance(item, SearchItem)
            assert isinstance(item.created_at, datetime) and item.created_at.tzinfo is not None
            assert item.created_at <= item.updated_at
            if case.index == "none" or not case.read.query:
                assert item.score is None


# --- the same answers through the high-level API ---------------------------------


@pytest.mark.parametrize(
    "embed",
    [keyword_embed, keyword_embed_async, KeywordEmbeddings()],
    ids=["function", "async function", "Embeddings"],
)
def test_every_kind_of_embed_ranks_alike(make_store, embed):
    store = make_store({"dims": DIMS, "embed": embed, "fields": ["text"]})

    async def go():
        for op in ITEMS:
            await store.aput(op.namespace, op.key, op.value)
        return await store.asearch(("users",), query="dark mode")

    found = asyncio.run(go())
    assert [_path(item) for item in found] == [ADA, BOB, NOTE]
    if not asyncio.iscoroutinefunction(embed):
        assert [_path(item) for item in store.search(("users",), query="dark mode")] == [
            ADA,
            BOB,
            NOTE,
        ]


def test_scores_are_those_of_the_in_memory_store(tmp_path):
    ours = QuarnelStore(tmp_path / "s.qdb", index=INDEXES["two fields"], size_bytes=SIZE)
    theirs = InMemoryStore(index=INDEXES["two fields"])
    for store in (ours, theirs):
        store.batch(ITEMS + MORE)
    for query in ["rust", "green tea", "dark mode", "python tutorial code"]:
        # ranked alike, items of equal score in either order
        a = sorted((-round(i.score, 5), _path(i)) for i in ours.search((), query=query, limit=20))
        b = sorted((-round(i.score, 5), _path(i)) for i in theirs.search((), query=query, limit=20))
        assert [p for _, p in a] == [p for _, p in b], query
        assert [s for s, _ in a] == pytest.approx([s for s, _ in b], abs=2e-5), query
    ours.close()


def test_reads_of_a_batch_see_the_store_before_its_writes(make_store):
    store = make_store()
    store.put(("a",), "old", {"v": 0})
    results = store.batch(
        [
            put(("a",), "new", {"v": 1}),
            GetOp(("a",), "new"),
            put(("a",), "old", None),
            search(("a",)),
            GetOp(("a",), "old"),
        ]
    )
    assert results[0] is None and results[1] is None and results[2] is None
    assert [_path(i) for i in results[3]] == ["a/old"]
    assert results[4].value == {"v": 0}
    assert store.get(("a",), "old") is None and store.get(("a",), "new").value == {"v": 1}


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda s: s.put(("a.b",), "k", {}), InvalidNamespaceError),
        (lambda s: s.put(("",), "k", {}), InvalidNamespaceError),
        (lambda s: s.put((), "k", {}), InvalidNamespaceError),
        (lambda s: s.put(("langgraph",), "k", {}), InvalidNamespaceError),
        (lambda s: s.get(("a", "b.c"), "k"), InvalidNamespaceError),
        (lambda s: s.search(("a.b",)), InvalidNamespaceError),
        (lambda s: s.list_namespaces(prefix=("a.b",)), InvalidNamespaceError),
    ],
)
def test_invalid_calls_are_refused_alike(make_store, call, error):
    store = make_store()
    with pytest.raises(error):
        call(store)


# --- what only the persistent store promises --------------------------------------


@pytest.mark.parametrize("index", ["none", "two fields"])
def test_reopened_file_has_every_item(tmp_path, index):
    path = tmp_path / "persist.qdb"
    with QuarnelStore(path, index=INDEXES[index], size_bytes=SIZE) as store:
        store.batch(ITEMS + MORE)
        store.delete(("docs",), "d1")
        store.put(("users", "ada"), "prefs", {"text": "dark mode", "level": 3, "active": True})
        before = {
            "items": [store.get(op.namespace, op.key) for op in ITEMS + MORE],
            "search": store.search(("docs",), query="green tea", filter={"extra": "rust code"}),
            "all": store.search((), limit=100),
            "namespaces": store.list_namespaces(),
        }
    with QuarnelStore(path, index=INDEXES[index], size_bytes=SIZE) as store:
        after = {
            "items": [store.get(op.namespace, op.key) for op in ITEMS + MORE],
            "search": store.search(("docs",), query="green tea", filter={"extra": "rust code"}),
            "all": store.search((), limit=100),
            "namespaces": store.list_namespaces(),
        }
    assert after == before
    assert before["items"][0] is None and before["items"][3].value["level"] == 3
    assert [_path(i) for i in after["search"]] == [D4]


def test_update_keeps_created_at(tmp_path):
    with QuarnelStore(tmp_path / "t.qdb", size_bytes=SIZE) as store:
        store.put(("a",), "k", {"v": 1})
        first = store.get(("a",), "k")
        store.put(("a",), "k", {"v": 2})
        second = store.get(("a",), "k")
    assert second.created_at == first.created_at
    assert second.updated_at > first.updated_at


def test_search_without_query_lists_oldest_first(tmp_path):
    with QuarnelStore(tmp_path / "o.qdb", size_bytes=SIZE) as store:
        for key in ["c", "a", "b"]:
            store.put(("z",), key, {})
        store.put(("y",), "d", {})
        store.put(("z",), "a", {"updated": True})  # an update keeps its place
        assert [i.key for i in store.search(())] == ["c", "a", "b", "d"]
        assert [i.key for i in store.search((), limit=2, offset=1)] == ["a", "b"]


def test_namespace_listing_forgets_emptied_namespaces(tmp_path):
    # (LangGraph's InMemoryStore keeps listing a namespace once it is emptied.)
    with QuarnelStore(tmp_path / "n.qdb", size_bytes=SIZE) as store:
        store.put(("a", "b"), "k", {})
        store.put(("c",), "k", {})
        store.delete(("a", "b"), "k")
        assert store.list_namespaces() == [("c",)]


def test_numeric_filter_on_missing_field_does_not_match(tmp_path):
    # (InMemoryStore raises TypeError here, comparing None as a number.)
    with QuarnelStore(tmp_path / "m.qdb", size_bytes=SIZE) as store:
        store.batch(ITEMS)
        found = store.search(("users",), filter={"level": {"$gte": 2}})
    assert sorted(_path(i) for i in found) == [ADA, BOB]


def test_many_items_page_through_without_loss(tmp_path):
    rng = np.random.default_rng(3)
    words = rng.choice(VOCAB, size=(120, 3))
    with QuarnelStore(tmp_path / "p.qdb", index=INDEXES["text"], size_bytes=SIZE) as store:
        store.batch(
            [
                put(("n", str(i % 4)), f"k{i}", {"text": " ".join(w), "i": i})
                for i, w in enumerate(words)
            ]
        )
        pages = [
            store.search(("n",), query="tea python", limit=25, offset=o) for o in range(0, 125, 25)
        ]
        filtered = store.search(("n",), query="tea", filter={"i": {"$lt": 10}}, limit=50)
    keys = [i.key for page in pages for i in page]
    assert sorted(keys) == sorted(f"k{i}" for i in range(120))
    scores = [i.score for page in pages for i in page]
    assert scores == sorted(scores, reverse=True)
    assert sorted(i.value["i"] for i in filtered) == list(range(10))


@pytest.mark.parametrize(
    ("make", "error", "match"),
    [
        (lambda p: QuarnelStore(p, index={"embed": keyword_embed}), ValueError, "dims"),
        (lambda p: QuarnelStore(p, index={"dims": 0, "embed": keyword_embed}), ValueError, "dims"),
        (lambda p: QuarnelStore(p, index={"dims": DIMS}), ValueError, "embed"),
        (
            lambda p: QuarnelStore(
                p, index={"dims": DIMS, "embed": keyword_embed, "fields": "text"}
            ),
            TypeError,
            "fields",
        ),
        (lambda p: QuarnelStore(p, embed=keyword_embed), TypeError, "index="),
    ],
)
def test_bad_configuration_is_a_clear_error(tmp_path, make, error, match):
    with pytest.raises(error, match=match):
        make(tmp_path / "bad.qdb")


@pytest.mark.parametrize(
    ("ops", "error", "match"),
    [
        ([put(("a",), "k", {"when": object()})], TypeError, "JSON"),
        ([put(("a",), "k", ["not", "a", "mapping"])], TypeError, "mapping"),
        ([search(("a",), filter=["x"])], TypeError, "filter"),
        ([search(("a",), filter={"x": {"$regex": "y"}})], ValueError, "operator"),
        (["not an op"], ValueError, "operation"),
        ([GetOp(("a.b",), "k")], InvalidNamespaceError, "label"),
        ([search(("a", ""))], InvalidNamespaceError, "label"),
        ([listing(prefix=("a\x00",))], InvalidNamespaceError, "label"),
    ],
)
def test_bad_operations_change_nothing(tmp_path, ops, error, match):
    with QuarnelStore(tmp_path / "b.qdb", size_bytes=SIZE) as store:
        store.put(("a",), "k", {"v": 1})
        with pytest.raises(error, match=match):
            store.batch([put(("a",), "k", None), *ops])
        assert store.get(("a",), "k").value == {"v": 1}


def test_embeddings_of_the_wrong_dimension_are_refused(tmp_path):
    with QuarnelStore(
        tmp_path / "w.qdb", index={"dims": DIMS + 1, "embed": keyword_embed}, size_bytes=SIZE
    ) as store:
        with pytest.raises(ValueError, match="dimensions"):
            store.put(("a",), "k", {"text": "tea"})
        assert store.get(("a",), "k") is None


def test_overwrite_and_delete_drop_the_old_vectors(tmp_path):
    # (InMemoryStore keeps the vector of a field an overwrite no longer has.)
    with QuarnelStore(tmp_path / "v.qdb", index=INDEXES["two fields"], size_bytes=SIZE) as store:
        store.batch(MORE)
        store.put(("docs",), "d5", {"text": "python"})
        assert [_path(i) for i in store.search(("docs",), query="guide tea")] == [D4, D5]
        assert store.search(("docs",), query="python")[0].score == pytest.approx(1.0, abs=1e-5)
        store.delete(("docs",), "d4")
        store.delete(("docs",), "d5")
        assert store.search((), query="green tea") == []
        assert len(store._memory) == 0  # no record of theirs is left in the file


def test_namespace_and_key_of_any_length(tmp_path):
    namespace, key = tuple(f"level{i}" * 20 for i in range(12)), "k" * 2000
    with QuarnelStore(tmp_path / "l.qdb", size_bytes=SIZE) as store:
        store.put(namespace, key, {"v": 1})
        store.put(namespace[:3], key, {"v": 2})
        assert store.get(namespace, key).value == {"v": 1}
        assert [(i.namespace, i.key) for i in store.search(namespace[:2])] == [
            (namespace, key),
            (namespace[:3], key),
        ]
        assert store.list_namespaces(prefix=namespace[:1]) == sorted([namespace, namespace[:3]])


@pytest.mark.parametrize(("first", "then"), [("none", "text"), ("text", "none")])
def test_file_reopened_with_another_index_is_refused(tmp_path, first, then):
    path = tmp_path / "i.qdb"
    with QuarnelStore(path, index=INDEXES[first], size_bytes=SIZE) as store:
        store.put(("a",), "k", {"text": "tea"})
    with pytest.raises(ValueError, match="dimension"):
        QuarnelStore(path, index=INDEXES[then], size_bytes=SIZE)
    with QuarnelStore(path, index=INDEXES[first], size_bytes=SIZE) as store:
        assert store.get(("a",), "k").value == {"text": "tea"}


def test_vector_record_no_item_names_is_passed_over(tmp_path):
    # What a put cut short by a crash can leave: a vector record naming an
    # item that does not list it. It must not lend the item its score.
    from quarnel.langgraph import EMBEDDED, KIND, OWNER, _item_key, _levels

    with QuarnelStore(tmp_path / "c.qdb", index=INDEXES["text"], size_bytes=SIZE) as store:
        store.put(("docs",), "a", {"text": "rust"})
        store.put(("docs",), "b", {"text": "coffee"})
        owner = _item_key(("docs",), "b")
        store._memory.remember(
            "left over",
            key="vec:leftover",
            vector=keyword_embed(["python"])[0],
            metadata={KIND: "vector", OWNER: owner, EMBEDDED: "1", **_levels(("docs",))},
        )
        found = store.search(("docs",), query="python")
    scores = {item.key: item.score for item in found}
    assert set(scores) == {"a", "b"}  # neither word is "python": equal, low scores
    assert scores["b"] == pytest.approx(scores["a"], abs=1e-5) and scores["b"] < 0.1


def test_threads_putting_the_same_keys_leave_one_item_each(tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    with QuarnelStore(tmp_path / "t.qdb", index=INDEXES["two fields"], size_bytes=SIZE) as store:

        def writer(n: int) -> None:
            for round_ in range(5):
                store.batch(
                    [
                        put(("t",), f"k{i}", {"text": "tea", "extra": f"w{n} r{round_}"})
                        for i in range(6)
                    ]
                )

        with ThreadPoolExecutor(4) as pool:
            list(pool.map(writer, range(4)))
        found = store.search(("t",), query="tea", limit=50)
        assert sorted(i.key for i in found) == [f"k{i}" for i in range(6)]
        assert all(i.value["extra"].endswith("r4") for i in found)
        assert len(store._memory) == 12  # each item and its one further vector, nothing stale


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda s: s.search(("a",), limit="3"), TypeError, "limit must be an int"),
        (lambda s: s.search(("a",), limit=2.5), TypeError, "limit must be an int"),
        (lambda s: s.search(("a",), offset=None), TypeError, "offset must be an int"),
        (lambda s: s.search(("a",), query="tea", limit=1.0), TypeError, "limit must be an int"),
        (lambda s: s.list_namespaces(limit="all"), TypeError, "limit must be an int"),
        (lambda s: s.search(("a",), query="x" * (16 << 20 | 1)), ValueError, "16 MiB"),
        (lambda s: s.put(("a",), "big", {"text": "x" * (16 << 20)}), ValueError, "16 MiB"),
    ],
)
def test_bad_limits_and_huge_texts_are_clear_errors(tmp_path, call, error, match):
    calls = []

    def embed(texts):
        calls.append(len(texts))
        return keyword_embed(texts)

    index = {"dims": DIMS, "embed": embed, "fields": ["text"]}
    with QuarnelStore(tmp_path / "b.qdb", index=index, size_bytes=SIZE) as store:
        store.put(("a",), "k", {"text": "tea"})
        calls.clear()
        with pytest.raises(error, match=match):
            call(store)
        assert calls == []  # refused before anything is embedded
        assert [i.key for i in store.search(("a",))] == ["k"]


@pytest.mark.parametrize("query", [None, "tea"])
def test_a_huge_limit_gives_every_item(tmp_path, query):
    with QuarnelStore(tmp_path / "h.qdb", index=INDEXES["text"], size_bytes=SIZE) as store:
        for i in range(5):
            store.put(("a",), f"k{i}", {"text": "tea" if i % 2 else "coffee"})
        assert len(store.search(("a",), query=query, limit=10**12)) == 5
        assert len(store.search(("a",), query=query, limit=10**12, offset=3)) == 2


def test_a_closed_store_refuses_every_call(tmp_path):
    store = QuarnelStore(tmp_path / "c.qdb", size_bytes=SIZE)
    store.put(("a",), "k", {"v": 1})
    store.close()
    for call in (lambda: store.get(("a",), "k"), lambda: store.put(("a",), "j", {"v": 2}),
                 lambda: store.search(("a",)), lambda: store.list_namespaces(),
                 lambda: store.__enter__()):
        with pytest.raises(RuntimeError, match="Memory is closed"):
            call()


def test_reopening_the_store_keeps_the_file_size(tmp_path):
    path = tmp_path / "s.qdb"
    with QuarnelStore(path, size_bytes=SIZE) as store:
        store.put(("a",), "k", {"v": 1})
    with QuarnelStore(path) as store:
        assert store.get(("a",), "k").value == {"v": 1}
    assert path.stat().st_size == SIZE


# --- TTL ------------------------------------------------------------------------


class Tick:
    """A clock the test moves by hand (epoch seconds)."""

    def __init__(self) -> None:
        self.t = 1_750_000_000.0

    def __call__(self) -> float:
        return self.t


@pytest.mark.parametrize("index", [None, "two fields"])
def test_an_item_with_a_ttl_expires_and_a_read_refreshes_it(tmp_path, index):
    tick = Tick()
    config = INDEXES[index] if index else None
    with QuarnelStore(tmp_path / "ttl.qdb", index=config, size_bytes=SIZE, clock=tick,
                      ttl={"refresh_on_read": True}) as store:
        assert store.supports_ttl
        store.put(("u",), "short", {"text": "apple", "extra": "banana"}, ttl=1)
        store.put(("u",), "kept", {"text": "apple"})
        tick.t += 50
        assert store.get(("u",), "short") is not None      # refreshed: 60 s from now
        tick.t += 50
        assert store.get(("u",), "short", refresh_ttl=False) is not None
        tick.t += 10
        assert store.get(("u",), "short") is None
        assert [i.key for i in store.search(("u",))] == ["kept"]
        if index:
            assert [i.key for i in store.search(("u",), query="banana")] == ["kept"]
        assert store.list_namespaces() == [("u",)]
        store.put(("u",), "short", {"text": "again"})       # the key is free; no ttl now
        tick.t += 10**6
        assert store.get(("u",), "short").value == {"text": "again"}
        store._memory.compact()
        assert store._memory.stats()["live"] == len(store._memory)


def test_a_default_ttl_applies_and_a_put_without_one_clears_it(tmp_path):
    tick = Tick()
    with QuarnelStore(tmp_path / "d.qdb", size_bytes=SIZE, clock=tick,
                      ttl={"default_ttl": 2, "refresh_on_read": False}) as store:
        store.put(("u",), "a", {"v": 1})                    # default: 2 minutes
        store.put(("u",), "b", {"v": 1})
        store.put(("u",), "b", {"v": 2}, ttl=None)          # never expires
        tick.t += 120
        assert store.get(("u",), "a") is None
        assert store.get(("u",), "b").value == {"v": 2}


@pytest.mark.parametrize("ttl, error", [(0, ValueError), (-1, ValueError), ("5", TypeError)])
def test_a_bad_ttl_is_refused_with_nothing_written(tmp_path, ttl, error):
    with QuarnelStore(tmp_path / "b.qdb", size_bytes=SIZE) as store:
        with pytest.raises(error):
            store.put(("u",), "a", {"v": 1}, ttl=ttl)
        assert store.get(("u",), "a") is None and len(store._memory) == 0


# --- filters answered from the metadata index --------------------------------

MIXED = [
    {"n": 1, "text": "tea"}, {"n": 1.0, "text": "coffee", "extra": "tea"}, {"n": True},
    {"n": False}, {"n": 0}, {"n": "1"}, {"n": "2.5"}, {"n": "abc"}, {"n": None}, {"n": [1]},
    {"n": {"a": 1}}, {"n": 2**60}, {"n": 2**53 + 1}, {"n": "nan"}, {"n": "inf"},
    {"n": "x" * 300}, {"text": "tea"}, {"n": 3.5, "tag": "a"}, {"n": -2, "tag": "b"},
    {"n": "b", "tag": "b", "text": "tea"}, {"tag": True}, {"meta": {"lang": "en"}, "n": 2},
]
# Written as the store wrote items before it kept their fields in metadata.
LEGACY = [{"n": 5, "text": "tea"}, {"n": "5"}, {"n": True, "tag": "b"}, {"n": [1]}]
HUGE = 2**60


@pytest.fixture(scope="module")
def mixed_store(tmp_path_factory):
    from quarnel._langgraph.records import value_metadata

    path = tmp_path_factory.mktemp("mixed") / "m.qdb"
    with QuarnelStore(path, index=INDEXES["two fields"], size_bytes=SIZE) as store:
        for i, value in enumerate(MIXED):
            store.put(("m", str(i % 2)), f"k{i}", value)
        store.put(("m", "0"), "changed", {"n": 7, "gone": 1, "text": "tea"})
        store.put(("m", "0"), "changed", {"n": "seven"})  # its old fields must not answer
        for i, value in enumerate(LEGACY):
            store.put(("m", "1"), f"old{i}", value)
            store._memory.update(_legacy_key(("m", "1"), f"old{i}"),
                                 metadata={name: None for name in value_metadata(value)})
        store._memory.remember("left over", key="vec:leftover", vector=keyword_embed(["tea"])[0],
                               metadata={"lg.kind": "vector", "lg.item": "item:none",
                                         "lg.embedded": "1", "lg.ns.0": "m"})
    store = QuarnelStore(path, index=INDEXES["two fields"], size_bytes=SIZE)
    yield store
    store.close()


def _legacy_key(namespace, key):
    from quarnel.langgraph import _item_key

    return _item_key(namespace, key)


@pytest.mark.parametrize("filter", [
    {"n": 1}, {"n": True}, {"n": False}, {"n": 0}, {"n": "1"}, {"n": 2.5}, {"n": "abc"},
    {"n": None}, {"n": [1]}, {"n": {"a": 1}}, {"n": HUGE}, {"n": 2**53 + 1}, {"n": "x" * 300},
    {"n": float("nan")}, {"n": {"$eq": 1}}, {"n": {"$eq": [1]}}, {"n": {"$ne": 1}},
    {"n": {"$ne": True}}, {"n": {"$ne": "abc"}}, {"n": {"$ne": None}}, {"n": {"$gt": 1}},
    {"n": {"$gte": True}}, {"n": {"$lt": "2"}}, {"n": {"$lte": HUGE}}, {"n": {"$gt": "abc"}},
    {"n": {"$gt": float("-inf")}}, {"n": {"$lt": float("inf")}}, {"n": {"$gt": None}},
    {"n": {"$gt": -1, "$lt": 3}}, {"tag": "b"},
    {"tag": True, "n": {"$ne": 0}}, {"tag": "b", "n": 5}, {"meta": {"lang": "en"}},
    {"missing": {"$ne": 1}}, {"missing": 1}, {"gone": 1}, {"n": 7}, {"n": {"$ne": 7}},
    {"gone": {"$ne": 1}}, {"n": "seven"}, {},
], ids=repr)
def test_filters_from_the_index_answer_as_the_row_by_row_check(mixed_store, filter,
                                                              monkeypatch):
    import quarnel.langgraph
    from quarnel._langgraph.filters import passes

    searches = [dict(limit=1000), dict(query="tea", limit=1000),
                dict(query="tea", limit=2, offset=1), dict(limit=3, offset=2)]

    def answers(prefix):
        return [[(i.key, i.score) for i in mixed_store.search(prefix, filter=filter, **how)]
                for how in searches]

    every = mixed_store.search(("m",), limit=1000)
    assert len(every) == len(MIXED) + len(LEGACY) + 1
    for prefix in [("m",), ("m", "1")]:
        wanted = [i.key for i in every
                  if i.namespace[: len(prefix)] == prefix and passes(i.value, filter)]
        from_index = answers(prefix)
        assert [key for key, _ in from_index[0]] == wanted
        with monkeypatch.context() as m:  # every item checked row by row
            m.setattr(quarnel.langgraph, "to_where", lambda filter: None)
            assert answers(prefix) == from_index


@pytest.mark.parametrize("filter", [{"n": {"$foo": 1}}, {"n": {"$gt": "x", "$foo": 1}},
                                    {"n": {"deep": {"$regex": "y"}}}])
def test_an_unknown_operator_is_refused_whatever_the_items(tmp_path, filter):
    with QuarnelStore(tmp_path / "u.qdb", size_bytes=SIZE) as store:
        with pytest.raises(ValueError, match="operator"):
            store.search(("a",), filter=filter)
        store.put(("a",), "k", {"n": 1})
        with pytest.raises(ValueError, match="operator"):
            store.search(("a",), filter=filter)
