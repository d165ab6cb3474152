"""quarnel.mcp: a memory file served to MCP clients (the ``quarnel-mcp`` command).

    quarnel-mcp agent.qdb                    # stdio
    quarnel-mcp agent.qdb --http 8765        # streamable HTTP at http://127.0.0.1:8765/mcp
    quarnel-mcp import memory.jsonl agent.qdb

Built on the official ``mcp`` SDK's low-level server (``pip install
"quarnel_core[mcp]"``). The server holds one ``quarnel.Memory`` open for its
life, with the offline text embedder; the file is named on the command line
only, never by a tool. Tools: the memory's own (remember, recall, get,
update, forget, link, focus, list_memories) and a knowledge graph with the
names, arguments and result shapes of the reference MCP memory server
(create_entities, create_relations, add_observations, delete_entities,
delete_observations, delete_relations, read_graph, search_nodes,
open_nodes), so that a client configured for that server switches by
changing its command.

How the graph is kept in the memory (so that ``recall`` and ``focus`` see it):

* An entity is a memory keyed ``entity:<name>``, text ``"<name> (<entityType>)"``,
  metadata ``{kind: entity, name, entityType}``.
* An observation is a memory keyed ``observation:<h>`` (``h``: 32 hex digits
  of the SHA-256 of ``[entity name, text]``, so the same fact is stored once
  per entity), text the observation, metadata ``{kind: observation, entity}``;
  linked entity -> observation and observation -> entity (weight 1). An
  entity's observations come back in the order of its links: the order
  they were added.
* A relation is a memory keyed ``relation:<h>`` (``h`` of ``[from,
  relationType, to]``), text ``"<from> <relationType> <to>"``, metadata
  ``{kind: relation, from, to, relationType}``: the record that read_graph
  gives back. It is linked both ways with each of its two entities, so
  ``focus`` on an entity reaches its relations in one step and the related
  entities in two.
* What is in the graph is decided by these memories and their metadata:
  each create_* or add_observations call writes its memories in one
  ``remember_many`` batch (all or none, even across a crash), then the
  links. delete_entities forgets an entity's relations and observations
  before the entity itself.
* Keys starting ``entity:``, ``observation:`` or ``relation:`` belong to the
  graph tools: the memory tools read them (get, recall, focus,
  list_memories, and a link *to* one) but refuse to write them.
* search_nodes ranks by meaning: the entities whose name contains the
  query (case and ``_`` aside) first, then those whose entity memory or
  observations ``recall`` finds close enough (similarity 0.2 or more, and
  at least half the best one's), at most 10, with the relations touching
  them (as the reference server's search_nodes and open_nodes do).

Modules: _cli (the command), _server (the SDK server and transports), _auth
(the bearer token), _tools (the tool table), _args (argument and result
models), _graph (the mapping above), _jsonl (the import file).
"""

from __future__ import annotations

__all__ = ["main"]


def main() -> int:
    """``quarnel-mcp``: see ``quarnel-mcp --help``. Returns the exit status:
    0, or 1 when it cannot go on (a memory or import file it cannot open or
    read, an address it cannot listen on, a non-loopback address without a
    token; the message on stderr).

    Raises:
        SystemExit: bad arguments (status 2, argparse's message) and --help.
        ImportError: the ``mcp`` extra is not installed.
    """
    from ._cli import main as run
    return run()
