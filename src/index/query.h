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
#include <span>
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

// Row r of a batch: the first k results of a search of breadth `breadth`
// into offsets[0..k) and distances[0..k) (left as they are beyond the
// results found).
void search_row(const Region& region, const float* query, uint32_t dim, int32_t k,
                int32_t breadth, uint64_t* offsets, float* distances)
    REQUIRES_SHARED(region.lock());

// The k nearest of the candidates by exact distance: live nodes whose
// vector has dim values; the others are left out. Ascending, ties by offset.
SearchResult search_exact(const Region& region, const float* query, uint32_t dim,
                          std::span<const uint64_t> candidates, int32_t k)
    REQUIRES_SHARED(region.lock());

// The level-0 search of breadth `breadth` returning only nodes in allowed
// (any order; others are walked through as tombstones are), at most k.
SearchResult search_knn_allowed(const Region& region, const float* query, uint32_t dim,
                                int32_t k, int32_t breadth, std::span<const uint64_t> allowed)
    REQUIRES_SHARED(region.lock());

// The vector length of the index's entry point, or kNoDimension for an
// empty index (or an entry that is not a node).
inline constexpr uint32_t kNoDimension = UINT32_MAX;
uint32_t indexed_dimension(const Region& region) REQUIRES_SHARED(region.lock());

// True when every (key, value) equals the current value of key on the node;
// an empty filter list matches every offset.
bool matches_filters(const Region& region, uint64_t node, const std::vector<Filter>& filters)
    REQUIRES_SHARED(region.lock());

}  // namespace quarnel
