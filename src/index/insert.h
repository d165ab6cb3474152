// Insertion: a new node is created and wired into the index on each of its
// levels, in both directions, to neighbours chosen by select_neighbors
// (index/links.h).
//
// Wiring (wire_node): the greedy descent (index/search_layer.h) down to the
// level above the node's top, then on each level from min(top, index top)
// down to 0 a layer search of breadth ef_construction, the choice of at most
// max(1, max_links / 2) neighbours (back-links of later nodes fill the
// level-0 lists up to max_links; level_cap in index/links.h), and connect()
// both ways; the entry point and top level are raised when the node's level
// is above the index's top.
//
// Thread safety: everything here REQUIRES the exclusive engine lock; the
// engine runs the write brackets of the header around an insertion. Inside
// link_rows (index/parallel_insert.h) wire_node runs on several threads at
// once under that one lock: the roots then change under their own lock.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string_view>

#include "index/search_layer.h"

namespace quarnel {

// A new row's node and its top level: the node created (create_node),
// then its level drawn (random_level); the first step of an insertion, on
// one thread (insert_node) or before linking on several (prepare_row).
struct NewRow {
  Node node;
  int32_t level = 0;
};
NewRow create_row(const Region& region, std::mt19937& rng, uint64_t id,
                  std::span<const float> values, std::string_view text) REQUIRES(region.lock());

// Creates the node and wires it into the index; returns its offset.
uint64_t insert_node(const Region& region, std::mt19937& rng, uint64_t id,
                     std::span<const float> values, std::string_view text) REQUIRES(region.lock());

// Gives the node a fresh link block of top level `level` (drawn by
// random_level) and wires it: the index part of insert_node, also used by
// the repair for a node whose link block it cut.
void index_node(const Region& region, const Node& node, int32_t level) REQUIRES(region.lock());

// Links an indexed node of top level `level` on each of its levels, in both
// directions, to the neighbours chosen from a layer search, and updates the
// index roots as an insertion does. The node itself is left out of the
// candidates and links that exist are not made twice, so a node that lost
// links can be wired again (top_up: the roots are then left as they are).
// The node must have a link block of top level `level`.
void wire_node(const Region& region, uint64_t offset, int32_t level, bool top_up)
    REQUIRES(region.lock());

}  // namespace quarnel
