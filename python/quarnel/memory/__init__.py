"""The agent-memory layer over the engine: ``Memory``, ``Hit`` and
``MAX_TEXT_BYTES`` (the longest text, in UTF-8 bytes).

Internal modules, each one job: _store (the Memory API), _envelope (one
memory in one node's text: the owner of a memory's metadata), _catalog and
_postings (what is kept in memory: keys, identities, the metadata index),
_catch_up (the catalog following what other processes commit to a shared
file),
_recovery (rebuilding them at open, finishing an interrupted update;
_rollback_view reads a crashed file's memories before the engine's rollback
writes), _file_header (the header read before the engine opens), _links,
_search (plain and filtered recall), _vectors (checks, normalisation,
scores), _engine_file (the one writer: every engine write, growth),
_compaction, _rwlock, _keywords, _where (where and where_text compiled
to the offsets that match), _clock (timestamps, ttl, recency).
"""

from ._envelope import MAX_TEXT_BYTES
from ._hit import Hit
from ._store import Memory

__all__ = ["Memory", "Hit", "MAX_TEXT_BYTES"]
