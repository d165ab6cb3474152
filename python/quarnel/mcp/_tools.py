"""The tools: their names, descriptions, argument and result schemas, and what each does.

``Tools(memory, write_lock).call(name, arguments)`` runs one tool call to a
``CallToolResult``: a bad argument, an unknown key or entity, or any other
failure becomes a result with ``is_error`` set and a message saying what was
wrong, and nothing is written (every check comes before the first write).
Results carry the JSON both as structured content and as text.

Threads: ``call`` may run on many threads at once. Writes take the one
``write_lock`` for their whole check-then-write sequence; reads use the
Memory's own locking.
"""

from __future__ import annotations

import json
import logging
import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import mcp_types as types
from pydantic import BaseModel

from quarnel import Hit, Memory

from . import _args as a
from ._graph import GRAPH_PREFIXES, Entity, Graph, Relation, matching

__all__ = ["Tools", "ToolSpec", "TOOL_NAMES"]

log = logging.getLogger("quarnel.mcp")

Handler = Callable[[Any], tuple[dict, str | None]]


@dataclass(frozen=True)
class ToolSpec:
    name: str
    title: str
    description: str
    args: type[BaseModel]
    result: type[BaseModel]
    read_only: bool
    destructive: bool = False

    def tool(self) -> types.Tool:
        return types.Tool(
            name=self.name, title=self.title, description=self.description,
            input_schema=a.schema(self.args), output_schema=a.schema(self.result),
            annotations=types.ToolAnnotations(
                title=self.title, read_only_hint=self.read_only,
                destructive_hint=self.destructive, idempotent_hint=self.read_only,
                open_world_hint=False))


_HIT = "Each hit is {key, text, score, metadata}; score is a similarity, higher is closer."

