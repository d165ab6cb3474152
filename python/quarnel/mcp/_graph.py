"""The knowledge graph (entities, observations, relations) kept as memories.

The mapping is described in the package docstring (quarnel/mcp/__init__.py).
The graph's truth is the memories and their metadata: an entity with its
observations, or a relation record, lands in one ``remember_many`` batch, so
after a crash either all of it is there or none of it; the links written
after the batch serve ``focus`` and the order of observations, and a crash
between the batch and the links loses only those. Deletions forget the
dependent memories (relations, observations) before the entity, so a cut
deletion never leaves pieces that a later entity of the same name would take
over.

Threads: every method that writes runs under ``write_lock`` (the server's one
lock for writes), so that its checks and its writes are not interleaved with
another write; readers use the Memory's own locking only. Nothing here keeps
state of its own beyond the Memory.
"""

from __future__ import annotations

import hashlib
import json
import threading
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field

import numpy as np

from quarnel import Hit, Memory

__all__ = ["Entity", "Relation", "Graph", "ENTITY", "OBSERVATION", "RELATION",
           "GRAPH_PREFIXES", "matching", "entity_key", "observation_key", "relation_key",
           "SEARCH_LIMIT"]

ENTITY = "entity:"
OBSERVATION = "observation:"
RELATION = "relation:"
GRAPH_PREFIXES = (ENTITY, OBSERVATION, RELATION)
SEARCH_LIMIT = 10
"""At most this many entities answer search_nodes, best first."""
MIN_SCORE = 0.2
"""search_nodes' floor on similarity (cosine, the offline embedder): below it
a text is about something else (unrelated texts score under 0.1, a paraphrase
0.5 or more)."""
RELATIVE_SCORE = 0.5
"""search_nodes keeps, by meaning, the entities scoring at least this share of the best."""


@dataclass
class Entity:
    name: str
    entityType: str
    observations: list[str] = field(default_factory=list)

    def as_dict(self) -> dict:
        return {"name": self.name, "entityType": self.entityType,
                "observations": list(self.observations)}


@dataclass(frozen=True)
class Relation:
    source: str
    target: str
    relationType: str

    def as_dict(self) -> dict:
        return {"from": self.source, "to": self.target, "relationType": self.relationType}


def _digest(*parts: str) -> str:
    return hashlib.sha256(json.dumps(parts, ensure_ascii=False).encode()).hexdigest()[:32]


def entity_key(name: str) -> str:
    return ENTITY + name


def observation_key(entity: str, content: str) -> str:
    return OBSERVATION + _digest(entity, content)


def relation_key(r: Relation) -> str:
    return RELATION + _digest(r.source, r.relationType, r.target)


def _entity_text(e: Entity) -> str:
    return f"{e.name} ({e.entityType})" if e.entityType.strip() else e.name


def _relation_text(r: Relation) -> str:
    return f"{r.source} {r.relationType} {r.target}"


def _unique(items: Iterable[str]) -> list[str]:
    return list(dict.fromkeys(items))


@dataclass
class Batch:
    """Memories to write in one remember_many, and the links to add after it."""

    texts: list[str] = field(default_factory=list)
    keys: list[str] = field(default_factory=list)
    metadatas: list[dict[str, str]] = field(default_factory=list)
    links: list[tuple[str, str]] = field(default_factory=list)

    def add(self, key: str, text: str, metadata: dict[str, str]) -> None:
        self.keys.append(key)
        self.texts.append(text)
        self.metadatas.append(metadata)

    def add_entity(self, e: Entity) -> None:
        self.add(entity_key(e.name), _entity_text(e),
                 {"kind": "entity", "name": e.name, "entityType": e.entityType})
        self.add_observations(e.name, e.observations)

    def add_observations(self, name: str, contents: Sequence[str]) -> None:
        for content in contents:
            key = observation_key(name, content)
            self.add(key, content, {"kind": "observation", "entity": name})
            self.links += [(entity_key(name), key), (key, entity_key(name))]

    def add_relation(self, r: Relation) -> None:
        key = relation_key(r)
        self.add(key, _relation_text(r), {"kind": "relation", "from": r.source, "to": r.target,
                                          "relationType": r.relationType})
        for end in _unique([r.source, r.target]):
            self.links += [(entity_key(end), key), (key, entity_key(end))]

    def write(self, memory: Memory) -> None:
        """The batch (all or nothing), then its links."""
        if self.keys:
            memory.remember_many(self.texts, keys=self.keys, metadatas=self.metadatas)
        for source, target in self.links:
            memory.link(source, target, 1.0)


def _entity_of(hit: Hit) -> Entity | None:
    m = hit.metadata
    if (not hit.key.startswith(ENTITY) or m.get("kind") != "entity"
            or m.get("name") != hit.key[len(ENTITY):]):
        return None
    return Entity(m["name"], m.get("entityType", ""))


def _relation_of(hit: Hit) -> Relation | None:
    m = hit.metadata
    if not hit.key.startswith(RELATION) or m.get("kind") != "relation":
        return None
    try:
        r = Relation(m["from"], m["to"], m["relationType"])
    except KeyError:
        return None
    return r if relation_key(r) == hit.key else None


