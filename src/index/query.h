// k-nearest-neighbour queries over the index, plain and filtered by metadata.
//
// Both descend the upper levels greedily from the entry point and run one
// layer search of breadth ef on level 0; the filtered query widens it to
// max(ef, 4k) and keeps the matching nodes in order, stopping once k are
// kept (the first match is always kept, also for k <= 0). Filtering happens
// after the search, so it can return fewer than k.
//
// Thread safety: both REQUIRE the engine lock, shared at least.
#pragma once

#include <cstdint>
#include <vector>

#include "index/query_types.h"
#include "index/search_layer.h"

namespace quarnel {

// Nearest live nodes to query, at most k, ascending. Throws
// std::length_error("vector too long") for a negative k.
SearchResult search_knn(const Region& region, const float* query, uint32_t dim, int32_t k,
                        int32_t ef_search) REQUIRES_SHARED(region.lock());

SearchResult search_knn_filtered(const Region& region, const float* query, uint32_t dim,
                                 int32_t k, int32_t ef_search,
                                 const std::vector<Filter>& filters)
    REQUIRES_SHARED(region.lock());

// True when every (key, value) equals the current value of key on the node;
// an empty filter list matches every offset.
bool matches_filters(const Region& region, uint64_t node, const std::vector<Filter>& filters)
    REQUIRES_SHARED(region.lock());

}  // namespace quarnel
