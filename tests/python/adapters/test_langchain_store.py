"""QuarnelVectorStore: LangChain's standard vector-store suite (sync and async),
then what the suite does not reach: metadata round-trips and filters,
maximal marginal relevance, scores and retrievers, bad input, reopening."""

from __future__ import annotations

import json

import numpy as np
import pytest

pytest.importorskip("langchain_core")
pytest.importorskip("langchain_tests")
pytest.importorskip("pytest_asyncio")  # runs the suite's async tests

from langchain_core.documents import Document  # noqa: E402
from langchain_core.embeddings import DeterministicFakeEmbedding, Embeddings  # noqa: E402
from langchain_core.vectorstores import VectorStore  # noqa: E402
from langchain_tests.integration_tests import VectorStoreIntegrationTests  # noqa: E402

from quarnel.langchain import QuarnelVectorStore  # noqa: E402

SIZE = 1 << 18  # the starting size of each test's memory file (it grows when full)


class TestStandardSuite(VectorStoreIntegrationTests):
    """LangChain's own suite, unchanged: a fresh store in tmp_path per test."""

    @pytest.fixture()
    def vectorstore(self, tmp_path) -> VectorStore:  # type: ignore[override]
        store = QuarnelVectorStore(
            self.get_embeddings(), tmp_path / "standard.qdb", size_bytes=SIZE
        )
        try:
            yield store
        finally:
            store.close()


class TableEmbeddings(Embeddings):
    """Each text's vector from a table: the tests choose the geometry."""

    def __init__(self, table: dict[str, list[float]]) -> None:
        self.table = table
        self.documents_embedded = 0

    def embed_documents(self, texts: list[str]) -> list[list[float]]:
        self.documents_embedded += len(texts)
        return [list(self.table[text]) for text in texts]

    def embed_query(self, text: str) -> list[float]:
        return list(self.table[text])


@pytest.fixture
def store(tmp_path):
    embedding = DeterministicFakeEmbedding(size=8)
    with QuarnelVectorStore(embedding, tmp_path / "store.qdb", size_bytes=SIZE) as s:
        yield s


# --- metadata ---------------------------------------------------------------

METADATA = [
    {},
    {"id": 1, "ratio": 0.25, "whole": 2.0, "flag": True, "none": None},
    {"name": "Ada Lovelace", "note": "naïve café ☕", "empty": ""},
    {"tags": ["a", "b"], "nested": {"x": [1, {"y": "z"}]}, "list_of_lists": [[1], []]},
    {"with.dot": "v", "lc.metadata": "a key named like the store's own", "": "empty name"},
]


@pytest.mark.parametrize("metadata", METADATA, ids=range(len(METADATA)))
def test_metadata_comes_back_with_its_types(store, metadata):
    [key] = store.add_texts(["text"], [metadata])
    [doc] = store.get_by_ids([key])
    assert doc == Document(id=key, page_content="text", metadata=metadata)
    assert json.dumps(doc.metadata, sort_keys=True) == json.dumps(metadata, sort_keys=True)
    [found] = store.similarity_search("text", k=1)
    assert json.dumps(found.metadata, sort_keys=True) == json.dumps(metadata, sort_keys=True)


FILTER_DOCS = {
    "a": {"kind": "fact", "year": 2024, "flag": True, "tags": ["x", "y"], "nested": {"n": 1}},
    "b": {"kind": "fact", "year": 2023, "flag": False, "tags": ["y"], "nested": {"n": 2.5}},
    "c": {"kind": "event", "year": 2024.0, "flag": 1, "tags": [], "none": None},
    "d": {"kind": "event", "year": "2024"},
}


