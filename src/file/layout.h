// The file layout: every record that lives in a database file, in one place.
//
// Owns: the structs of the header and of every record kind, their sizes,
// alignments and field offsets (each checked by static_assert), and the
// accessors of what follows a record's head (its payload), including where
// node creation places a node's three blocks. No other file computes a
// payload address; python/quarnel/_layout.py is generated from this header
// (tools/layout_py.cpp).
//
// A database file: the 4096-byte header, then records handed out by the
// bump allocator (file/region.h) in the order they were written, referring to
// each other by byte offsets from the start of the file (0: none).
// Little-endian; offsets and counters u64, counts and lengths u32, levels
// i32, vectors and distances f32.
//
// Invariants: the accessors take a record whose whole extent is already
// known to lie in the mapping; they compute addresses and check nothing.
// Every offset from a caller or the file goes through Region::block() or a
// validator built on it first.
//
// Thread safety: plain data. Fields that lock-free readers load while a
// writer stores them are accessed through atomic() (std::atomic_ref).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quarnel {

// Atomic view of one field of a mapped record.
template <class T>
inline std::atomic_ref<T> atomic(T& field) {
  return std::atomic_ref<T>(field);
}

inline constexpr uint64_t align_up(uint64_t x, uint64_t alignment) {
  return (x + alignment - 1) & ~(alignment - 1);
}

// --- header -------------------------------------------------------------------

inline constexpr uint32_t kMagic = 0x51524E4Cu;  // "QRNL" read big-endian
inline constexpr uint32_t kVersion = 5;
// The oldest version opened: version 4 has the same records and 0 in the
// bytes that version 5 gave fields to, which is their valid start.
inline constexpr uint32_t kOldestVersion = 4;
inline constexpr uint64_t kHeaderSize = 4096;
inline constexpr uint32_t kDefaultMaxLinks = 16;
inline constexpr uint32_t kDefaultEfConstruction = 100;
inline constexpr uint32_t kCleanShutdown = 1u << 0;
inline constexpr uint32_t kWriteInProgress = 1u << 1;
inline constexpr size_t kChecksummedBytes = 56;  // the CRC-32 covers bytes 0..55
// share_bits: a compaction replaced (or is replacing) the file by a rename.
inline constexpr uint32_t kRetired = 1u << 0;
// share_bits: the write under way is a write_lock() scope's, whose bracket may
// hold edges, metadata and tombstones of its own new nodes (set with
// write_in_progress, cleared with it).
inline constexpr uint32_t kScopeWrites = 1u << 1;
inline constexpr uint32_t kKnownShareBits = kRetired | kScopeWrites;

