/*
 * Answers a nearest-neighbour query restricted to a given list of node offsets, by a best-first
 * walk of the level-0 links. The descent supplies the entry, SubsetBits marks the wanted offsets,
 * and for each expanded node gather_subset_neighbours returns the new offsets to check and
 * measure. Two heaps in the thread's scratch drive the loop: the nearest candidate is expanded
 * next, and the worst kept result sets the bound for admission and stopping. The scratch's visited
 * set is shared by the walk and the gathering, so it must be cleared before the first expansion.
 */
#include "index/subset_search.h"

#include <algorithm>
#include <cassert>
#include <vector>

namespace quarnel {

namespace {

// With the standard heap functions this order puts the farthest pair at the front, as the results
// heap needs; PairGreater swaps the arguments so that the nearest candidate comes first.
struct PairLess {
  bool operator()(const Candidate& a, const Candidate& b) const { return pair_less(a, b); }
};
struct PairGreater {
  bool operator()(const Candidate& a, const Candidate& b) const { return pair_less(b, a); }
};

// A node's record, link block and first level list lie side by side when
// insertion made them (search_layer.cpp fetches the same neighbourhood).
constexpr uint64_t kRecordNeighbourhood = 384;

// Membership of the subset: one bit per 64-byte line of the file, kept per
// thread and cleared bit by bit after each search (a subset is much smaller
// than the file).
class SubsetBits {
 public:
  SubsetBits(std::span<const uint64_t> subset, uint64_t limit) : subset_(subset) {
    // One word covers 64 lines of 64 bytes, so 4096 bytes. A limit of 1000000 gives 15625 lines,
    // 244 full words and one more for the rest: 245.
    const size_t words = static_cast<size_t>((limit >> 6) / 64 + 1);
    if (bits().size() < words) bits().resize(words, 0);
    words_ = bits().data();
    count_ = words;
    for (const uint64_t offset : subset) {
      if (in_range(offset)) words_[word(offset)] |= bit(offset);
    }
  }
  // Zeroing whole words is enough, as every bit in them came from this subset. The subset's memory
  // must therefore stay alive and unchanged until here, and a thread may hold only one such object
  // at a time, since the words are shared.
  ~SubsetBits() {
    for (const uint64_t offset : subset_) {
      if (in_range(offset)) words_[word(offset)] = 0;
    }
  }
  SubsetBits(const SubsetBits&) = delete;
  SubsetBits& operator=(const SubsetBits&) = delete;

  bool contains(uint64_t offset) const {
    return in_range(offset) && (words_[word(offset)] & bit(offset)) != 0;
  }

 private:
  static std::vector<uint64_t>& bits() {
    thread_local std::vector<uint64_t> words;
    return words;
  }
  // An offset off the 64-byte grid would alias the bit of its line's start, so it is refused.
  // Offset 4224 maps to word 1, bit 2.
  bool in_range(uint64_t offset) const { return (offset & 63) == 0 && word(offset) < count_; }
  static size_t word(uint64_t offset) { return static_cast<size_t>(offset >> 12); }
  static uint64_t bit(uint64_t offset) { return uint64_t{1} << ((offset >> 6) & 63); }