SPECS = [
    ToolSpec("remember", "Remember", (
        "Store one piece of information (a fact, a decision, a preference, a note) in the "
        "persistent memory, to be found later by meaning with `recall`. Use it whenever "
        "something is worth keeping beyond this conversation; keep one idea per memory. "
        "Optional `metadata` holds string labels (e.g. {\"topic\": \"billing\"}) that `recall` "
        "and `list_memories` can filter on; optional `key` names the memory (it must be new: "
        "use `update` to change one). Returns {key}: the memory's key."),
        a.RememberArgs, a.KeyOut, read_only=False),
    ToolSpec("recall", "Recall", (
        "Find the stored memories closest in meaning to `query` (plain words, a question "
        "or a description: no keywords needed), best first. Use it before answering anything "
        "that earlier sessions may have covered. `k` is how many to return (default 5); "
        "`where` keeps only memories whose metadata has every given pair. Returns {hits}. "
        + _HIT), a.RecallArgs, a.HitsOut, read_only=True),
    ToolSpec("get", "Get a memory", (
        "Read one memory by its key (as returned by `remember`, `recall` or `list_memories`). "
        "Returns {key, text, score, metadata} (score 1.0); an error if no memory has that key."),
        a.KeyArgs, a.HitOut, read_only=True),
    ToolSpec("update", "Update a memory", (
        "Change a memory's text and/or metadata, keeping its key and its links. New text is "
        "re-embedded; metadata is merged: given labels are set, a null value removes a label, "
        "labels not given stay. Use it to correct or refine what is stored instead of "
        "remembering a near-duplicate. Returns the memory as it now is."),
        a.UpdateArgs, a.HitOut, read_only=False),
    ToolSpec("forget", "Forget a memory", (
        "Delete one memory by key, with its links. Use it for information that is wrong or "
        "no longer wanted. Returns {forgotten: key}; an error if no memory has that key."),
        a.KeyArgs, a.ForgetOut, read_only=False, destructive=True),
    ToolSpec("link", "Link two memories", (
        "Record that memory `key` leads to memory `other` (a directed link with a weight, "
        "default 1.0; linking the same pair again sets the weight). Links are what `focus` "
        "follows: use them to tie related memories together (a task to its decisions, a "
        "person to their projects). Returns {key, other, weight}."),
        a.LinkArgs, a.LinkOut, read_only=False),
    ToolSpec("focus", "Focus on a memory", (
        "The memories reached from memory `key` by following its links (up to two steps, at "
        "most five memories), most strongly connected first; the memory itself is left out. "
        "Use it after `recall` or `get` to gather the context around one memory. Returns "
        "{hits}, each scored by its similarity to the focused memory. " + _HIT),
        a.KeyArgs, a.HitsOut, read_only=True),
    ToolSpec("list_memories", "List memories", (
        "List stored memories, oldest first, without searching: `where` keeps only those "
        "whose metadata has every given pair; `limit` (default 50) and `offset` page through "
        "them. Use `recall` to find memories by meaning; use this to browse or to count. "
        "Returns {memories: [{key, text, metadata}], total, offset, limit}."),
        a.ListArgs, a.ListOut, read_only=True),
    ToolSpec("create_entities", "Create Entities", (
        "Create multiple new entities in the knowledge graph: each has a unique `name`, an "
        "`entityType` (person, organization, project, event, ...) and `observations` (atomic "
        "facts about it, one fact each). Entities whose name exists already are skipped (use "
        "`add_observations` to extend them). Returns the entities created."),
        a.CreateEntitiesArgs, a.EntitiesOut, read_only=False),
    ToolSpec("create_relations", "Create Relations", (
        "Create multiple new relations between existing entities of the knowledge graph. "
        "Relations are directed and in active voice: {from: \"Ada\", to: \"Acme\", "
        "relationType: \"works_at\"}. Both entities must exist (an error otherwise, and "
        "nothing is created); relations that exist already are skipped. Returns the "
        "relations created."),
        a.RelationsArgs, a.RelationsOut, read_only=False),
    ToolSpec("add_observations", "Add Observations", (
        "Add new observations (atomic facts) to existing entities of the knowledge graph. "
        "Facts an entity has already are skipped. An error, with nothing added, if an entity "
        "does not exist. Returns, per entity, the observations actually added."),
        a.AddObservationsArgs, a.AddObservationsOut, read_only=False),
    ToolSpec("delete_entities", "Delete Entities", (
        "Delete entities from the knowledge graph, with their observations and every "
        "relation to or from them. Names that match nothing are reported in the message. "
        "Returns {success, message}."),
        a.DeleteEntitiesArgs, a.MessageOut, read_only=False, destructive=True),
    ToolSpec("delete_observations", "Delete Observations", (
        "Delete specific observations (given by their exact text) from entities of the "
        "knowledge graph. What matches nothing is counted in the message. "
        "Returns {success, message}."),
        a.DeleteObservationsArgs, a.MessageOut, read_only=False, destructive=True),
    ToolSpec("delete_relations", "Delete Relations", (
        "Delete specific relations {from, to, relationType} from the knowledge graph. What "
        "matches nothing is counted in the message. Returns {success, message}."),
        a.RelationsArgs, a.MessageOut, read_only=False, destructive=True),
    ToolSpec("read_graph", "Read Graph", (
        "Read the entire knowledge graph: every entity with its observations, and every "
        "relation. Use `search_nodes` or `open_nodes` instead when the graph is large. "
        "Returns {entities, relations}."),
        a.NoArgs, a.GraphOut, read_only=True),
    ToolSpec("search_nodes", "Search Nodes", (
        "Search the knowledge graph by meaning: the entities whose name, type or observations "
        "are about `query` (a name, a question or a description; entities whose name contains "
        "the query come first), at most 10, best first, with the relations to or from them; "
        "none when nothing is close. Returns {entities, relations}."),
        a.SearchNodesArgs, a.GraphOut, read_only=True),
    ToolSpec("open_nodes", "Open Nodes", (
        "Open specific entities of the knowledge graph by their exact names (names that "
        "match nothing are skipped), with the relations to or from them. "
        "Returns {entities, relations}."),
        a.OpenNodesArgs, a.GraphOut, read_only=True),
]

TOOL_NAMES = [s.name for s in SPECS]


def _hit(h: Hit) -> dict:
    return {"key": h.key, "text": h.text, "score": h.score, "metadata": h.metadata}


def _own_key(key: str) -> str:
    """key, when the memory tools may write it: graph memories are the graph tools'."""
    if key.startswith(GRAPH_PREFIXES):
        raise ValueError(f"key {key!r} belongs to the knowledge graph: change it with the "
                         f"graph tools (create_entities, add_observations, delete_entities, "
                         f"delete_observations, create_relations, delete_relations)")
    return key


def _error(message: str) -> types.CallToolResult:
    return types.CallToolResult(content=[types.TextContent(text=message)], is_error=True)