struct DatabaseHeader {
  uint32_t magic;
  uint32_t version;
  uint64_t write_offset;  // atomic: bump pointer of the allocator
  uint64_t file_size;     // atomic: end of the allocatable space
  uint64_t reserved0;
  uint64_t entry_point;   // atomic: entry node of the index, 0 when empty
  int32_t max_level;      // atomic: top level of the index, -1 when empty
  uint32_t max_links;
  uint32_t ef_construction;
  uint32_t state_bits;    // atomic: bit 0 clean_shutdown, bit 1 write_in_progress
  uint32_t checksum;      // atomic: CRC-32 of bytes 0..55
  uint32_t reserved1;
  uint64_t checkpoint_write_offset;  // the recovery point (file/header.h)
  uint64_t checkpoint_entry_point;
  int32_t checkpoint_max_level;
  uint32_t reserved2;
  uint32_t metric;
  uint32_t reserved3;
  uint64_t node_count;     // atomic
  uint64_t deleted_count;  // atomic
  uint64_t last_node;      // atomic: head of the node chain
  // Outside the checksum, 0 in a new file (and in a version-4 file): the
  // state that engines sharing the file publish to each other.
  uint64_t commit_seq;     // atomic: +1 by every end of a write bracket
  uint64_t repair_gen;     // atomic: odd while a repair runs, +1 at its start and end
  uint64_t last_deletion;  // atomic: head of the deletion log, 0 = none
  uint32_t lock_seq;       // atomic: wake-up word of the write lock, a hint only
  uint32_t share_bits;     // atomic: bit 0 retired
  uint8_t reserved_tail[kHeaderSize - 152];
};
static_assert(sizeof(DatabaseHeader) == kHeaderSize);
static_assert(offsetof(DatabaseHeader, magic) == 0);
static_assert(offsetof(DatabaseHeader, version) == 4);
static_assert(offsetof(DatabaseHeader, write_offset) == 8);
static_assert(offsetof(DatabaseHeader, file_size) == 16);
static_assert(offsetof(DatabaseHeader, reserved0) == 24);
static_assert(offsetof(DatabaseHeader, entry_point) == 32);
static_assert(offsetof(DatabaseHeader, max_level) == 40);
static_assert(offsetof(DatabaseHeader, max_links) == 44);
static_assert(offsetof(DatabaseHeader, ef_construction) == 48);
static_assert(offsetof(DatabaseHeader, state_bits) == 52);
static_assert(offsetof(DatabaseHeader, checksum) == 56);
static_assert(offsetof(DatabaseHeader, reserved1) == 60);
static_assert(offsetof(DatabaseHeader, checkpoint_write_offset) == 64);
static_assert(offsetof(DatabaseHeader, checkpoint_entry_point) == 72);
static_assert(offsetof(DatabaseHeader, checkpoint_max_level) == 80);
static_assert(offsetof(DatabaseHeader, reserved2) == 84);
static_assert(offsetof(DatabaseHeader, metric) == 88);
static_assert(offsetof(DatabaseHeader, reserved3) == 92);
static_assert(offsetof(DatabaseHeader, node_count) == 96);
static_assert(offsetof(DatabaseHeader, deleted_count) == 104);
static_assert(offsetof(DatabaseHeader, last_node) == 112);
static_assert(offsetof(DatabaseHeader, commit_seq) == 120);
static_assert(offsetof(DatabaseHeader, repair_gen) == 128);
static_assert(offsetof(DatabaseHeader, last_deletion) == 136);
static_assert(offsetof(DatabaseHeader, lock_seq) == 144);
static_assert(offsetof(DatabaseHeader, share_bits) == 148);
static_assert(offsetof(DatabaseHeader, reserved_tail) == 152);

// --- node record ----------------------------------------------------------------

inline constexpr uint64_t kNodeAlignment = 64;
inline constexpr uint32_t kTombstone = 1u << 0;
// Written into the reserved word of a node record that a repair took off the
// chain (rolled back); a record whose reserved word is not 0 is no node.
inline constexpr uint32_t kRolledBack = 0x52424B44u;

struct NodeRecord {
  uint64_t id;
  uint64_t next;      // node created just before this one; 0 ends the chain
  uint64_t edges;     // atomic: edge list, 0 = none
  uint64_t vector;    // vector block, never 0
  uint64_t links;     // atomic: link block of the index, 0 = not indexed
  uint32_t flags;     // atomic: bit 0 tombstone
  uint32_t reserved;  // 0 (kRolledBack on a record a repair took off the chain)
  uint64_t text;      // text block, 0 = empty text
  uint64_t metadata;  // atomic: newest metadata entry, 0 = none
};
static_assert(sizeof(NodeRecord) == 64);
static_assert(offsetof(NodeRecord, id) == 0);
static_assert(offsetof(NodeRecord, next) == 8);
static_assert(offsetof(NodeRecord, edges) == 16);
static_assert(offsetof(NodeRecord, vector) == 24);
static_assert(offsetof(NodeRecord, links) == 32);
static_assert(offsetof(NodeRecord, flags) == 40);
static_assert(offsetof(NodeRecord, reserved) == 44);
static_assert(offsetof(NodeRecord, text) == 48);
static_assert(offsetof(NodeRecord, metadata) == 56);

// --- vector and text blocks -------------------------------------------------------

inline constexpr uint64_t kVectorAlignment = 64;
inline constexpr uint64_t kBlockAlignment = 8;  // every other block

