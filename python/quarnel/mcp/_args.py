"""The tools' arguments and results: pydantic models, their limits, their JSON schemas.

Every argument model is strict (no coercion: "5" is not an int) and forbids
unknown keys; texts are non-blank, valid UTF-8 and bounded; numbers finite.
``parse`` turns a tool call's arguments into a model or raises ArgumentError
with one line per fault. ``schema`` gives a model's JSON schema with its
references inlined (some clients take no ``$ref``).
"""

from __future__ import annotations

import copy
from typing import Annotated, Any, Literal

from pydantic import (AfterValidator, BaseModel, ConfigDict, Field, ValidationError)

__all__ = ["ArgumentError", "StrictArgs", "parse", "schema", "MAX_TEXT", "MAX_KEY", "MAX_QUERY",
           "MAX_K",
           "MAX_LIMIT", "MAX_BATCH", "MAX_NAME"]

MAX_TEXT = 32_768
"""Characters in one memory's text or one observation."""
MAX_KEY = 1_000
MAX_QUERY = 2_048
MAX_K = 100
MAX_LIMIT = 1_000
MAX_BATCH = 1_000
"""Items in one list argument (entities, relations, names, contents)."""
MAX_NAME = 1_000
"""Characters in an entity name, an entity type or a relation type."""
MAX_META_PAIRS = 64
MAX_META_KEY = 256
MAX_META_VALUE = 4_096


class ArgumentError(ValueError):
    """A tool's arguments do not fit its schema; the message says where and why."""


def _utf8(value: str) -> str:
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError("not valid UTF-8 (a lone surrogate?)") from None
    return value


def _not_blank(value: str) -> str:
    if not value.strip():
        raise ValueError("must not be empty or only whitespace")
    return value


def _text(max_length: int, description: str) -> Any:
    return Annotated[str, Field(min_length=1, max_length=max_length, description=description),
                     AfterValidator(_utf8), AfterValidator(_not_blank)]


def _plain(max_length: int, description: str) -> Any:
    return Annotated[str, Field(max_length=max_length, description=description),
                     AfterValidator(_utf8)]


Text = _text(MAX_TEXT, "The text of the memory.")
Key = _text(MAX_KEY, "A memory's key.")
Query = _text(MAX_QUERY, "What to look for, in plain words; matched by meaning.")
Name = _text(MAX_NAME, "An entity's name (its identifier).")
EntityType = _plain(MAX_NAME, "The entity's type, e.g. person, organization, event.")
RelationType = _text(MAX_NAME, "The relation's type, in active voice, e.g. works_at.")
Observation = _text(MAX_TEXT, "One fact about the entity.")
MetaKey = Annotated[str, Field(min_length=1, max_length=MAX_META_KEY), AfterValidator(_utf8)]
MetaValue = Annotated[str, Field(max_length=MAX_META_VALUE), AfterValidator(_utf8)]
Metadata = Annotated[dict[MetaKey, MetaValue], Field(max_length=MAX_META_PAIRS)]
MetadataChanges = Annotated[dict[MetaKey, MetaValue | None], Field(max_length=MAX_META_PAIRS)]


def _batch(item: Any, description: str) -> Any:
    return Annotated[list[item], Field(max_length=MAX_BATCH, description=description)]


class StrictArgs(BaseModel):
    """Arguments checked strictly: exact JSON types, no unknown keys."""

    model_config = ConfigDict(extra="forbid", strict=True, populate_by_name=False)


# --- the memory tools ---------------------------------------------------------------

class RememberArgs(StrictArgs):
    text: Text
    key: Key | None = Field(None, description="A key of your choosing (it must be new); "
                                              "left out, a fresh one is made.")
    metadata: Metadata | None = Field(None, description="String labels to filter by later, "
                                                        'e.g. {"topic": "billing"}.')


class RecallArgs(StrictArgs):
    query: Query
    k: int = Field(5, ge=1, le=MAX_K, description="How many memories to return, best first.")
    where: Metadata | None = Field(None, description="Only memories whose metadata has every "
                                                     "one of these key/value pairs.")


class KeyArgs(StrictArgs):
    key: Key


class UpdateArgs(StrictArgs):
    key: Key
    text: Text | None = Field(None, description="The new text (re-embedded).")
    metadata: MetadataChanges | None = Field(
        None, description="Labels to set; a null value removes that label; labels not given stay.")


class LinkArgs(StrictArgs):
    key: Key = Field(description="The memory the link starts from.")
    other: Key = Field(description="The memory the link points to.")
    weight: float = Field(1.0, allow_inf_nan=False, ge=-1e6, le=1e6,
                          description="How strongly the first memory leads to the second "
                                      "(1.0 is a plain link).")


