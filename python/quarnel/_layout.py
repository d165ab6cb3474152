"""The database file layout, generated from src/file/layout.h by tools/layout_py.cpp.

Do not edit: the test command regenerates this file and fails when it differs.
Little-endian; offsets in bytes from the start of the file, 0 meaning none.
"""

import struct

HEADER_SIZE = 4096
MAGIC = 0x51524E4C
VERSION = 5
OLDEST_VERSION = 4
RETIRED = 0x1
SCOPE_WRITES = 0x2
DEFAULT_MAX_LINKS = 16
DEFAULT_EF_CONSTRUCTION = 100
CLEAN_SHUTDOWN = 1
WRITE_IN_PROGRESS = 2
CHECKSUMMED_BYTES = 56
TOMBSTONE = 1
ROLLED_BACK = 0x52424B44
MAX_LEVEL = 63
NODE_ALIGNMENT = 64
VECTOR_ALIGNMENT = 64
BLOCK_ALIGNMENT = 8

# Database header, bytes 0..151 (the rest of the 4096 bytes is reserved).
HEADER = struct.Struct("<IIQQQQiIIIIIQQiIIIQQQQQQII")
HEADER_OFFSETS = {
    "magic": 0,
    "version": 4,
    "write_offset": 8,
    "file_size": 16,
    "reserved0": 24,
    "entry_point": 32,
    "max_level": 40,
    "max_links": 44,
    "ef_construction": 48,
    "state_bits": 52,
    "checksum": 56,
    "reserved1": 60,
    "checkpoint_write_offset": 64,
    "checkpoint_entry_point": 72,
    "checkpoint_max_level": 80,
    "reserved2": 84,
    "metric": 88,
    "reserved3": 92,
    "node_count": 96,
    "deleted_count": 104,
    "last_node": 112,
    "commit_seq": 120,
    "repair_gen": 128,
    "last_deletion": 136,
    "lock_seq": 144,
    "share_bits": 148,
}
HEADER_FIELDS = tuple(HEADER_OFFSETS)

# Node record, 64-aligned.
NODE_RECORD = struct.Struct("<QQQQQIIQQ")
NODE_RECORD_OFFSETS = {
    "id": 0,
    "next": 8,
    "edges": 16,
    "vector": 24,
    "links": 32,
    "flags": 40,
    "reserved": 44,
    "text": 48,
    "metadata": 56,
}
NODE_RECORD_FIELDS = tuple(NODE_RECORD_OFFSETS)

# Vector block head, 64-aligned; dimension float32 values follow.
VECTOR_HEAD = struct.Struct("<II")
VECTOR_HEAD_OFFSETS = {
    "dimension": 0,
    "reserved": 4,
}
VECTOR_HEAD_FIELDS = tuple(VECTOR_HEAD_OFFSETS)

# Text block head, 8-aligned; length bytes and one 0 byte follow.
TEXT_HEAD = struct.Struct("<II")
TEXT_HEAD_OFFSETS = {
    "length": 0,
    "reserved": 4,
}
TEXT_HEAD_FIELDS = tuple(TEXT_HEAD_OFFSETS)

# Edge list head, 8-aligned; capacity edge entries follow.
EDGE_LIST_HEAD = struct.Struct("<II")
EDGE_LIST_HEAD_OFFSETS = {
    "count": 0,
    "capacity": 4,
}
EDGE_LIST_HEAD_FIELDS = tuple(EDGE_LIST_HEAD_OFFSETS)

# Edge entry.
EDGE_ENTRY = struct.Struct("<QfI")
EDGE_ENTRY_OFFSETS = {
    "target": 0,
    "weight": 8,
    "flag": 12,
}
EDGE_ENTRY_FIELDS = tuple(EDGE_ENTRY_OFFSETS)

# Metadata entry head, 8-aligned; the key and value bytes follow.
METADATA_HEAD = struct.Struct("<QII")
METADATA_HEAD_OFFSETS = {
    "next": 0,
    "key_length": 8,
    "value_length": 12,
}
METADATA_HEAD_FIELDS = tuple(METADATA_HEAD_OFFSETS)

# Link block head, 8-aligned; top_level + 1 u64 level-list offsets follow.
LINK_HEAD = struct.Struct("<iI")
LINK_HEAD_OFFSETS = {
    "top_level": 0,
    "reserved": 4,
}
LINK_HEAD_FIELDS = tuple(LINK_HEAD_OFFSETS)

# Level list head, 8-aligned; capacity level entries follow.
LEVEL_LIST_HEAD = struct.Struct("<II")
LEVEL_LIST_HEAD_OFFSETS = {
    "count": 0,
    "capacity": 4,
}
LEVEL_LIST_HEAD_FIELDS = tuple(LEVEL_LIST_HEAD_OFFSETS)

# Level entry.
LEVEL_ENTRY = struct.Struct("<QfI")
LEVEL_ENTRY_OFFSETS = {
    "node": 0,
    "distance": 8,
    "reserved": 12,
}
LEVEL_ENTRY_FIELDS = tuple(LEVEL_ENTRY_OFFSETS)

# Deletion log entry, 8-aligned, chained from the header's last_deletion.
DELETION_ENTRY = struct.Struct("<QQ")
DELETION_ENTRY_OFFSETS = {
    "node": 0,
    "next": 8,
}
DELETION_ENTRY_FIELDS = tuple(DELETION_ENTRY_OFFSETS)


def align_up(value: int, alignment: int) -> int:
    return (value + alignment - 1) & ~(alignment - 1)


def vector_block_size(dimension: int) -> int:
    return 64 + 4 * dimension


def text_block_size(length: int) -> int:
    return 9 + length


def edge_list_size(capacity: int) -> int:
    return 8 + 16 * capacity


def level_list_size(capacity: int) -> int:
    return 8 + 16 * capacity


def link_block_size(top_level: int) -> int:
    return 8 + 8 * (top_level + 1)


def metadata_entry_size(key_length: int, value_length: int) -> int:
    return 16 + key_length + value_length


def values_offset(vector: int) -> int:
    """File offset of the values of the vector block at ``vector``."""
    return vector + 8


def text_bytes_offset(text: int) -> int:
    return text + 8


def edge_entry_offset(list_at: int, i: int) -> int:
    return list_at + 8 + 16 * i


def level_entry_offset(list_at: int, i: int) -> int:
    return list_at + 8 + 16 * i


def level_slot_offset(block: int, level: int) -> int:
    return block + 8 + 8 * level


def metadata_bytes_offset(entry: int) -> int:
    return entry + 16


def text_after_vector(vector: int, dimension: int) -> int:
    return align_up(vector + vector_block_size(dimension), BLOCK_ALIGNMENT)


def record_after_vector(vector: int, dimension: int) -> int:
    return align_up(vector + vector_block_size(dimension), NODE_ALIGNMENT)


def record_after_text(text: int, length: int) -> int:
    return align_up(text + text_block_size(length), NODE_ALIGNMENT)