struct VectorBlock {
  uint32_t dimension;
  uint32_t reserved;  // never written, never read
  // dimension float32 values follow, then 56 bytes of slack.
};
static_assert(sizeof(VectorBlock) == 8);
static_assert(offsetof(VectorBlock, dimension) == 0);
inline constexpr uint64_t vector_block_size(uint64_t dimension) { return 64 + 4 * dimension; }

inline float* values(VectorBlock& block) { return reinterpret_cast<float*>(&block + 1); }
// File offset of the values of the vector block at `vector`.
inline constexpr uint64_t values_offset(uint64_t vector) { return vector + sizeof(VectorBlock); }

struct TextBlock {
  uint32_t length;
  uint32_t reserved;  // written 0
  // length bytes follow, then one 0 byte.
};
static_assert(sizeof(TextBlock) == 8);
static_assert(offsetof(TextBlock, length) == 0);
inline constexpr uint64_t text_block_size(uint64_t length) { return length + 9; }

inline char* bytes(TextBlock& block) { return reinterpret_cast<char*>(&block + 1); }
inline const char* bytes(const TextBlock& block) { return reinterpret_cast<const char*>(&block + 1); }

// Where node creation places a node: the vector block at `vector` (64-aligned),
// then the text block at the next 8-aligned offset (when the text is not
// empty), then the record at the next 64-aligned offset, back to back.
// Nothing allocates in between (every allocating operation holds the engine
// lock exclusively), which is what lets find_node recognise a node from its
// own fields.
inline constexpr uint64_t text_after_vector(uint64_t vector, uint64_t dimension) {
  return align_up(vector + vector_block_size(dimension), kBlockAlignment);
}
inline constexpr uint64_t record_after_vector(uint64_t vector, uint64_t dimension) {
  return align_up(vector + vector_block_size(dimension), kNodeAlignment);
}
inline constexpr uint64_t record_after_text(uint64_t text, uint64_t length) {
  return align_up(text + text_block_size(length), kNodeAlignment);
}
// The vector block of a node without text, found from its record alone.
inline constexpr uint64_t vector_before_record(uint64_t record, uint64_t dimension) {
  return record - align_up(vector_block_size(dimension), kNodeAlignment);
}

// --- edge lists ---------------------------------------------------------------------

struct EdgeEntry {
  uint64_t target;
  float weight;
  uint32_t flag;  // always 1
};
static_assert(sizeof(EdgeEntry) == 16);
static_assert(offsetof(EdgeEntry, target) == 0);
static_assert(offsetof(EdgeEntry, weight) == 8);
static_assert(offsetof(EdgeEntry, flag) == 12);

// A list record: a head (count, capacity), then capacity entry slots, of
// which 0..count-1 are in use and the rest not initialised. Edge lists and
// level lists are lists of their entry kind.
template <class Entry>
struct List {
  uint32_t count;
  uint32_t capacity;
  // capacity Entry slots follow.
};

template <class Entry>
inline constexpr uint64_t list_size(uint64_t capacity) {
  return sizeof(List<Entry>) + sizeof(Entry) * capacity;
}

// Every slot of the list, written or not.
template <class Entry>
inline std::span<Entry> slots(List<Entry>& list) {
  return {reinterpret_cast<Entry*>(&list + 1), list.capacity};
}
// The entries in use: count loaded once, atomically, and clamped to the
// capacity, so that a count another thread or process stores meanwhile never
// leads past the block.
template <class Entry>
inline std::span<Entry> entries(List<Entry>& list) {
  const uint32_t count = atomic(list.count).load();
  const uint32_t capacity = atomic(list.capacity).load(std::memory_order_relaxed);
  return {reinterpret_cast<Entry*>(&list + 1), count < capacity ? count : capacity};
}
template <class Entry>
inline std::span<const Entry> entries(const List<Entry>& list) {
  return entries(const_cast<List<Entry>&>(list));
}

// File offset of entry i of the list at `list`.
template <class Entry>
inline constexpr uint64_t entry_offset(uint64_t list, uint64_t i) {
  return list + sizeof(List<Entry>) + sizeof(Entry) * i;
}

