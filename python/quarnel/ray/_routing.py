"""Where a memory lives: the shard of a key or partition, and the shards' names.

The shard of a memory is a stable hash of its partition when one is given,
of its key otherwise: blake2b, never Python's ``hash()`` (salted per
process), so that every caller on every machine, today and after a restart,
routes a key to the same shard. The hash depends on the number of shards:
a sharded memory is reopened with the number it was made with (the shards'
file names carry it, and a shard refuses another).

Names become paths under the caller's root: a name is a short run of
letters, digits, ".", "_" and "-" that does not start with "." (so no "..",
no separator, no hidden file), checked before anything is made.

Pure functions; thread-safe.
"""

from __future__ import annotations

import hashlib
import os
import re

__all__ = ["PARTITION_FIELD", "check_name", "check_partition", "shard_of", "route",
           "shard_file", "shard_directory", "actor_name", "SHARD_FILE"]

# The metadata field that records a memory's partition (for the filter that
# keeps a partitioned recall to its partition).
PARTITION_FIELD = "quarnel:partition"
MAX_SHARDS = 4096
_NAME = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9._-]{0,99}")
SHARD_FILE = re.compile(r"shard-(\d{4})-of-(\d{4})\.qdb")


def check_name(name: object) -> str:
    """name, when it is safe as one folder under root and as an actor's name.

    Raises:
        TypeError: name is not a str.
        ValueError: name is empty, longer than 100 characters, starts with
            "." or holds anything but letters, digits, ".", "_" and "-".
    """
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    if not _NAME.fullmatch(name):
        raise ValueError(f"name must be 1 to 100 letters, digits, '.', '_' or '-', not starting "
                         f"with '.', not {name!r}")
    return name


def check_shards(shards: object) -> int:
    """The number of shards, checked.

    Raises:
        TypeError: not an int (a bool is not one).
        ValueError: below 1 or above 4096.
    """
    if isinstance(shards, bool) or not isinstance(shards, int):
        raise TypeError(f"shards must be an int, not {type(shards).__name__}")
    if not 1 <= shards <= MAX_SHARDS:
        raise ValueError(f"shards must be between 1 and {MAX_SHARDS}, not {shards}")
    return shards


def check_partition(partition: object) -> str | None:
    """partition (None: none), checked.

    Raises:
        TypeError: partition is not a str.
        ValueError: partition is empty.
    """
    if partition is None:
        return None
    if not isinstance(partition, str):
        raise TypeError(f"partition must be a str, not {type(partition).__name__}")
    if not partition:
        raise ValueError("partition must not be empty")
    return partition


def shard_of(value: str, shards: int) -> int:
    """The shard, in [0, shards), of a key or partition: blake2b's first 8
    bytes, little-endian, modulo shards."""
    digest = hashlib.blake2b(value.encode("utf-8", "surrogatepass"), digest_size=8,
                             person=b"quarnel-shard").digest()
    return int.from_bytes(digest, "little") % shards


def route(key: str, partition: str | None, shards: int) -> int:
    """The shard of a memory: its partition's when given, else its key's.

    Raises:
        TypeError: key is not a str.
    """
    if not isinstance(key, str):
        raise TypeError(f"key must be a str, not {type(key).__name__}")
    return shard_of(partition if partition is not None else key, shards)


def shard_directory(root: str, name: str) -> str:
    """The folder of a sharded memory's files: root/name."""
    return os.path.join(root, check_name(name))


def shard_file(root: str, name: str, index: int, shards: int) -> str:
    """Shard index's file: root/name/shard-IIII-of-NNNN.qdb."""
    return os.path.join(shard_directory(root, name), f"shard-{index:04d}-of-{shards:04d}.qdb")


def actor_name(name: str, index: int) -> str:
    """The Ray actor's name of shard index (in the memory's namespace)."""
    return f"quarnel-{check_name(name)}-shard-{index:04d}"
