"""An MCP client of quarnel-mcp: the memory served over stdio, called with the MCP SDK.

The example starts ``python -m quarnel.mcp FILE`` as a subprocess (as a
desktop or coding assistant would start ``quarnel-mcp FILE``), lists its
tools and calls a few. The first run stores notes and a small knowledge
graph; every run then recalls by meaning, searches the graph and follows
the links of one entity. All offline: the offline text embedder and no
language model.

    python examples/mcp_client.py [memory file]   # default: mcp_notes.qdb
    python examples/mcp_client.py                 # again: the first run's memories answer

Needs ``pip install 'quarnel_core[mcp]'``.
"""

from __future__ import annotations

import sys

import anyio
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

NOTES = [
    ("Ada maintains the search index and reviews every change to it", {"kind": "fact"}),
    ("The nightly benchmark runs on the machine with two cores", {"kind": "fact"}),
    ("Ship the new index format on Friday", {"kind": "task"}),
]
ENTITIES = [
    {"name": "Ada", "entityType": "person",
     "observations": ["Speaks fluent Spanish", "Prefers morning meetings"]},
    {"name": "Search_Index", "entityType": "project",
     "observations": ["Rebuilt every night from the document store"]},
]
RELATIONS = [{"from": "Ada", "to": "Search_Index", "relationType": "maintains"}]
QUESTIONS = ["Who looks after the index?", "Where does the benchmark run?"]


async def call(session: ClientSession, tool: str, **arguments) -> dict:
    result = await session.call_tool(tool, arguments)
    if result.is_error:
        raise RuntimeError(f"{tool}: {result.content[0].text}")
    return result.structured_content


async def main(path: str) -> None:
    server = StdioServerParameters(command=sys.executable, args=["-m", "quarnel.mcp", path])
    async with stdio_client(server) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            tools = (await session.list_tools()).tools
            print(f"{len(tools)} tools: {', '.join(t.name for t in tools)}")

            first_run = (await call(session, "list_memories", limit=1))["total"] == 0
            if first_run:
                for text, metadata in NOTES:
                    await call(session, "remember", text=text, metadata=metadata)
                await call(session, "create_entities", entities=ENTITIES)
                await call(session, "create_relations", relations=RELATIONS)
                print(f"stored {len(NOTES)} notes and {len(ENTITIES)} entities")
            else:
                print("the memories of an earlier run are there")

            for question in QUESTIONS:
                hits = (await call(session, "recall", query=question, k=1,
                                   where={"kind": "fact"}))["hits"]
                print(f"> {question}\n  recalled: {hits[0]['text']}")
            graph = await call(session, "search_nodes", query="who speaks Spanish?")
            ada = graph["entities"][0]
            print(f"> search_nodes('who speaks Spanish?')\n  {ada['name']} ({ada['entityType']}): "
                  f"{'; '.join(ada['observations'])}")
            for r in graph["relations"]:
                print(f"  {r['from']} {r['relationType']} {r['to']}")
            reached = (await call(session, "focus", key="entity:Ada"))["hits"]
            print("> focus('entity:Ada')\n  " + "\n  ".join(h["text"] for h in reached))


if __name__ == "__main__":
    anyio.run(main, sys.argv[1] if len(sys.argv) > 1 else "mcp_notes.qdb")