class ListArgs(StrictArgs):
    where: Metadata | None = Field(None, description="Only memories whose metadata has every "
                                                     "one of these key/value pairs.")
    limit: int = Field(50, ge=1, le=MAX_LIMIT, description="At most this many memories.")
    offset: int = Field(0, ge=0, description="Skip this many first (for paging).")


class NoArgs(StrictArgs):
    pass


class HitOut(BaseModel):
    key: str
    text: str
    score: float
    metadata: dict[str, str]


class KeyOut(BaseModel):
    key: str


class HitsOut(BaseModel):
    hits: list[HitOut]


class ForgetOut(BaseModel):
    forgotten: str


class LinkOut(BaseModel):
    key: str
    other: str
    weight: float


class ListedOut(BaseModel):
    key: str
    text: str
    metadata: dict[str, str]


class ListOut(BaseModel):
    memories: list[ListedOut]
    total: int = Field(description="How many memories match, in all.")
    offset: int
    limit: int


# --- the knowledge-graph tools ----------------------------------------------------------

class EntityIn(StrictArgs):
    name: Name
    entityType: EntityType
    observations: _batch(Observation, "Facts about the entity, one fact each.")


class RelationIn(StrictArgs):
    source: Name = Field(alias="from", description="The entity the relation starts from.")
    target: Name = Field(alias="to", description="The entity the relation points to.")
    relationType: RelationType


class ObservationsIn(StrictArgs):
    entityName: Name
    contents: _batch(Observation, "The facts to add.")


class DeletionIn(StrictArgs):
    entityName: Name
    observations: _batch(Observation, "The facts to delete (their exact text).")


class CreateEntitiesArgs(StrictArgs):
    entities: _batch(EntityIn, "The entities to create.")


class RelationsArgs(StrictArgs):
    relations: _batch(RelationIn, "The relations.")


class AddObservationsArgs(StrictArgs):
    observations: _batch(ObservationsIn, "For each entity, the facts to add.")


class DeleteEntitiesArgs(StrictArgs):
    entityNames: _batch(Name, "The names of the entities to delete.")


class DeleteObservationsArgs(StrictArgs):
    deletions: _batch(DeletionIn, "For each entity, the facts to delete.")


class SearchNodesArgs(StrictArgs):
    query: Query


class OpenNodesArgs(StrictArgs):
    names: _batch(Name, "The names of the entities to open.")


class EntityOut(BaseModel):
    name: str
    entityType: str
    observations: list[str]


class RelationOut(BaseModel):
    model_config = ConfigDict(populate_by_name=True)
    source: str = Field(alias="from")
    target: str = Field(alias="to")
    relationType: str


class EntitiesOut(BaseModel):
    entities: list[EntityOut]


class RelationsOut(BaseModel):
    relations: list[RelationOut]


class AddedOut(BaseModel):
    entityName: str
    addedObservations: list[str]


class AddObservationsOut(BaseModel):
    results: list[AddedOut]


class MessageOut(BaseModel):
    success: Literal[True]
    message: str


class GraphOut(BaseModel):
    entities: list[EntityOut]
    relations: list[RelationOut]


# --- parsing and schemas ------------------------------------------------------------

def _where(loc: tuple) -> str:
    return ".".join(str(p) for p in loc) or "arguments"


def _fault(err: dict) -> str:
    kind, loc = err["type"], _where(err["loc"])
    if kind == "extra_forbidden":
        return f"{loc}: unknown argument"
    if kind == "missing":
        return f"{loc}: required"
    msg = err["msg"].removeprefix("Value error, ")
    return f"{loc}: {msg}"


def parse(model: type[BaseModel], arguments: object) -> BaseModel:
    """arguments (a tool call's) as model. ArgumentError when they do not fit."""
    if arguments is None:
        arguments = {}
    if not isinstance(arguments, dict):
        raise ArgumentError("the arguments must be a JSON object")
    try:
        return model.model_validate(arguments)
    except ValidationError as err:
        faults = [_fault(e) for e in err.errors(include_url=False)]
        raise ArgumentError("invalid arguments: " + "; ".join(faults)) from None


def _inline(node: Any, defs: dict[str, Any]) -> Any:
    if isinstance(node, dict):
        if "$ref" in node:
            target = defs[node["$ref"].rsplit("/", 1)[-1]]
            rest = {k: v for k, v in node.items() if k != "$ref"}
            return _inline({**copy.deepcopy(target), **rest}, defs)
        return {k: _inline(v, defs) for k, v in node.items()
                if not (k == "title" and isinstance(v, str))}
    if isinstance(node, list):
        return [_inline(v, defs) for v in node]
    return node


def schema(model: type[BaseModel]) -> dict[str, Any]:
    """model's JSON schema (by alias), references inlined, titles dropped."""
    raw = model.model_json_schema(by_alias=True)
    defs = raw.pop("$defs", {})
    out = _inline(raw, defs)
    out.setdefault("properties", {})
    return out
