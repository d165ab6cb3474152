// The layered structure of the vector index: the level draw, and the two
// primitives that build the graph by hand (init_hnsw, add_hnsw_link).
//
// Owns: the meaning of a node's link block (file/layout.h): a node's links
// field is 0 or its current link block; a link block has 0 <= top_level <=
// kMaxLevel and one slot per level, each 0 or a level list with count <=
// capacity. How entries get into a list is owned by index/links.h.
//
// Thread safety: the writers here REQUIRE the exclusive engine lock.
#pragma once

#include <cstdint>
#include <random>

#include "graph/node.h"

namespace quarnel {

// Draws a top level with P(L >= l) = max_links^-l from two outputs of rng.
int32_t random_level(std::mt19937& rng, uint32_t max_links);

// Gives the node a fresh, empty link block of a random top level, and makes
// it the entry point when that level is above the index's top.
// Throws "Invalid node offset" for an offset that is not a node's.
void init_hnsw(const Region& region, std::mt19937& rng, uint64_t node,
               BeforePublish before_publish = {}) REQUIRES(region.lock());

// Adds the directed link node -> target on level by hand: appends into a new
// list while the list holds fewer than max_links entries, else substitutes
// the entry with the greatest stored distance (the lowest index among
// equals) when that distance is strictly greater than distance. Does
// nothing for a node without link block or a level outside 0..top_level.
// Throws "Invalid node offset" when node or target is not a node's.
void add_hnsw_link(const Region& region, uint64_t node, int32_t level, uint64_t target,
                   float distance, BeforePublish before_publish = {}) REQUIRES(region.lock());

}  // namespace quarnel
