"""Reading a knowledge-graph JSONL file (the reference memory server's format).

One JSON object a line, blank lines aside::

    {"type": "entity", "name": "Ada", "entityType": "person", "observations": ["..."]}
    {"type": "relation", "from": "Ada", "to": "Acme", "relationType": "works_at"}

``read_graph_file`` checks every line before anything is written anywhere and
gives back the entities and relations, or every fault with its line number.
Repeated observations of an entity and repeated relations are dropped (the
reference server keeps neither twice).
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Literal

from pydantic import Field

from . import _args as a
from ._graph import Entity, Relation

__all__ = ["GraphFile", "read_graph_file", "EntityLine", "RelationLine"]


class EntityLine(a.StrictArgs):
    type: Literal["entity"]
    name: a.Name
    entityType: a.EntityType
    observations: list[a.Observation] = Field(max_length=100_000)


class RelationLine(a.StrictArgs):
    type: Literal["relation"]
    source: a.Name = Field(alias="from")
    target: a.Name = Field(alias="to")
    relationType: a.RelationType


@dataclass
class GraphFile:
    """What a JSONL file holds: entities (with the line each is on), relations
    (with theirs), the faults found, and how many repeats were dropped."""

    entities: list[Entity] = field(default_factory=list)
    entity_lines: dict[str, int] = field(default_factory=dict)
    relations: list[Relation] = field(default_factory=list)
    relation_lines: list[int] = field(default_factory=list)
    faults: list[str] = field(default_factory=list)
    repeats: int = 0

    @property
    def observations(self) -> int:
        return sum(len(e.observations) for e in self.entities)


def _line(number: int, raw: str, out: GraphFile) -> None:
    try:
        obj = json.loads(raw)
    except json.JSONDecodeError as err:
        out.faults.append(f"line {number}: not JSON ({err.msg})")
        return
    if not isinstance(obj, dict):
        out.faults.append(f"line {number}: not a JSON object")
        return
    kind = obj.get("type")
    models = {"entity": EntityLine, "relation": RelationLine}
    model = models.get(kind) if isinstance(kind, str) else None
    if model is None:
        out.faults.append(f'line {number}: "type" must be "entity" or "relation", not {kind!r}')
        return
    try:
        item = a.parse(model, obj)
    except a.ArgumentError as err:
        out.faults.append(f"line {number}: {str(err).removeprefix('invalid arguments: ')}")
        return
    if isinstance(item, EntityLine):
        first = out.entity_lines.get(item.name)
        if first is not None:
            out.faults.append(f"line {number}: entity {item.name!r} appears already "
                              f"on line {first}")
            return
        unique = list(dict.fromkeys(item.observations))
        out.repeats += len(item.observations) - len(unique)
        out.entity_lines[item.name] = number
        out.entities.append(Entity(item.name, item.entityType, unique))
    else:
        out.relations.append(Relation(item.source, item.target, item.relationType))
        out.relation_lines.append(number)


def read_graph_file(text: str) -> GraphFile:
    """The checked contents of a JSONL graph file (faults listed, not raised).
    Relations must join entities of the file; see ``check_ends`` for those of
    a memory file."""
    out = GraphFile()
    for number, raw in enumerate(text.splitlines(), start=1):
        if raw.strip():
            _line(number, raw, out)
    seen: set[Relation] = set()
    relations, lines = [], []
    for r, number in zip(out.relations, out.relation_lines):
        if r in seen:
            out.repeats += 1
            continue
        seen.add(r)
        relations.append(r)
        lines.append(number)
    out.relations, out.relation_lines = relations, lines
    return out


def check_ends(graph: GraphFile, known: set[str] | None = None) -> None:
    """Adds a fault for each relation whose ends are neither entities of the
    file nor in known (the entities of the memory file imported into)."""
    known = known or set()
    for r, number in zip(graph.relations, graph.relation_lines):
        for end in (r.source, r.target):
            if end not in graph.entity_lines and end not in known:
                graph.faults.append(f"line {number}: relation {r.source!r} {r.relationType!r} "
                                    f"{r.target!r}: no entity named {end!r}")
                break