@pytest.mark.parametrize(
    ("filter", "expected"),
    [
        ({"kind": "fact"}, {"a", "b"}),
        ({"kind": "fact", "year": 2024}, {"a"}),
        ({"year": 2024}, {"a", "c"}),  # 2024.0 is the number 2024
        ({"year": 2024.0}, {"a", "c"}),
        ({"year": "2024"}, {"d"}),  # a string is not a number
        ({"flag": True}, {"a"}),  # True is not 1
        ({"flag": 1}, {"c"}),
        ({"tags": ["x", "y"]}, {"a"}),
        ({"tags": []}, {"c"}),
        ({"nested": {"n": 2.5}}, {"b"}),
        ({"none": None}, {"c"}),  # stored as null, not absent
        ({"missing": "x"}, set()),
        ({}, {"a", "b", "c", "d"}),
    ],
)
def test_dict_filter_is_equality_on_metadata_values(store, filter, expected):
    store.add_texts(list(FILTER_DOCS), list(FILTER_DOCS.values()), ids=list(FILTER_DOCS))
    found = store.similarity_search("query", k=10, filter=filter)
    assert {doc.id for doc in found} == expected
    scored = store.similarity_search_with_score_by_vector(
        DeterministicFakeEmbedding(size=8).embed_query("q"), k=10, filter=filter
    )
    assert {doc.id for doc, _ in scored} == expected


@pytest.mark.parametrize(
    ("filter", "expected"),
    [
        ({"year": {"$gte": 2024}}, {"a", "c"}),  # "2024" is no number
        ({"year": {"$lt": 2024}}, {"b"}),
        ({"year": {"$ne": 2024}}, {"b", "d"}),
        ({"year": {"$in": [2023, "2024"]}}, {"b", "d"}),
        ({"kind": {"$nin": ["fact"]}}, {"c", "d"}),
        ({"tags": {"$in": [[], ["y"]]}}, {"b", "c"}),  # lists compared whole
        ({"nested.n": 1}, set()),
        ({"$or": [{"kind": "event", "flag": 1}, {"year": 2023}]}, {"b", "c"}),
        ({"$and": [{"kind": "fact"}, {"flag": {"$ne": True}}]}, {"b"}),
    ],
)
def test_dict_filter_takes_chromas_operators(store, filter, expected):
    store.add_texts(list(FILTER_DOCS), list(FILTER_DOCS.values()), ids=list(FILTER_DOCS))
    assert {doc.id for doc in store.similarity_search("query", k=10, filter=filter)} == expected


def test_documents_written_before_typed_metadata_still_filter_by_equality(store):
    """Older documents kept every value as JSON text under lc.field.<name>."""
    store._memory.remember(
        "old", key="old", vector=DeterministicFakeEmbedding(size=8).embed_query("old"),
        metadata={"lc.metadata": '{"year": 2024, "kind": "fact"}',
                  "lc.field.year": "2024", "lc.field.kind": '"fact"'},
    )
    store.add_texts(["new"], [{"year": 2024, "kind": "fact"}], ids=["new"])
    for filter in ({"year": 2024}, {"kind": {"$in": ["fact"]}}, {"year": 2024.0}):
        assert {d.id for d in store.similarity_search("q", k=5, filter=filter)} == {"old", "new"}
    assert {d.id for d in store.similarity_search("q", k=5, filter={"kind": {"$ne": "fact"}})} \
        == set()
    assert store.get_by_ids(["old"])[0].metadata == {"year": 2024, "kind": "fact"}


def test_filter_keeps_k_nearest_among_the_passing(tmp_path):
    # Twelve documents on a circle; only every third passes. The nearest
    # passing ones rank below failing ones, so filtering must not come after
    # taking k.
    angles = np.linspace(0, np.pi / 2, 12)
    table = {f"d{i}": [float(np.cos(a)), float(np.sin(a))] for i, a in enumerate(angles)}
    table["q"] = [1.0, 0.0]
    with QuarnelVectorStore(TableEmbeddings(table), tmp_path / "f.qdb", size_bytes=SIZE) as store:
        store.add_texts(
            [f"d{i}" for i in range(12)],
            [{"third": i % 3 == 2} for i in range(12)],
            ids=[f"d{i}" for i in range(12)],
        )
        by_dict = store.similarity_search("q", k=2, filter={"third": True})
        by_callable = store.similarity_search("q", k=2, filter=lambda d: d.metadata["third"])
    assert [d.id for d in by_dict] == ["d2", "d5"]
    assert [d.id for d in by_callable] == ["d2", "d5"]


