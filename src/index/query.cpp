/*
 * Answers nearest-neighbour queries either through the graph or by measuring a given list of
 * candidates. check_search validates the arguments for each kind of search and returns the breadth
 * to search with. The graph searches share search_level0, whose result lives in the thread's
 * scratch, and differ in how they cut or filter it; search_exact leaves the graph aside and
 * measures every usable candidate.
 */
#include "index/query.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <stdexcept>
#include <string>

#include "graph/metadata.h"

namespace quarnel {

namespace {

// The greedy descent, then the layer search of breadth ef on level 0; the
// result is left in the thread's scratch (empty for an empty index).
const std::vector<Candidate>& search_level0(const Region& region, const float* query,
                                            uint32_t dim, int32_t ef,
                                            const AllowedSet* allowed = nullptr)
    REQUIRES_SHARED(region.lock()) {
  const Kernel distance = distance_function(region.header().metric);
  Scratch& scratch = thread_scratch();
  auto& found = scratch.found;
  // Descends through the levels down to 1 and yields the node where level 0 starts; 0 means there
  // is nothing to search.
  const uint64_t ep = descend(scratch, region, distance, query, dim, 1);
  if (ep == 0) {
    found.clear();
  } else {
    search_layer(scratch, region, distance, query, dim, ep, 0, ef, found, allowed);
  }
  // A reference into the scratch, not a copy: the next search on this thread overwrites it, so
  // callers copy out what they need first.
  return found;
}

// The exact scan's reads, started ahead of its measurements: the record of
// the candidate kRecordsAhead places on (the node check reads it), then,
// once that record has arrived, its vector block, text block header and
// values kValuesAhead places on. Hints only: nothing is checked here that
// find_node does not check again.
constexpr size_t kRecordsAhead = 16;
// Smaller than kRecordsAhead, so a record has ten iterations to arrive before it is read.
// Candidate 20 has its record hinted at i = 4 and its vector and text at i = 14.
constexpr size_t kValuesAhead = 6;

void prefetch_candidates(const Region& region, const std::vector<uint64_t>& offsets, size_t i,
                         uint32_t dim) {
  if (i + kRecordsAhead < offsets.size()) region.prefetch(offsets[i + kRecordsAhead], 64);
  if (i + kValuesAhead >= offsets.size()) return;
  const uint64_t at = offsets[i + kValuesAhead];
  // Unlike a hint, the read below really touches the record, and the offset has not been checked
  // yet. One that is misaligned or outside the region is dropped here. The size is subtracted from
  // the region's end rather than added to the offset, so a huge offset cannot wrap around.
  if (at < kHeaderSize || at > region.size() - sizeof(NodeRecord) || (at & 63) != 0) return;
  const auto* rec = reinterpret_cast<const NodeRecord*>(region.base() + at);
  // Relaxed order is enough, since the two values only choose what to prefetch.
  const uint64_t vector = atomic(const_cast<uint64_t&>(rec->vector)).load(std::memory_order_relaxed);
  const uint64_t text = atomic(const_cast<uint64_t&>(rec->text)).load(std::memory_order_relaxed);
  region.prefetch(vector, sizeof(VectorBlock) + uint64_t{dim} * 4);
  if (text != 0) region.prefetch(text, 64);
}

}  // namespace

// Returns the breadth for the search, or throws. The kinds differ in strictness: kKnn refuses only
// a negative k, kFiltered refuses nothing, and the other three require k of at least 1 and finite
// query values.
int32_t check_search(SearchKind kind, const float* query, uint64_t values, int32_t k,
                     int32_t ef_search) {
  switch (kind) {
    case SearchKind::kKnn:
      if (k < 0) throw std::length_error("vector too long");
      return ef_search;
    case SearchKind::kFiltered: {
      // 4k is computed wide and saturated: a huge k asks for a wide search,
      // it must not wrap around to a narrow one.
      const int64_t wide = std::min<int64_t>(4 * int64_t{k}, INT32_MAX);
      // Filters are applied after the search and discard candidates, hence the wider breadth: k =
      // 10 with ef_search 20 searches with 40, with ef_search 50 it stays at 50.
      return static_cast<int32_t>(std::max<int64_t>(ef_search, wide));
    }
    case SearchKind::kBatch:
    case SearchKind::kAllowed:
    case SearchKind::kExact:
      break;
  }
  if (k < 1) throw std::invalid_argument("k must be at least 1, not " + std::to_string(k));
  // The exact scan has no breadth, so its ef_search is neither checked here nor used below.
  if (kind != SearchKind::kExact && ef_search < 1) {
    throw std::invalid_argument("ef_search must be at least 1, not " + std::to_string(ef_search));
  }
  for (uint64_t i = 0; i < values; ++i) {
    if (!std::isfinite(query[i])) {
      throw std::invalid_argument("query values must be finite (NaN or infinity at position " +
                                  std::to_string(i) + ")");
    }
  }
  // Raised to k so that the search can hold k results: k = 100 with ef_search 40 gives 100.
  return kind == SearchKind::kExact ? 0 : std::max(ef_search, k);
}

// Can return fewer than k results, as breadth is used as given and check_search does not raise it
// to k for kKnn.
SearchResult search_knn(const Region& region, const float* query, uint32_t dim, int32_t k,
                        int32_t breadth) {
  assert(k >= 0 && "check_search refuses a negative k");
  const std::vector<Candidate>& found = search_level0(region, query, dim, breadth);
  SearchResult out;
  const size_t n = std::min(found.size(), static_cast<size_t>(k));
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(found[i].node, found[i].distance);
  return out;
}

SearchResult search_knn_filtered(const Region& region, const float* query, uint32_t dim,
                                 int32_t k, int32_t breadth, const std::vector<Filter>& filters) {
  SearchResult out;
  // Filters see only what the search found, nearest first, so the result can fall short of k even
  // when more matching nodes exist further away.
  for (const Candidate& c : search_level0(region, query, dim, breadth)) {
    if (!matches_filters(region, c.node, filters)) continue;
    out.emplace_back(c.node, c.distance);
    if (out.size() >= static_cast<size_t>(std::max(k, 0))) break;
  }
  return out;
}

// Writes into the caller's arrays, which need room for k entries. When fewer are found, the
// remaining slots are left untouched and no count is returned, so the caller has to fill them
// beforehand to tell them apart.
void search_row(const Region& region, const float* query, uint32_t dim, int32_t k,
                int32_t breadth, uint64_t* offsets, float* distances) {
  const std::vector<Candidate>& found = search_level0(region, query, dim, breadth);
  const size_t n = std::min(found.size(), static_cast<size_t>(std::max(k, 0)));
  for (size_t i = 0; i < n; ++i) {
    offsets[i] = found[i].node;
    distances[i] = found[i].distance;
  }
}

SearchResult search_exact(const Region& region, const float* query, uint32_t dim,
                          std::span<const uint64_t> candidates, int32_t k) {
  const Kernel distance = distance_function(region.header().metric);
  // A node named twice among the candidates is measured once.
  std::vector<uint64_t> unique(candidates.begin(), candidates.end());
  // std::unique drops only adjacent duplicates, so order is required; a list that is already
  // ascending is spared the sort.
  if (!std::is_sorted(unique.begin(), unique.end())) std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  std::vector<Candidate> measured;
  measured.reserve(unique.size());
  // Read once, so that every candidate is held against the same end of written data.
  const uint64_t limit = region.write_offset();
  for (size_t i = 0; i < unique.size(); ++i) {
    prefetch_candidates(region, unique, i, dim);
    const uint64_t offset = unique[i];
    const Node node = find_node_within(region, offset, limit);
    // Unusable candidates are skipped without an error: no node at the offset, deleted, not
    // committed, or of another dimension, whose values could not be measured over dim floats.
    if (!node || node.tombstoned() || node.dimension != dim || !region.committed(offset)) continue;
    measured.push_back({distance(query, node.values, dim), offset});
  }
  const size_t n = std::min(measured.size(), static_cast<size_t>(std::max(k, 0)));
  // Only the n nearest are put in order; the rest stay unsorted, which is cheaper than a full sort
  // when k is small.
  std::partial_sort(measured.begin(), measured.begin() + n, measured.end(), pair_less);
  SearchResult out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(measured[i].node, measured[i].distance);
  return out;
}

// Hands the allowed set to the layer search itself, where search_knn_filtered discards afterwards.
// The descent is not given the set, so level 0 may be entered at a node outside it.
SearchResult search_knn_allowed(const Region& region, const float* query, uint32_t dim,
                                int32_t k, int32_t breadth, std::span<const uint64_t> allowed) {
  const AllowedSet set(allowed);
  const std::vector<Candidate>& found = search_level0(region, query, dim, breadth, &set);
  const size_t n = std::min(found.size(), static_cast<size_t>(std::max(k, 0)));
  SearchResult out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(found[i].node, found[i].distance);
  return out;
}

// Taken from the entry point's node; kNoDimension when no node is found there, as in an empty
// index.
uint32_t indexed_dimension(const Region& region) {
  const Node entry = find_node(region, atomic(region.header().entry_point).load());
  return entry ? entry.dimension : kNoDimension;
}

// All filters must hold, and a missing key fails its filter. With no filters the answer is true
// without looking at the node, so even an offset that names no node passes.
bool matches_filters(const Region& region, uint64_t offset, const std::vector<Filter>& filters) {
  if (filters.empty()) return true;
  const Node node = find_node(region, offset);
  if (!node) return false;
  for (const Filter& f : filters) {
    const auto value = find_metadata(region, node, f.first);
    if (!value || *value != f.second) return false;
  }
  return true;
}

}  // namespace quarnel
