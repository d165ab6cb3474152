"""What both adapters do with a file that is not theirs: refuse it through
the memory layer and leave it as it was."""

import pytest

pytest.importorskip("langchain_core")
pytest.importorskip("langgraph")

from langchain_core.embeddings import DeterministicFakeEmbedding  # noqa: E402

from quarnel.langchain import QuarnelVectorStore  # noqa: E402
from quarnel.langgraph import QuarnelStore  # noqa: E402

OPENERS = {
    "langchain": lambda path: QuarnelVectorStore(DeterministicFakeEmbedding(size=8), path),
    "langgraph": lambda path: QuarnelStore(path),
}


@pytest.mark.parametrize("adapter", OPENERS)
def test_the_store_refuses_a_file_that_is_not_a_database_and_leaves_it(tmp_path, adapter):
    path = tmp_path / "notes.txt"
    path.write_text("notes\n" * 100)
    with pytest.raises(RuntimeError, match="^Not a database: "):
        OPENERS[adapter](path)
    assert path.read_text() == "notes\n" * 100


def _langchain_round(first, second):
    from langchain_core.documents import Document
    first.add_documents([Document("tea with Ada", metadata={"kind": "note"})], ids=["ada"])
    assert [d.page_content for d in second.get_by_ids(["ada"])] == ["tea with Ada"]
    second.delete(["ada"])
    assert first.get_by_ids(["ada"]) == []


def _langgraph_round(first, second):
    first.put(("users", "ada"), "prefs", {"drink": "tea"})
    assert second.get(("users", "ada"), "prefs").value == {"drink": "tea"}
    second.put(("users", "ada"), "prefs", {"drink": "coffee"})
    assert first.get(("users", "ada"), "prefs").value == {"drink": "coffee"}


ROUNDS = {"langchain": _langchain_round, "langgraph": _langgraph_round}


@pytest.mark.parametrize("adapter", OPENERS)
def test_two_stores_on_one_file_see_each_others_writes(tmp_path, adapter):
    path = tmp_path / "shared.qdb"
    first, second = OPENERS[adapter](path), OPENERS[adapter](path)
    try:
        ROUNDS[adapter](first, second)
    finally:
        second.close()
        first.close()