def test_callable_filter_returns_fewer_when_fewer_pass(store):
    store.add_texts([f"t{i}" for i in range(5)], [{"n": i} for i in range(5)])
    found = store.similarity_search("t0", k=4, filter=lambda d: d.metadata["n"] >= 3)
    assert sorted(d.metadata["n"] for d in found) == [3, 4]


# --- adding, replacing, deleting ----------------------------------------------


def test_later_of_two_documents_with_one_id_wins(store):
    ids = store.add_texts(
        ["first", "second", "other"], [{"v": 1}, {"v": 2}, {}], ids=["same", "same", "x"]
    )
    assert ids == ["same", "same", "x"]
    [doc] = store.get_by_ids(["same"])
    assert (doc.page_content, doc.metadata) == ("second", {"v": 2})
    assert len(store.similarity_search("second", k=10)) == 2


def test_replacing_moves_the_vector_and_drops_old_metadata(tmp_path):
    table = {"east": [1.0, 0.0], "north": [0.0, 1.0]}
    with QuarnelVectorStore(TableEmbeddings(table), tmp_path / "r.qdb", size_bytes=SIZE) as store:
        store.add_texts(["east"], [{"a": 1, "b": 2}], ids=["doc"])
        store.add_texts(["north"], [{"a": 1}], ids=["doc"])
        [(doc, score)] = store.similarity_search_with_score("north", k=1)
        assert store.similarity_search("north", k=1, filter={"b": 2}) == []
    assert (doc.page_content, doc.metadata) == ("north", {"a": 1})
    assert score == pytest.approx(1.0, abs=1e-5)


def test_delete_without_ids_empties_the_store(store):
    store.add_texts(["a", "b", "c"])
    assert store.delete() is True
    assert store.similarity_search("a", k=3) == []


def test_get_by_ids_keeps_the_order_asked(store):
    store.add_texts(["a", "b", "c"], ids=["1", "2", "3"])
    assert [d.id for d in store.get_by_ids(["3", "missing", "1", "2"])] == ["3", "1", "2"]


# --- scores, maximal marginal relevance, retrievers ----------------------------


def test_scores_are_cosine_similarities(tmp_path):
    rng = np.random.default_rng(7)
    vectors = rng.normal(size=(20, 5)).astype(np.float32)
    table = {f"v{i}": vectors[i].tolist() for i in range(20)}
    query = rng.normal(size=5).astype(np.float32)
    table["q"] = query.tolist()
    with QuarnelVectorStore(TableEmbeddings(table), tmp_path / "s.qdb", size_bytes=SIZE) as store:
        store.add_texts([f"v{i}" for i in range(20)], ids=[f"v{i}" for i in range(20)])
        found = store.similarity_search_with_score("q", k=5)
        relevance = store.similarity_search_with_relevance_scores("q", k=5)
    cosine = vectors @ query / (np.linalg.norm(vectors, axis=1) * np.linalg.norm(query))
    best = np.argsort(-cosine)[:5]
    assert [doc.id for doc, _ in found] == [f"v{i}" for i in best]
    assert [s for _, s in found] == pytest.approx(cosine[best].tolist(), abs=1e-5)
    assert [s for _, s in relevance] == pytest.approx(cosine[best].tolist(), abs=1e-5)