class Tools:
    """The tools over one Memory (see the module docstring)."""

    def __init__(self, memory: Memory, write_lock: threading.Lock) -> None:
        self._memory = memory
        self._write_lock = write_lock
        self._graph = Graph(memory, write_lock)
        self._specs = {s.name: s for s in SPECS}
        self._handlers: dict[str, Handler] = {s.name: getattr(self, "_" + s.name) for s in SPECS}

    def list(self) -> list[types.Tool]:
        return [s.tool() for s in SPECS]

    def call(self, name: str, arguments: object) -> types.CallToolResult:
        """One tool call's result; never raises for the caller's faults."""
        spec = self._specs.get(name)
        if spec is None:
            return _error(f"unknown tool {name!r}; the tools are: {', '.join(TOOL_NAMES)}")
        try:
            structured, text = self._handlers[name](a.parse(spec.args, arguments))
        except KeyError as err:
            return _error(f"no memory with key {err.args[0]!r}")
        except (ValueError, TypeError) as err:
            return _error(str(err))
        except Exception as err:  # the server keeps serving whatever failed
            log.exception("tool %s failed", name)
            return _error(f"{name} failed: {type(err).__name__}: {err}")
        if text is None:
            text = json.dumps(structured, ensure_ascii=False)
        return types.CallToolResult(content=[types.TextContent(text=text)],
                                    structured_content=structured)

    # --- the memory tools -----------------------------------------------------------

    def _remember(self, args: a.RememberArgs) -> tuple[dict, None]:
        if args.key is not None:
            _own_key(args.key)
        with self._write_lock:
            key = self._memory.remember(args.text, key=args.key, metadata=args.metadata)
        return {"key": key}, None

    def _recall(self, args: a.RecallArgs) -> tuple[dict, None]:
        hits = self._memory.recall(args.query, k=args.k, where=args.where, mode="vector")
        return {"hits": [_hit(h) for h in hits]}, None

    def _get(self, args: a.KeyArgs) -> tuple[dict, None]:
        return _hit(self._memory.get(args.key)), None

    def _update(self, args: a.UpdateArgs) -> tuple[dict, None]:
        if args.text is None and args.metadata is None:
            raise ValueError("give text or metadata (or both): there is nothing to change")
        with self._write_lock:
            self._memory.update(_own_key(args.key), text=args.text, metadata=args.metadata)
            return _hit(self._memory.get(args.key)), None

    def _forget(self, args: a.KeyArgs) -> tuple[dict, None]:
        with self._write_lock:
            self._memory.forget(_own_key(args.key))
        return {"forgotten": args.key}, None

    def _link(self, args: a.LinkArgs) -> tuple[dict, None]:
        with self._write_lock:
            self._memory.link(_own_key(args.key), args.other, args.weight)
        return {"key": args.key, "other": args.other, "weight": args.weight}, None

    def _focus(self, args: a.KeyArgs) -> tuple[dict, None]:
        return {"hits": [_hit(h) for h in self._memory.focus(args.key)]}, None

    def _list_memories(self, args: a.ListArgs) -> tuple[dict, None]:
        memory = self._memory
        keys = list(memory)
        if args.where:
            wanted = {h.key for h in matching(memory, dict(args.where))}
            keys = [k for k in keys if k in wanted]
        page = []
        for key in keys[args.offset:args.offset + args.limit]:
            try:
                h = memory.get(key)
            except KeyError:  # forgotten meanwhile
                continue
            page.append({"key": h.key, "text": h.text, "metadata": h.metadata})
        return {"memories": page, "total": len(keys), "offset": args.offset,
                "limit": args.limit}, None

    # --- the knowledge-graph tools ----------------------------------------------------

    def _create_entities(self, args: a.CreateEntitiesArgs) -> tuple[dict, str]:
        made = self._graph.create_entities(
            [Entity(e.name, e.entityType, list(e.observations)) for e in args.entities])
        return {"entities": made}, json.dumps(made, ensure_ascii=False, indent=2)

    def _create_relations(self, args: a.RelationsArgs) -> tuple[dict, str]:
        made = self._graph.create_relations(
            [Relation(r.source, r.target, r.relationType) for r in args.relations])
        return {"relations": made}, json.dumps(made, ensure_ascii=False, indent=2)

    def _add_observations(self, args: a.AddObservationsArgs) -> tuple[dict, str]:
        results = self._graph.add_observations(
            [(o.entityName, list(o.contents)) for o in args.observations])
        return {"results": results}, json.dumps(results, ensure_ascii=False, indent=2)

    def _delete_entities(self, args: a.DeleteEntitiesArgs) -> tuple[dict, str]:
        message = self._graph.delete_entities(list(args.entityNames))
        return {"success": True, "message": message}, message

    def _delete_observations(self, args: a.DeleteObservationsArgs) -> tuple[dict, str]:
        message = self._graph.delete_observations(
            [(d.entityName, list(d.observations)) for d in args.deletions])
        return {"success": True, "message": message}, message

    def _delete_relations(self, args: a.RelationsArgs) -> tuple[dict, str]:
        message = self._graph.delete_relations(
            [Relation(r.source, r.target, r.relationType) for r in args.relations])
        return {"success": True, "message": message}, message

    def _graph_result(self, graph: dict) -> tuple[dict, str]:
        return graph, json.dumps(graph, ensure_ascii=False, indent=2)

    def _read_graph(self, args: a.NoArgs) -> tuple[dict, str]:
        return self._graph_result(self._graph.read_graph())

    def _search_nodes(self, args: a.SearchNodesArgs) -> tuple[dict, str]:
        return self._graph_result(self._graph.search_nodes(args.query))

    def _open_nodes(self, args: a.OpenNodesArgs) -> tuple[dict, str]:
        return self._graph_result(self._graph.open_nodes(list(args.names)))
