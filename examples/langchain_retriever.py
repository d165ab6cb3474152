"""An agent's notes as a LangChain retriever, kept in one memory file.

The first run is told a few facts and stores each as a note; every later run
asks questions, stored as notes too. For each message, a retriever recalls
the two nearest notes that are not questions: in the first run the facts told
so far, in later runs what the first run was told. All offline: the offline
text embedder (``quarnel.langchain.OfflineEmbeddings``) and no language model.

    python examples/langchain_retriever.py [memory file]  # default: langchain_notes.qdb
    python examples/langchain_retriever.py                # again: answers from the first run

Needs ``pip install 'quarnel_core[text,langchain]'``.
"""

from __future__ import annotations

import sys

from langchain_core.documents import Document
from langchain_core.runnables import RunnableLambda

from quarnel.langchain import OfflineEmbeddings, QuarnelVectorStore

TOLD = [  # the first run's messages
    ("fact", "Ada maintains the search index and reviews every change to it"),
    ("preference", "Ada prefers short commit messages written in the present tense"),
    ("fact", "The nightly benchmark runs on the machine with two cores"),
    ("preference", "Bob drinks green tea in the afternoon"),
]
ASKED = [  # the messages of every later run
    ("question", "Who should review my change to the search index?"),
    ("question", "How do I word the commit message?"),
    ("question", "Where does the benchmark run?"),
    ("question", "What does Bob like to drink?"),
]


def runs_so_far(store: QuarnelVectorStore) -> int:
    """How many runs stored notes before this one (their run numbers are 1, 2, ...)."""
    run = 0
    while store.get_by_ids([f"run{run + 1}-note0"]):
        run += 1
    return run


def main(path: str) -> None:
    # A small file to start with: it grows by itself when it fills up.
    with QuarnelVectorStore(OfflineEmbeddings(), path, size_bytes=1 << 20) as store:
        run = runs_so_far(store) + 1
        print(f"run {run} on {path}")
        # A filter is a dict of metadata equalities or, as here, a callable.
        retriever = store.as_retriever(
            search_kwargs={"k": 2, "filter": lambda doc: doc.metadata["kind"] != "question"}
        )
        # A retriever is a Runnable: chain it with the formatting of its answer.
        recall = retriever | RunnableLambda(
            lambda docs: [f"{d.page_content} (run {d.metadata['run']})" for d in docs]
        )
        for turn, (kind, text) in enumerate(TOLD if run == 1 else ASKED):
            print(f"\n> {text}")
            for line in recall.invoke(text):
                print(f"  recalled: {line}")
            store.add_documents(
                [Document(page_content=text, metadata={"run": run, "turn": turn, "kind": kind})],
                ids=[f"run{run}-note{turn}"],
            )
        facts = store.similarity_search("search index", k=10, filter={"kind": "fact"})
        print(f"\n{len(facts)} facts on record, the nearest to 'search index' first:")
        for doc in facts:
            print(f"  {doc.page_content} (run {doc.metadata['run']})")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "langchain_notes.qdb")