@pytest.mark.parametrize(
    ("metric", "relevance"),
    [
        ("cosine", lambda cos: max(cos, 0.0)),
        ("ip", lambda cos: max(cos, 0.0)),  # the dot of unit vectors
        # LangChain's map of distances, 0 beyond the distance sqrt(2)
        ("l2", lambda cos: max(1 - np.sqrt(2 - 2 * cos) / np.sqrt(2), 0.0)),
    ],
)
def test_relevance_scores_lie_in_0_1_for_each_metric(tmp_path, metric, relevance):
    """Regression: opposite vectors got relevance -1 (cosine, ip) or -0.41
    (l2), and LangChain warned that relevance scores must be within [0, 1]."""
    import warnings

    rng = np.random.default_rng(11)
    vectors = rng.normal(size=(12, 4))
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    vectors[11] = -vectors[0]  # the farthest there is
    table = {f"v{i}": vectors[i].tolist() for i in range(12)}
    table["q"] = vectors[0].tolist()
    with QuarnelVectorStore(
        TableEmbeddings(table), tmp_path / "l.qdb", metric=metric, size_bytes=SIZE
    ) as store:
        store.add_texts([f"v{i}" for i in range(12)], ids=[f"v{i}" for i in range(12)])
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            found = store.similarity_search_with_relevance_scores("q", k=12)
    cosine = vectors @ vectors[0]
    best = np.argsort(-cosine)
    assert [doc.id for doc, _ in found][:4] == [f"v{i}" for i in best[:4]]
    assert found[-1][0].id == "v11"
    assert [r for _, r in found] == pytest.approx([relevance(cosine[i]) for i in best], abs=1e-3)
    assert all(0.0 <= r <= 1.0 for _, r in found)


MMR_TABLE = {
    "query": [1.0, 0.0, 0.0],
    "exact": [1.0, 0.0, 0.0],
    "near copy": [0.99, 0.14, 0.0],
    "different": [0.7, 0.0, 0.71],
}


@pytest.fixture
def mmr_store(tmp_path):
    with QuarnelVectorStore(TableEmbeddings(MMR_TABLE), tmp_path / "m.qdb", size_bytes=SIZE) as s:
        s.add_texts(["exact", "near copy", "different"], ids=["exact", "near copy", "different"])
        yield s


@pytest.mark.parametrize(
    ("lambda_mult", "expected"),
    [(1.0, ["exact", "near copy"]), (0.25, ["exact", "different"])],
)
def test_max_marginal_relevance_trades_nearness_for_diversity(mmr_store, lambda_mult, expected):
    found = mmr_store.max_marginal_relevance_search(
        "query", k=2, fetch_k=3, lambda_mult=lambda_mult
    )
    assert [d.id for d in found] == expected
    by_vector = mmr_store.max_marginal_relevance_search_by_vector(
        MMR_TABLE["query"], k=2, fetch_k=3, lambda_mult=lambda_mult
    )
    assert [d.id for d in by_vector] == expected


def test_max_marginal_relevance_honours_the_filter(mmr_store):
    mmr_store.add_texts(["different"], [{"keep": True}], ids=["different"])
    found = mmr_store.max_marginal_relevance_search("query", k=2, filter={"keep": True})
    assert [d.id for d in found] == ["different"]


@pytest.mark.parametrize(
    ("search_type", "search_kwargs", "expected"),
    [
        ("similarity", {"k": 2}, ["exact", "near copy"]),
        ("mmr", {"k": 2, "fetch_k": 3, "lambda_mult": 0.25}, ["exact", "different"]),
        ("similarity_score_threshold", {"score_threshold": 0.9}, ["exact", "near copy"]),
    ],
)
def test_retriever(mmr_store, search_type, search_kwargs, expected):
    retriever = mmr_store.as_retriever(search_type=search_type, search_kwargs=search_kwargs)
    assert [d.id for d in retriever.invoke("query")] == expected


async def test_async_searches_take_the_same_arguments(mmr_store):
    mmr_store.add_texts(["near copy"], [{"keep": True}], ids=["near copy"])
    found = await mmr_store.asimilarity_search_with_score("query", k=3, filter={"keep": True})
    assert [d.id for d, _ in found] == ["near copy"]
    found = await mmr_store.amax_marginal_relevance_search(
        "query", k=2, fetch_k=3, lambda_mult=0.25
    )
    assert [d.id for d in found] == ["exact", "different"]
    retriever = mmr_store.as_retriever(search_kwargs={"k": 1})
    assert [d.id for d in await retriever.ainvoke("query")] == ["exact"]


