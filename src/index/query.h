// k-nearest-neighbour queries over the index, plain and filtered by metadata.
//
// Both descend the upper levels greedily from the entry point and run one
// layer search of breadth ef on level 0; the filtered query widens it to
// max(ef, 4k) and keeps the matching nodes in order, stopping once k are
// kept (the first match is always kept, also for k <= 0). Filtering happens
// after the search, so it can return fewer than k.
//
// Thread safety: both require the engine lock, shared at least.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "index/search_layer.h"

namespace quarnel {

using Filter = std::pair<std::string, std::string>;
using SearchResult = std::vector<std::pair<uint64_t, float>>;

// Nearest live nodes to query, at most k, ascending. Throws
// std::length_error("vector too long") for a negative k.
// REQUIRES: the engine lock.
SearchResult search_knn(const Region& region, const float* query, uint32_t dim, int32_t k,
                        int32_t ef_search);

// REQUIRES: the engine lock.
SearchResult search_knn_filtered(const Region& region, const float* query, uint32_t dim,
                                 int32_t k, int32_t ef_search,
                                 const std::vector<Filter>& filters);

// True when every (key, value) equals the current value of key on the node;
// an empty filter list matches every offset.
// REQUIRES: the engine lock.
bool matches_filters(const Region& region, uint64_t node, const std::vector<Filter>& filters);

}  // namespace quarnel
