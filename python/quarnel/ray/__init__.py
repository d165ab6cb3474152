"""quarnel.ray: one memory sharded over a Ray cluster, searched as one.

``ShardedMemory(name, *, shards=N, root=...)`` starts (or attaches to) N Ray
actors, each owning one ``Memory`` file on its node, and offers Memory's
methods over them: a key or a partition's memories on one shard, a query
fanned out to every shard and merged. ``ShardError`` is what a call raises
when a shard cannot answer; ``PartialHits`` what a fan-out with
``allow_partial=True`` returns. Needs Ray (``pip install "quarnel_core[ray]"``).

Internal modules: _sharded (the API, the calls and fan-out), _actor (one
shard), _routing (stable hashes, names and paths), _merge (top k and the tie
rule), _batch (concurrent recalls gathered into one call per shard),
_errors.
"""

from __future__ import annotations

try:
    import ray as _ray  # noqa: F401 - fails early with the install line
except ImportError as err:  # pragma: no cover - depends on the environment
    raise ImportError("quarnel.ray needs Ray: pip install 'quarnel_core[ray]'") from err

from ._errors import PartialHits, ShardError
from ._routing import PARTITION_FIELD
from ._sharded import ShardedMemory

__all__ = ["ShardedMemory", "ShardError", "PartialHits", "PARTITION_FIELD"]