# --- persistence --------------------------------------------------------------


def test_reopened_file_has_every_document(tmp_path):
    path = tmp_path / "persist.qdb"
    embedding = DeterministicFakeEmbedding(size=8)
    docs = [
        Document(page_content=f"note {i}", metadata={"i": i, "even": i % 2 == 0}) for i in range(10)
    ]
    with QuarnelVectorStore(embedding, path, size_bytes=SIZE) as store:
        ids = store.add_documents(docs)
        store.delete([ids[0]])
        before = store.similarity_search("note 3", k=4, filter={"even": False})

    with QuarnelVectorStore(embedding, path, size_bytes=SIZE) as store:
        assert store.get_by_ids(ids) == [
            Document(id=i, page_content=d.page_content, metadata=d.metadata)
            for i, d in zip(ids[1:], docs[1:])
        ]
        assert store.similarity_search("note 3", k=4, filter={"even": False}) == before
        store.add_documents([Document(page_content="note 3 again", metadata={})], ids=[ids[3]])
        assert store.get_by_ids([ids[3]])[0].page_content == "note 3 again"


def test_from_texts_and_from_documents_open_the_path(tmp_path):
    embedding = DeterministicFakeEmbedding(size=8)
    store = QuarnelVectorStore.from_texts(
        ["a", "b"],
        embedding,
        [{"n": 1}, {"n": 2}],
        ids=["1", "2"],
        path=tmp_path / "t.qdb",
        size_bytes=SIZE,
    )
    store.close()
    other = QuarnelVectorStore.from_documents(
        [Document(page_content="c", id="3")], embedding, path=tmp_path / "t.qdb", size_bytes=SIZE
    )
    assert [d.page_content for d in other.get_by_ids(["1", "2", "3"])] == ["a", "b", "c"]
    other.close()


# --- bad input ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda s: s.similarity_search_by_vector([1.0] * 8, k=-1), ValueError, "k must be"),
        (lambda s: s.similarity_search("a", k="4"), TypeError, "k must be an int"),
        (lambda s: s.similarity_search("a", k=2.5), TypeError, "k must be an int"),
        (lambda s: s.similarity_search("a", filter={"$not": [{"n": 1}]}), ValueError, "'\\$not'"),
        (lambda s: s.similarity_search("a", filter={"$or": {"n": 1}}), TypeError, "list"),
        (
            lambda s: s.similarity_search("a", filter={"n": {"x": {"$in": [1]}}}),
            ValueError,
            "'\\$in'",
        ),
        (lambda s: s.similarity_search("x" * (16 << 20 | 1)), ValueError, "16 MiB"),
        (lambda s: s.add_texts(["x" * (16 << 20 | 1)]), ValueError, "16 MiB"),
        (lambda s: s.max_marginal_relevance_search("a", fetch_k=0), ValueError, "fetch_k"),
        (
            lambda s: s.max_marginal_relevance_search("a", lambda_mult=2.0),
            ValueError,
            "lambda_mult",
        ),
        (lambda s: s.similarity_search("a", filter={"n": {"$foo": 1}}), ValueError, "'\\$foo'"),
        (lambda s: s.similarity_search("a", filter={"n": {"$gt": "1"}}), TypeError, "numbers"),
        (lambda s: s.similarity_search("a", filter=["n"]), TypeError, "filter must be"),
        (lambda s: s.similarity_search_by_vector([]), ValueError, "query embedding"),
        (lambda s: s.similarity_search_by_vector([float("nan")] * 8), ValueError, "NaN"),
        (lambda s: s.add_texts(["a"], [{"when": object()}]), TypeError, "JSON"),
        (lambda s: s.add_texts(["a"], [{1: "x"}]), TypeError, "metadata keys"),
        (lambda s: s.add_texts(["a", "b"], [{}]), ValueError, "metadatas"),
        (lambda s: s.add_texts(["a"], ids=["1", "2"]), ValueError, "ids"),
        (lambda s: s.add_texts(["a"], ids=[7]), TypeError, "ids must be strings"),
    ],
)
def test_bad_input_is_a_clear_error(store, call, error, match):
    store.add_texts(["seed"], [{"n": 1}])
    with pytest.raises(error, match=match):
        call(store)
    assert [d.page_content for d in store.similarity_search("seed", k=5)] == ["seed"]


