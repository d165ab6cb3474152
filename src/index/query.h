// k-nearest-neighbour queries over the index: the plain and the filtered
// query, the batch row, the exact and the allowed-set search, and the one
// check of their arguments (check_search).
//
// All but the exact search descend the upper levels greedily from the entry
// point and run one layer search on level 0, of the breadth check_search
// returns. The filtered query keeps the matching nodes in order after that
// search, so it can return fewer than k.
//
// Thread safety: the searches REQUIRE the engine lock, shared at least;
// check_search reads only its arguments.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "index/query_types.h"
#include "index/search_layer.h"

namespace quarnel {

// The five searches of the engine, for check_search.
enum class SearchKind { kKnn, kFiltered, kBatch, kAllowed, kExact };

// The argument rules of every search, in this one place; returns the
// breadth of the level-0 search (0 for kExact, which has none).
//   kKnn       k < 0: std::length_error("vector too long"), the failure the
//              reservation of the result would meet; k = 0 finds nothing.
//              The breadth is ef_search as given, not raised to k; below 1
//              the layer search acts as with 1 (one result at most).
//   kFiltered  no failure: the breadth is max(ef_search, 4k), 4k saturated
//              at INT32_MAX, and the first match is kept, also for k <= 0.
//   kBatch, kAllowed
//              k >= 1, ef_search >= 1 and finite query values, else
//              std::invalid_argument naming the argument; the breadth is
//              max(ef_search, k).
//   kExact     k >= 1 and finite query values, as above; ef_search unused.
// values is the number of query values (n x dim for a batch).
int32_t check_search(SearchKind kind, const float* query, uint64_t values, int32_t k,
                     int32_t ef_search);

// The first k (>= 0) nodes of the level-0 search of breadth `breadth`: the
// nearest live nodes to query, ascending.
SearchResult search_knn(const Region& region, const float* query, uint32_t dim, int32_t k,
                        int32_t breadth) REQUIRES_SHARED(region.lock());

// The nodes of the level-0 search of breadth `breadth` that match every
// filter, in order, stopping once k are kept (the first match is always
// kept, also for k <= 0).
SearchResult search_knn_filtered(const Region& region, const float* query, uint32_t dim,
                                 int32_t k, int32_t breadth, const std::vector<Filter>& filters)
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
// (any order), at most k. The other nodes are walked through, but unlike
// tombstones, which always join the candidates, they join them only when
// they would qualify as results (index/search_layer.h, AllowedSet).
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
