"""The agent-memory layer over the engine: ``Memory`` and ``Hit``.

Modules, each one job: store (the Memory API), envelope (one memory in one
node's text), catalog and postings (what is kept in memory: keys, identities,
the metadata index), recovery (rebuilding them at open, finishing an
interrupted update; rollback_view reads a crashed file's memories before the
engine's rollback writes), links, search (plain and filtered recall), vectors
(checks, normalisation, scores), engine_file (growth), compaction, rwlock.
"""

from .hit import Hit
from .store import Memory

__all__ = ["Memory", "Hit"]