  std::span<const uint64_t> subset_;
  uint64_t* words_ = nullptr;
  size_t count_ = 0;
};

// The subset nodes to measure from one expanded node: its unvisited subset
// neighbours, then those of its neighbours outside the subset, at most `cap`.
void gather_subset_neighbours(Scratch& s, const IndexStore& store, const SubsetBits& subset,
                              std::span<LevelEntry> links, uint64_t limit, size_t cap,
                              std::vector<uint64_t>& outside, std::vector<uint64_t>& out) {
  out.clear();
  outside.clear();
  for (size_t i = 0; i < links.size(); ++i) {
    const uint64_t n = atomic(const_cast<uint64_t&>(links[i].node)).load(std::memory_order_relaxed);
    if (subset.contains(n)) {
      if (s.visited.insert(n)) out.push_back(n);
    } else if (s.visited.insert(n)) {
      // Marked as visited, an outside node is hopped through at most once per search.
      outside.push_back(n);
      store.region().prefetch(n, kRecordNeighbourhood);
    }
  }
  // Direct subset neighbours are all taken, even past cap; cap only limits what the second hop
  // adds.
  for (size_t i = 0; i < outside.size() && out.size() < cap; ++i) {
    const Node hop = find_node_within(store.region(), outside[i], limit);
    if (!hop) continue;
    for (const LevelEntry& link : store.neighbours(hop, 0)) {
      const uint64_t n = atomic(const_cast<uint64_t&>(link.node)).load(std::memory_order_relaxed);
      // Membership is tested first, so a non-member seen here stays unvisited and can still serve
      // as a hop later.
      if (subset.contains(n) && s.visited.insert(n)) {
        out.push_back(n);
        if (out.size() >= cap) break;
      }
    }
  }
}

}  // namespace

SearchResult search_knn_subset(const Region& region, const float* query, uint32_t dim, int32_t k,
                               int32_t breadth, std::span<const uint64_t> subset) {
  const Kernel distance = distance_function(region.header().metric);
  Scratch& s = thread_scratch();
  SearchResult out;
  const uint64_t entry = descend(s, region, distance, query, dim, 1);
  if (entry == 0 || subset.empty() || k <= 0) return out;
  const IndexStore store(region);
  const Node start = store.node(entry);
  if (!start) return out;

  const uint64_t limit = region.write_offset();
  const SubsetBits members(subset, limit);
  const size_t width = breadth > 0 ? static_cast<size_t>(breadth) : 1;
  const size_t cap = std::max<size_t>(store.max_links(), 1);
  const uint64_t vector_bytes = uint64_t{dim} * 4;

  s.visited.clear();
  auto& candidates = s.candidates;
  auto& results = s.results;
  candidates.clear();
  results.clear();
  const float d0 = distance_to(distance, query, dim, start);
  candidates.push_back({d0, entry});
  if (!start.tombstoned() && members.contains(entry) && start.dimension == dim) {
    results.push_back({d0, entry});
  }
  s.visited.insert(entry);

  thread_local std::vector<uint64_t> batch;
  thread_local std::vector<uint64_t> outside;
  std::vector<Node>& nodes = s.kept_nodes;
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), PairGreater());
    const Candidate current = candidates.back();
    candidates.pop_back();
    // Every remaining candidate is at least this far, so none can improve a full result set.
    if (results.size() >= width && current.distance > results.front().distance) break;
    if (!candidates.empty()) region.prefetch(candidates.front().node, kRecordNeighbourhood);
    const Node node = current.node == entry ? start : find_node_within(region, current.node, limit);
    if (!node) continue;
    gather_subset_neighbours(s, store, members, store.neighbours(node, 0), limit, cap, outside,
                             batch);

    // Validating and prefetching the whole batch before measuring lets the vector loads overlap.
    nodes.clear();
    for (const uint64_t n : batch) {
      const Node next = find_node_within(region, n, limit);
      if (!next || next.dimension != dim) continue;
      region.prefetch(values_offset(atomic(next.record->vector).load(std::memory_order_relaxed)),
                      vector_bytes);
      nodes.push_back(next);
    }
    for (const Node& next : nodes) {
      const float d = distance(query, next.values, dim);
      // With width 2 and kept distances 1.0 and 3.0, 2.0 enters and evicts 3.0, while another 3.0
      // is skipped.
      const bool qualifies = results.size() < width || d < results.front().distance;
      if (!qualifies) continue;
      candidates.push_back({d, next.offset});
      std::push_heap(candidates.begin(), candidates.end(), PairGreater());
      if (next.tombstoned()) continue;  // walked through, never returned
      results.push_back({d, next.offset});
      std::push_heap(results.begin(), results.end(), PairLess());
      if (results.size() > width) {
        std::pop_heap(results.begin(), results.end(), PairLess());
        results.pop_back();
      }
    }
  }
  std::sort_heap(results.begin(), results.end(), PairLess());
  // At most min(k, width) nodes are returned.
  const size_t n = std::min(results.size(), static_cast<size_t>(k));
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(results[i].node, results[i].distance);
  return out;
}

}  // namespace quarnel