using EdgeList = List<EdgeEntry>;
static_assert(sizeof(EdgeList) == 8);
static_assert(offsetof(EdgeList, count) == 0);
static_assert(offsetof(EdgeList, capacity) == 4);
inline constexpr uint64_t edge_list_size(uint64_t capacity) { return list_size<EdgeEntry>(capacity); }

// --- metadata entries -----------------------------------------------------------------

struct MetadataEntry {
  uint64_t next;  // an older entry of the same node, 0 ends the chain
  uint32_t key_length;
  uint32_t value_length;
  // key bytes, then value bytes.
};
static_assert(sizeof(MetadataEntry) == 16);
static_assert(offsetof(MetadataEntry, next) == 0);
static_assert(offsetof(MetadataEntry, key_length) == 8);
static_assert(offsetof(MetadataEntry, value_length) == 12);
inline constexpr uint64_t metadata_entry_size(uint64_t key_length, uint64_t value_length) {
  return sizeof(MetadataEntry) + key_length + value_length;
}

inline char* payload(MetadataEntry& e) { return reinterpret_cast<char*>(&e + 1); }
inline std::string_view key(const MetadataEntry& e) {
  return {reinterpret_cast<const char*>(&e + 1), e.key_length};
}
inline std::string_view value(const MetadataEntry& e) {
  return {reinterpret_cast<const char*>(&e + 1) + e.key_length, e.value_length};
}

// --- index: link blocks and level lists -------------------------------------------------

// No level draw reaches 64: with max_links >= 2 the highest is 53. A link
// block claiming more is damaged.
inline constexpr int32_t kMaxLevel = 63;

struct LinkBlock {
  int32_t top_level;
  uint32_t reserved;  // never written, never read
  // top_level + 1 slots of u64 level-list offsets follow, level 0 first.
};
static_assert(sizeof(LinkBlock) == 8);
static_assert(offsetof(LinkBlock, top_level) == 0);
inline constexpr uint64_t link_block_size(int64_t top_level) {
  return sizeof(LinkBlock) + sizeof(uint64_t) * (top_level + 1);
}

// The level slots, one per level 0..top_level.
inline std::span<uint64_t> slots(LinkBlock& block) {
  return {reinterpret_cast<uint64_t*>(&block + 1), static_cast<size_t>(block.top_level) + 1};
}

struct LevelEntry {
  uint64_t node;
  float distance;     // owner to neighbour, as given when the link was made
  uint32_t reserved;  // written 0
};
static_assert(sizeof(LevelEntry) == 16);
static_assert(offsetof(LevelEntry, node) == 0);
static_assert(offsetof(LevelEntry, distance) == 8);
static_assert(offsetof(LevelEntry, reserved) == 12);

using LevelList = List<LevelEntry>;
static_assert(sizeof(LevelList) == 8);
static_assert(offsetof(LevelList, count) == 0);
static_assert(offsetof(LevelList, capacity) == 4);
inline constexpr uint64_t level_list_size(uint64_t capacity) {
  return list_size<LevelEntry>(capacity);
}

// --- deletion log ------------------------------------------------------------------------

// One tombstone set by an engine that shares the file, chained from the
// header's last_deletion, newest first; written in the write bracket of the
// deletion, so an entry at or above the committed end is not yet committed.
struct DeletionEntry {
  uint64_t node;  // the tombstoned node
  uint64_t next;  // the previous entry, a smaller offset; 0 ends the log
};
static_assert(sizeof(DeletionEntry) == 16);
static_assert(offsetof(DeletionEntry, node) == 0);
static_assert(offsetof(DeletionEntry, next) == 8);

// --- file offsets of payload items, for tools that locate fields ------------------------

inline constexpr uint64_t edge_entry_offset(uint64_t list, uint64_t i) {
  return entry_offset<EdgeEntry>(list, i);
}
inline constexpr uint64_t level_entry_offset(uint64_t list, uint64_t i) {
  return entry_offset<LevelEntry>(list, i);
}
inline constexpr uint64_t level_slot_offset(uint64_t block, uint64_t level) {
  return block + sizeof(LinkBlock) + sizeof(uint64_t) * level;
}

}  // namespace quarnel