def _observer_of(hit: Hit) -> str | None:
    """The name of the entity an observation memory belongs to."""
    m = hit.metadata
    if not hit.key.startswith(OBSERVATION) or m.get("kind") != "observation":
        return None
    return m.get("entity")


class Graph:
    """The knowledge-graph operations over one Memory.

    Args mirror the reference memory server's tools; results are its JSON
    shapes (lists of entity and relation dicts). Raises ValueError for an
    operation that names an entity that does not exist (nothing written).
    """

    def __init__(self, memory: Memory, write_lock: threading.Lock) -> None:
        self._memory = memory
        self._write_lock = write_lock

    # --- reads ---------------------------------------------------------------------

    def _get(self, key: str) -> Hit | None:
        try:
            return self._memory.get(key)
        except KeyError:
            return None

    def _entity(self, name: str) -> Entity | None:
        hit = self._get(entity_key(name))
        return None if hit is None else _entity_of(hit)

    def _matching(self, where: dict[str, str]) -> list[Hit]:
        return matching(self._memory, where)

    def _ordered(self, name: str, hits: list[Hit]) -> list[Hit]:
        """hits (of entity name) in the order of the entity's links: the
        order they were added; any not linked (a crash between a batch and
        its links) after them."""
        try:
            order = {k: i for i, (k, _) in enumerate(self._memory.links(entity_key(name)))}
        except KeyError:
            order = {}
        return sorted(hits, key=lambda h: (order.get(h.key, len(order)), h.key))

    def _observations(self, name: str) -> list[str]:
        hits = [h for h in self._matching({"kind": "observation", "entity": name})
                if _observer_of(h) == name]
        return [h.text for h in self._ordered(name, hits)]

    def _relations_of(self, names: Sequence[str]) -> list[Relation]:
        """The relations with an end among names, each once, in the order the
        named entities' links give."""
        found: dict[Relation, None] = {}
        for name in names:
            hits = (self._matching({"kind": "relation", "from": name})
                    + self._matching({"kind": "relation", "to": name}))
            for hit in self._ordered(name, hits):
                r = _relation_of(hit)
                if r is not None and self._entity(r.source) and self._entity(r.target):
                    found.setdefault(r)
        return list(found)

    def _graph_of(self, names: Sequence[str]) -> dict:
        entities = []
        for name in _unique(names):
            e = self._entity(name)
            if e is not None:
                e.observations = self._observations(name)
                entities.append(e)
        relations = self._relations_of([e.name for e in entities])
        return {"entities": [e.as_dict() for e in entities],
                "relations": [r.as_dict() for r in relations]}

    def read_graph(self) -> dict:
        """Every entity with its observations and every relation, in the order made."""
        entities: dict[str, Entity] = {}
        observations: list[Hit] = []
        relations: list[Relation] = []
        for key in self._memory:
            if not key.startswith(GRAPH_PREFIXES):
                continue
            hit = self._get(key)
            if hit is None:
                continue
            if key.startswith(ENTITY):
                e = _entity_of(hit)
                if e is not None:
                    entities[e.name] = e
            elif key.startswith(OBSERVATION):
                observations.append(hit)
            else:
                r = _relation_of(hit)
                if r is not None:
                    relations.append(r)
        by_entity: dict[str, list[Hit]] = {}
        for hit in observations:
            owner = _observer_of(hit)
            if owner in entities:
                by_entity.setdefault(owner, []).append(hit)
        for name, hits in by_entity.items():
            entities[name].observations = [h.text for h in self._ordered(name, hits)]
        relations = [r for r in relations if r.source in entities and r.target in entities]
        return {"entities": [e.as_dict() for e in entities.values()],
                "relations": [r.as_dict() for r in relations]}

    def open_nodes(self, names: Sequence[str]) -> dict:
        """The named entities (unknown names skipped) and the relations touching them."""
        return self._graph_of(names)

    def search_nodes(self, query: str) -> dict:
        """The entities that match query, best first, at most SEARCH_LIMIT:
        those whose name contains it (case and "_" aside) first, then by
        meaning, over entities (name and type) and their observations (each
        entity scored by its best; kept at MIN_SCORE and at RELATIVE_SCORE
        of the best score or more); and the relations touching them."""
        wanted = _fold(query)
        by_name = [k[len(ENTITY):] for k in self._memory
                   if k.startswith(ENTITY) and wanted and wanted in _fold(k[len(ENTITY):])]
        by_name.sort(key=lambda n: (_fold(n) != wanted, len(n), n))
        scores: dict[str, float] = {}
        for hit in self._memory.recall(query, k=SEARCH_LIMIT, where={"kind": "entity"},
                                       mode="vector"):
            e = _entity_of(hit)
            if e is not None:
                scores[e.name] = max(scores.get(e.name, -np.inf), hit.score)
        for hit in self._memory.recall(query, k=3 * SEARCH_LIMIT, where={"kind": "observation"},
                                       mode="vector"):
            owner = _observer_of(hit)
            if owner is not None:
                scores[owner] = max(scores.get(owner, -np.inf), hit.score)
        floor = max(MIN_SCORE, RELATIVE_SCORE * max(scores.values(), default=0.0))
        by_meaning = sorted((n for n in scores if scores[n] >= floor), key=lambda n: -scores[n])
        names = [n for n in _unique(by_name + by_meaning) if self._entity(n) is not None]
        return self._graph_of(names[:SEARCH_LIMIT])

    # --- writes --------------------------------------------------------------------

    def _require(self, names: Iterable[str]) -> None:
        for name in _unique(names):
            if self._entity(name) is None:
                raise ValueError(f"Entity with name {name} not found")

    def create_entities(self, entities: Sequence[Entity]) -> list[dict]:
        """Makes the entities whose names are new (the others, and repeats in
        the batch, are skipped); returns those made."""
        with self._write_lock:
            made: dict[str, Entity] = {}
            for e in entities:
                if e.name not in made and entity_key(e.name) not in self._memory:
                    made[e.name] = Entity(e.name, e.entityType, _unique(e.observations))
            batch = Batch()
            for e in made.values():
                batch.add_entity(e)
            batch.write(self._memory)
            return [e.as_dict() for e in made.values()]

    def create_relations(self, relations: Sequence[Relation]) -> list[dict]:
        """Makes the relations that are new (both ends must exist);
        returns those made."""
        with self._write_lock:
            self._require(n for r in relations for n in (r.source, r.target))
            made = [r for r in dict.fromkeys(relations) if relation_key(r) not in self._memory]
            batch = Batch()
            for r in made:
                batch.add_relation(r)
            batch.write(self._memory)
            return [r.as_dict() for r in made]

    def add_observations(self, additions: Sequence[tuple[str, Sequence[str]]]) -> list[dict]:
        """Adds the contents that each named entity lacks; returns
        [{entityName, addedObservations}]."""
        with self._write_lock:
            self._require(name for name, _ in additions)
            batch = Batch()
            results = []
            pending: set[str] = set()
            for name, contents in additions:
                added = []
                for content in _unique(contents):
                    key = observation_key(name, content)
                    if key not in pending and key not in self._memory:
                        pending.add(key)
                        added.append(content)
                batch.add_observations(name, added)
                results.append({"entityName": name, "addedObservations": added})
            batch.write(self._memory)
            return results

    def delete_entities(self, names: Sequence[str]) -> str:
        """Deletes the entities with their observations and relations;
        unknown names are reported in the message."""
        with self._write_lock:
            names = list(names)
            present = [n for n in _unique(names) if self._entity(n) is not None]
            for name in present:
                for r in self._relations_of([name]):
                    self._forget(relation_key(r))
                for hit in self._matching({"kind": "observation", "entity": name}):
                    if _observer_of(hit) == name:
                        self._forget(hit.key)
                self._forget(entity_key(name))
            missing = [n for n in names if n not in present]
            if not missing:
                return "Entities deleted successfully"
            return (f"Deleted {len(present)} of {len(names)} entities. "
                    f"Not found: {', '.join(missing)}")

    def delete_observations(self, deletions: Sequence[tuple[str, Sequence[str]]]) -> str:
        """Deletes the given observations of each entity; what matched nothing
        is counted in the message."""
        with self._write_lock:
            deleted, requested, missing = 0, 0, []
            for name, contents in deletions:
                requested += len(contents)
                if self._entity(name) is None:
                    missing.append(name)
                    continue
                for content in _unique(contents):
                    if self._forget(observation_key(name, content)):
                        deleted += 1
            if deleted == requested:
                return "Observations deleted successfully"
            message = f"Deleted {deleted} of {requested} observations."
            if missing:
                message += f" Entities not found: {', '.join(missing)}"
            return message

    def delete_relations(self, relations: Sequence[Relation]) -> str:
        """Deletes the given relations; what matched nothing is counted in the message."""
        with self._write_lock:
            deleted = sum(self._forget(relation_key(r)) for r in dict.fromkeys(relations))
            if deleted == len(relations):
                return "Relations deleted successfully"
            return (f"Deleted {deleted} of {len(relations)} relations. "
                    f"The rest matched nothing.")

    def _forget(self, key: str) -> bool:
        try:
            self._memory.forget(key)
            return True
        except KeyError:
            return False

    # --- import --------------------------------------------------------------------

    def import_batch(self, entities: Sequence[Entity], relations: Sequence[Relation]) -> None:
        """Writes a checked graph (new entities, relations between known
        ones) in one batch: all of it lands or none."""
        with self._write_lock:
            batch = Batch()
            for e in entities:
                batch.add_entity(e)
            for r in relations:
                batch.add_relation(r)
            batch.write(self._memory)


def matching(memory: Memory, where: dict[str, str]) -> list[Hit]:
    """Every memory whose metadata matches where: recall with k at the
    store's size answers them all (an exact scan of the matching ones)."""
    n, dim = len(memory), memory.dim
    if n == 0 or dim is None:
        return []
    probe = np.zeros(dim, np.float32)
    probe[0] = 1.0
    return memory.recall(probe, k=n, where=where, mode="vector")


def _fold(text: str) -> str:
    return " ".join(text.replace("_", " ").casefold().split())