@pytest.mark.parametrize(
    ("make", "match"),
    [
        (lambda p: QuarnelVectorStore(lambda texts: texts, p), "Embeddings"),
        (lambda p: QuarnelVectorStore(DeterministicFakeEmbedding(size=4), p, embed=len), "embed="),
        (
            lambda p: QuarnelVectorStore.from_texts(["a"], DeterministicFakeEmbedding(size=4)),
            "path=",
        ),
    ],
)
def test_bad_construction_is_a_clear_error(tmp_path, make, match):
    with pytest.raises(TypeError, match=match):
        make(tmp_path / "x.qdb")


def test_embedding_of_another_dimension_is_refused(tmp_path):
    path = tmp_path / "dim.qdb"
    with QuarnelVectorStore(DeterministicFakeEmbedding(size=8), path, size_bytes=SIZE) as store:
        store.add_texts(["a"])
    with QuarnelVectorStore(DeterministicFakeEmbedding(size=4), path, size_bytes=SIZE) as store:
        with pytest.raises(ValueError):
            store.add_texts(["b"])
        assert store.get_by_ids(["missing"]) == []


def test_threads_adding_the_same_ids_leave_one_document_each(store):
    from concurrent.futures import ThreadPoolExecutor

    ids = [f"id{i}" for i in range(6)]

    def writer(n: int) -> None:
        for round_ in range(5):
            store.add_texts([f"writer {n} round {round_} doc {i}" for i in range(6)], ids=ids)

    with ThreadPoolExecutor(4) as pool:
        list(pool.map(writer, range(4)))
    docs = store.get_by_ids(ids)
    assert [d.id for d in docs] == ids
    assert all(d.page_content.endswith("round 4 doc " + d.id[2:]) for d in docs)
    assert sorted(d.id for d in store.similarity_search("doc", k=50)) == sorted(ids)


def test_k_0_gives_no_documents_as_memory_recall_does(store):
    """k=0 was a ValueError here and [] in Memory.recall."""
    store.add_texts(["a", "b"])
    assert store.similarity_search("a", k=0) == []
    assert store.similarity_search_with_score("a", k=0) == []
    assert store.max_marginal_relevance_search("a", k=0) == []
    assert store._memory.recall(store.embedding.embed_query("a"), k=0) == []


def test_a_huge_k_gives_every_document(store):
    store.add_texts([f"t{i}" for i in range(5)], [{"n": i % 2} for i in range(5)])
    assert len(store.similarity_search("t0", k=10**12)) == 5
    assert len(store.similarity_search("t0", k=10**12, filter={"n": 1})) == 2
    assert len(store.similarity_search("t0", k=10**12, filter=lambda d: d.metadata["n"])) == 2


def test_a_closed_store_refuses_every_call(tmp_path):
    store = QuarnelVectorStore(DeterministicFakeEmbedding(size=8), tmp_path / "c.qdb")
    store.add_texts(["a"], ids=["a"])
    store.close()
    for call in (lambda: store.similarity_search("a"), lambda: store.get_by_ids(["a"]),
                 lambda: store.add_texts(["b"]), lambda: store.delete(["a"]),
                 lambda: store.__enter__()):
        with pytest.raises(RuntimeError, match="Memory is closed"):
            call()


def test_reopening_the_store_keeps_the_file_size(tmp_path):
    path = tmp_path / "s.qdb"
    with QuarnelVectorStore(DeterministicFakeEmbedding(size=8), path, size_bytes=SIZE) as store:
        store.add_texts(["a"])
    with QuarnelVectorStore(DeterministicFakeEmbedding(size=8), path) as store:
        assert len(store.similarity_search("a", k=1)) == 1
    assert path.stat().st_size == SIZE
