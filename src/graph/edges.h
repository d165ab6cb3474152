// Directed, weighted edges between nodes.
//
// Owns: EdgeList (8 + 16 * capacity bytes, 8-aligned) with its EdgeEntry
// slots, and add_edge.
//
// Invariants: a list, once its offset is stored in a record's edges field, is
// never written again; 1 <= count <= capacity in every published list;
// entries 0..count-1 are in the order the edges were added; every target was
// a node when its edge was added.
//
// Thread safety: add_edge copies the old list into a new block and publishes
// it with an atomic exchange of the edges field, so lock-free readers see the
// old list or the new one, never a partial one. Two add_edge calls on one
// source must not overlap: add_edge requires the exclusive engine lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "graph/node.h"

namespace quarnel {

struct EdgeList {
  uint32_t count;
  uint32_t capacity;
  // capacity EdgeEntry slots follow.
};
static_assert(sizeof(EdgeList) == 8);

struct EdgeEntry {
  uint64_t target;
  float weight;
  uint32_t flag;  // always 1
};
static_assert(sizeof(EdgeEntry) == 16);
static_assert(offsetof(EdgeEntry, target) == 0);
static_assert(offsetof(EdgeEntry, weight) == 8);
static_assert(offsetof(EdgeEntry, flag) == 12);

inline constexpr uint64_t edge_list_size(uint64_t capacity) { return 8 + 16 * capacity; }

// Appends the edge source -> target by publishing a new list.
// Throws "Invalid node offset" when source or target is not a node (before
// anything is allocated), "Disk Full: Increase file size" from the allocator.
// REQUIRES: the exclusive engine lock.
void add_edge(const Region& region, uint64_t source, uint64_t target, float weight,
              BeforePublish before_publish = {});

// The entries of the edge list at list_offset (a value loaded once from a
// record's edges field); empty when it is 0 or not a sound list.
std::span<const EdgeEntry> edge_entries(const Region& region, uint64_t list_offset);

}  // namespace quarnel
