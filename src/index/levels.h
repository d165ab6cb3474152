// The layered link structure of the vector index: link blocks, level lists,
// the level draw, and the two primitives that build the graph by hand.
//
// Owns: LinkBlock (8 + 8 * (top_level + 1) bytes, 8-aligned) and LevelList
// (8 + 16 * capacity bytes, 8-aligned) with their LevelEntry slots.
//
// Invariants: a node's links field is 0 or its current link block; a link
// block has top_level >= 0 and one slot per level 0..top_level, each 0 or a
// level list; a level list has count <= capacity, and a published list is
// changed only by the in-place substitution of one entry (add_hnsw_link on a
// full list); every other change publishes a new list by one atomic store of
// the slot.
//
// Thread safety: readers take the engine lock shared and see each list old or
// new; the writers here require the exclusive engine lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>

#include "graph/node.h"

namespace quarnel {

struct LinkBlock {
  int32_t top_level;
  uint32_t reserved;  // never written, never read
  // top_level + 1 slots of uint64_t level list offsets follow.
};
static_assert(sizeof(LinkBlock) == 8);
inline constexpr uint64_t link_block_size(int64_t top_level) { return 8 + 8 * (top_level + 1); }

struct LevelList {
  uint32_t count;
  uint32_t capacity;
  // capacity LevelEntry slots follow; those from count on are not initialised.
};
static_assert(sizeof(LevelList) == 8);

struct LevelEntry {
  uint64_t node;
  float distance;     // owner to neighbour, as given when the link was made
  uint32_t reserved;  // written 0
};
static_assert(sizeof(LevelEntry) == 16);
static_assert(offsetof(LevelEntry, node) == 0);
static_assert(offsetof(LevelEntry, distance) == 8);
static_assert(offsetof(LevelEntry, reserved) == 12);

inline constexpr uint64_t level_list_size(uint64_t capacity) { return 8 + 16 * capacity; }

// Draws a top level with P(L >= l) = max_links^-l from two outputs of rng.
int32_t random_level(std::mt19937& rng, uint32_t max_links);

// Gives the node a fresh, empty link block of a random top level, and makes
// it the entry point when that level is above the index's top.
// Throws "Invalid node offset" for an offset that is not a node's.
// REQUIRES: the exclusive engine lock.
void init_hnsw(const Region& region, std::mt19937& rng, uint64_t node,
               BeforePublish before_publish = {});

// Adds the directed link node -> target on level: appends into a new list
// while the list holds fewer than max_links entries, else substitutes the
// entry with the greatest stored distance (the lowest index among equals)
// when that distance is strictly greater than distance. Does nothing for a
// node without link block or a level outside 0..top_level.
// Throws "Invalid node offset" when node or target is not a node's.
// REQUIRES: the exclusive engine lock.
void add_hnsw_link(const Region& region, uint64_t node, int32_t level, uint64_t target,
                   float distance, BeforePublish before_publish = {});

}  // namespace quarnel
