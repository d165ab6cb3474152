// Node records with their vector and text blocks, the node chain, and the
// one check that tells whether an offset is a node.
//
// Owns: create_node, write_text_block, push_node, for_each_node (the walk
// of the chain), and find_node, the validator of node records: an offset is
// a node's when a record, its vector block and its text block lie where node
// creation places them (file/layout.h: back to back) inside the allocated
// space, with sound fields.
//
// Invariants of a node record: vector != 0; next is 0 or a smaller 64-aligned
// offset; edges, links and metadata are 0 or 8-aligned offsets between the
// record's end and write_offset; flags has no bit but the tombstone; the
// reserved word is 0. id, next, vector and text never change after creation.
//
// Thread safety: find_node and the readers take no lock; the fields that
// change after creation (edges, links, flags, metadata) are accessed through
// atomic(). The writers REQUIRE the exclusive engine lock: nothing else may
// allocate between the three blocks of a node, and two pushes onto the chain
// must not overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "file/header.h"
#include "file/region.h"

namespace quarnel {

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
  uint64_t metadata() const { return atomic(record->metadata).load(); }
  // First offset past the record: the floor of the blocks the node owns.
  uint64_t end() const { return offset + sizeof(NodeRecord); }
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
uint64_t create_node(const Region& region, uint64_t id, std::span<const float> values,
                     std::string_view text, BeforePublish before_publish = {})
    REQUIRES(region.lock());

// Text block for text, or 0 for an empty text.
uint64_t write_text_block(const Region& region, std::string_view text) REQUIRES(region.lock());

// Puts the new record rec, at offset, at the head of the node chain and
// counts it.
void push_node(const Region& region, uint64_t offset, NodeRecord& rec) REQUIRES(region.lock());

// Calls visit(node) for each node of the chain, newest first, from the
// last_node read once at the start; ends at the first link that is not a
// node (find_node accepts only a next below the record, so the walk ends).
template <class Visit>
void for_each_node(const Region& region, Visit&& visit) {
  for (uint64_t at = atomic(region.header().last_node).load(); at != 0;) {
    const Node node = find_node(region, at);
    if (!node) return;
    visit(node);
    at = node.record->next;
  }
}

// Marks every plain node of the chain afresh (file/node_marks.h), for the
// dimension of the index's entry point (else of the newest node).
void rebuild_node_marks(const Region& region) REQUIRES(region.lock());

// The node's text bytes; empty for a node without text.
std::string_view node_text(const Region& region, const Node& node);

// Throws std::length_error(message) unless length fits an unsigned 32-bit
// field of the file.
void check_length_fits(uint64_t length, const char* message);

// --- implementation ---------------------------------------------------------

// The node check, with the end of the allocated space read by limit_of() once
// the record's fields are loaded (so that a field published just now, after
// its block was allocated, is accepted).
template <class Limit>
inline Node check_node(const Region& region, uint64_t offset, Limit&& limit_of) {
  constexpr auto relaxed = std::memory_order_relaxed;
  // The record must lie inside the mapping before anything of it is read;
  // its vector block lies below it.
  if (offset < kHeaderSize + kNodeAlignment) return {};
  NodeRecord* rec = region.block<NodeRecord>(offset, sizeof(NodeRecord), kNodeAlignment, region.size());
  if (rec == nullptr) return {};
  const uint64_t next = atomic(rec->next).load(relaxed);
  const uint64_t vector = atomic(rec->vector).load(relaxed);
  const uint64_t text = atomic(rec->text).load(relaxed);
  const uint32_t reserved = atomic(rec->reserved).load(relaxed);
  const uint64_t edges = atomic(rec->edges).load();
  const uint64_t links = atomic(rec->links).load();
  const uint64_t metadata = atomic(rec->metadata).load();
  const uint32_t flags = atomic(rec->flags).load();
  const uint64_t limit = limit_of();

  if (offset + sizeof(NodeRecord) > limit) return {};
  if (reserved != 0 || (flags & ~kTombstone) != 0) return {};
  if (next != 0 && ((next & (kNodeAlignment - 1)) != 0 || next >= offset)) return {};
  const uint64_t end = offset + sizeof(NodeRecord);
  auto owned = [&](uint64_t field) {
    return field == 0 || ((field & (kBlockAlignment - 1)) == 0 && field >= end && field < limit);
  };
  if (!owned(edges) || !owned(links) || !owned(metadata)) return {};

  // Vector block, then text block, then the record, back to back.
  auto* vb = region.block<VectorBlock>(vector, sizeof(VectorBlock), kVectorAlignment, offset);
  if (vb == nullptr) return {};
  const uint32_t dimension = atomic(vb->dimension).load(relaxed);
  if (text == 0) {
    if (record_after_vector(vector, dimension) != offset) return {};
  } else {
    if (text != text_after_vector(vector, dimension)) return {};
    auto* tb = region.block<TextBlock>(text, sizeof(TextBlock), kBlockAlignment, offset);
    if (tb == nullptr) return {};
    if (record_after_text(text, atomic(tb->length).load(relaxed)) != offset) return {};
  }
  return Node{rec, offset, values(*vb), dimension};
}

inline Node find_node_within(const Region& region, uint64_t offset, uint64_t limit) {
  return check_node(region, offset, [limit] { return limit; });
}

}  // namespace quarnel
