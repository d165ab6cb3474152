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
