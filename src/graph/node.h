// Node records with their vector and text blocks, the node chain, and the
// one check that tells whether an offset is a node.
//
// Owns: NodeRecord (64 bytes, 64-aligned), VectorBlock (64 + 4*dim bytes,
// 64-aligned), TextBlock (length + 9 bytes, 8-aligned), create_node,
// write_text_block, push_node, find_node.
//
// Layout rule that find_node relies on: node creation allocates the vector
// block, the text block (when the text is not empty) and the record back to
// back, each at the next offset of its alignment, and nothing else allocates
// in between (every allocating operation holds the engine lock exclusively).
//
// Invariants of a node record: vector != 0; next is 0 or a smaller 64-aligned
// offset; edges, links and metadata are 0 or 8-aligned offsets between the
// record's end and write_offset; flags has no bit but the tombstone; the
// reserved word is 0. id, next, vector and text never change after creation.
//
// Thread safety: find_node and the readers take no lock; the fields that
// change after creation (edges, links, flags, metadata) are accessed through
// atomic_ref. create_node requires external synchronization (the exclusive
// engine lock): two pushes onto the chain must not overlap.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "storage/region.h"

namespace quarnel {

inline constexpr uint32_t kTombstone = 1u << 0;

struct NodeRecord {
  uint64_t id;
  uint64_t next;      // node created just before this one; 0 ends the chain
  uint64_t edges;     // atomic: edge list, 0 = none
  uint64_t vector;    // vector block, never 0
  uint64_t links;     // atomic: link block of the index, 0 = not indexed
  uint32_t flags;     // atomic: bit 0 tombstone
  uint32_t reserved;
  uint64_t text;      // text block, 0 = empty text
  uint64_t metadata;  // newest metadata entry, 0 = none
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

struct VectorBlock {
  uint32_t dimension;
  uint32_t reserved;  // never written, never read
  // dimension float32 values follow, then 56 bytes of slack.
};
static_assert(sizeof(VectorBlock) == 8);
inline constexpr uint64_t vector_block_size(uint64_t dimension) { return 64 + 4 * dimension; }

struct TextBlock {
  uint32_t length;
  uint32_t reserved;  // written 0
  // length bytes follow, then one 0 byte.
};
static_assert(sizeof(TextBlock) == 8);
inline constexpr uint64_t text_block_size(uint64_t length) { return length + 9; }

inline constexpr uint64_t align_up(uint64_t x, uint64_t alignment) {
  return (x + alignment - 1) & ~(alignment - 1);
}

// A node found by find_node: its record and its stored vector.
struct Node {
  NodeRecord* record = nullptr;
  uint64_t offset = 0;
  float* values = nullptr;
  uint32_t dimension = 0;

  explicit operator bool() const { return record != nullptr; }
  bool tombstoned() const { return (atomic(record->flags).load() & kTombstone) != 0; }
  uint64_t links() const { return atomic(record->links).load(); }
  uint64_t edges() const { return atomic(record->edges).load(); }
};

// The node at offset, or an empty Node when offset is not the offset of a
// record laid out by node creation inside the allocated space. O(1), no lock.
// Reads only inside the mapping, whatever the offset and the file hold.
Node find_node(const Region& region, uint64_t offset);

// The same with the end of the allocated space given, for a caller that
// holds the engine lock and so sees no allocation meanwhile (the hot path of
// the layer search).
inline Node find_node_within(const Region& region, uint64_t offset, uint64_t limit);

// Creates a node and pushes it onto the chain; returns its offset.
// Throws std::length_error when the embedding or the text does not fit the
// file's 32-bit lengths (nothing allocated), and "Disk Full: Increase file
// size" from the allocator (blocks allocated before stay as lost space).
// REQUIRES: the exclusive engine lock.
uint64_t create_node(const Region& region, uint64_t id, std::span<const float> values,
                     std::string_view text, BeforePublish before_publish = {});

// Text block for text, or 0 for an empty text.
uint64_t write_text_block(const Region& region, std::string_view text);

// Puts the node at the head of the node chain and counts it.
// REQUIRES: the exclusive engine lock.
void push_node(const Region& region, uint64_t offset);

// The node's text bytes; empty for a node without text.
std::string_view node_text(const Region& region, const Node& node);

// Throws std::length_error(message) unless length fits an unsigned 32-bit
// field of the file.
void check_length_fits(uint64_t length, const char* message);

// --- implementation ---------------------------------------------------------

// The node check, with the end of the allocated space read by limit() once
// the record's fields are loaded.
template <class Limit>
inline Node check_node(const Region& region, uint64_t offset, Limit&& limit_of) {
  constexpr auto relaxed = std::memory_order_relaxed;
  // The record must lie inside the mapping before anything of it is read.
  if (offset < kHeaderSize + 64 || (offset & 63) != 0 || offset > region.size() - 64) return {};
  NodeRecord* rec = region.at<NodeRecord>(offset);
  const uint64_t next = atomic(rec->next).load(relaxed);
  const uint64_t vector = atomic(rec->vector).load(relaxed);
  const uint64_t text = atomic(rec->text).load(relaxed);
  const uint32_t reserved = atomic(rec->reserved).load(relaxed);
  const uint64_t edges = atomic(rec->edges).load();
  const uint64_t links = atomic(rec->links).load();
  const uint64_t metadata = atomic(rec->metadata).load();
  const uint32_t flags = atomic(rec->flags).load();
  const uint64_t limit = limit_of();

  if (offset + 64 > limit) return {};
  if (reserved != 0 || (flags & ~kTombstone) != 0) return {};
  if (next != 0 && ((next & 63) != 0 || next >= offset)) return {};
  auto owned = [&](uint64_t field) {
    return field == 0 || ((field & 7) == 0 && field >= offset + 64 && field < limit);
  };
  if (!owned(edges) || !owned(links) || !owned(metadata)) return {};

  // Vector block, then text block, then the record, back to back.
  if (vector < kHeaderSize || (vector & 63) != 0 || vector >= offset) return {};
  const uint32_t dimension = atomic(region.at<VectorBlock>(vector)->dimension).load(relaxed);
  const uint64_t vector_end = vector + vector_block_size(dimension);
  if (text == 0) {
    if (align_up(vector_end, 64) != offset) return {};
  } else {
    if (text != align_up(vector_end, 8) || text >= offset) return {};
    const uint32_t length = atomic(region.at<TextBlock>(text)->length).load(relaxed);
    if (align_up(text + text_block_size(length), 64) != offset) return {};
  }
  return Node{rec, offset, region.at<float>(vector + sizeof(VectorBlock)), dimension};
}

inline Node find_node_within(const Region& region, uint64_t offset, uint64_t limit) {
  return check_node(region, offset, [limit] { return limit; });
}

}  // namespace quarnel
