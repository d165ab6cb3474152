// The k-NN search of a subset of the nodes (a filter's matches) that walks
// the subset alone: on level 0 it expands only nodes of the subset (and the
// entry), and finds the next ones among the neighbours of each expanded
// node and, past a neighbour outside the subset, among that neighbour's own
// neighbours (two hops), up to max_links new ones per expansion, those one
// hop away first. Only subset nodes are measured, so a search costs about
// what a plain search of the same breadth costs, whatever share of the nodes
// the subset holds, as long as two hops reach enough of it (a share of a few
// percent and more with 16 links a level); below that the caller scans the
// subset exactly.
//
// Invariants of its answer: as search_knn_allowed's (ascending by pair_less,
// only live subset nodes of the query's dimension, at most k); subset
// offsets that are not node offsets are never returned.
//
// Thread safety: REQUIRES the engine lock, shared at least; the working
// memory (the thread's scratch and membership bits) is per thread.
#pragma once

#include <cstdint>
#include <span>

#include "index/query_types.h"
#include "index/search_layer.h"

namespace quarnel {

// The first k nodes of a level-0 walk of the subset of breadth `breadth`
// (the greedy descent above it is search_knn's).
SearchResult search_knn_subset(const Region& region, const float* query, uint32_t dim, int32_t k,
                               int32_t breadth, std::span<const uint64_t> subset)
    REQUIRES_SHARED(region.lock());

}  // namespace quarnel
