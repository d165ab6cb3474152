// Insertion: a new node is created and wired into the index on each of its
// levels, in both directions, to neighbours chosen by select_neighbors.
//
// Neighbour choice: the candidates of a layer search are walked in ascending
// order and one is kept unless a neighbour kept so far is strictly closer to
// it than the new node is, until max_links are kept. This keeps links between
// clusters that the plain "closest M" rule loses, and so keeps clustered data
// searchable. A back-link into a full list re-selects that list the same way
// over its entries plus the new node.
//
// Thread safety: everything here requires the exclusive engine lock; the
// caller also runs the write brackets of the header around it.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "index/search_layer.h"

namespace quarnel {

// The candidates to link, chosen from results (ascending) by the heuristic
// above, at most m of them, in ascending order.
// REQUIRES: the engine lock.
void select_neighbors(const IndexStore& store, Kernel distance,
                      const std::vector<Candidate>& results, uint32_t m,
                      std::vector<Candidate>& selected);

// Creates the node and wires it into the index; returns its offset.
// REQUIRES: the exclusive engine lock, inside a write bracket.
uint64_t insert_node(const Region& region, std::mt19937& rng, uint64_t id,
                     std::span<const float> values, std::string_view text);

// Links an indexed node of top level `level` on each of its levels, in both
// directions, to the neighbours chosen from a layer search, and updates the
// index roots as an insertion does. The node itself is left out of the
// candidates and links that exist are not made twice, so a node that lost
// links can be wired again (top_up: the roots are then left as they are).
// REQUIRES: the exclusive engine lock; the node has a link block of top
// level `level`.
void wire_node(const Region& region, uint64_t offset, int32_t level, bool top_up);

}  // namespace quarnel
