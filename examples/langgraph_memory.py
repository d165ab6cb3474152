"""Long-term memory for a LangGraph graph, kept in one memory file.

A three-node graph (recall -> reply -> remember) answers each message
without any language model: ``recall`` searches the store for what the user
told before, nearest the message first; ``reply`` quotes the best of it;
``remember`` stores the message. The graph gets the store through
``compile(store=...)``, its nodes through their ``runtime``. The first run
is told a few things; every later run asks about them, and its replies quote
what the first run stored. Offline: the offline text embedder, no language
model.

    python examples/langgraph_memory.py [memory file]   # default: langgraph_memory.qdb
    python examples/langgraph_memory.py                 # again: the first run's memories come back

Needs ``pip install 'quarnel_core[text,langchain,langgraph]'``.
"""

from __future__ import annotations

import sys
from typing import TypedDict

from langgraph.graph import END, START, StateGraph
from langgraph.runtime import Runtime

from quarnel.langchain import OfflineEmbeddings
from quarnel.langgraph import QuarnelStore

USER = ("users", "ada", "memories")
TOLD = [  # the first run's messages
    "I am working on the search index this week",
    "The benchmark machine has two cores",
    "I prefer green tea to coffee in the afternoon",
]
ASKED = [  # the messages of every later run
    "What am I working on this week?",
    "How many cores does the benchmark machine have?",
    "What should I drink this afternoon?",
]


class State(TypedDict, total=False):
    run: int
    turn: int
    message: str
    recalled: list[str]
    reply: str


def recall(state: State, runtime: Runtime) -> State:
    found = runtime.store.search(USER, query=state["message"], filter={"told": True}, limit=2)
    return {"recalled": [f"{item.value['text']} (run {item.value['run']})" for item in found]}


def reply(state: State) -> State:
    if not state["recalled"]:
        return {"reply": "I have no memories yet."}
    return {"reply": f"I remember: {state['recalled'][0]}"}


def remember(state: State, runtime: Runtime) -> State:
    key = f"run{state['run']}-turn{state['turn']}"
    told = state["run"] == 1
    runtime.store.put(USER, key, {"text": state["message"], "run": state["run"], "told": told})
    return {}


def build() -> StateGraph:
    graph = StateGraph(State)
    graph.add_node("recall", recall)
    graph.add_node("reply", reply)
    graph.add_node("remember", remember)
    graph.add_edge(START, "recall")
    graph.add_edge("recall", "reply")
    graph.add_edge("reply", "remember")
    graph.add_edge("remember", END)
    return graph


def main(path: str) -> None:
    index = {"dims": 256, "embed": OfflineEmbeddings(), "fields": ["text"]}
    # A small file to start with: it grows by itself when it fills up.
    with QuarnelStore(path, index=index, size_bytes=1 << 20) as store:
        runs = {item.value["run"] for item in store.search(USER, limit=1000)}
        run = max(runs, default=0) + 1
        print(
            f"run {run} on {path}: {len(store.search(USER, limit=1000))} memories from earlier runs"
        )
        app = build().compile(store=store)
        for turn, message in enumerate(TOLD if run == 1 else ASKED):
            state = app.invoke({"run": run, "turn": turn, "message": message})
            print(f"\n> {message}\n  {state['reply']}")
        print("\nnamespaces:", store.list_namespaces())


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "langgraph_memory.qdb")
