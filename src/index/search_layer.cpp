#include "index/search_layer.h"

#include <algorithm>

namespace quarnel {

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

namespace {

// Comparators as types, so that the heap operations inline them.
struct PairLess {
  bool operator()(const Candidate& a, const Candidate& b) const { return pair_less(a, b); }
};
struct PairGreater {
  bool operator()(const Candidate& a, const Candidate& b) const { return pair_less(b, a); }
};

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

// Prefetches [p, p + bytes), at most 32 cache lines.
inline void prefetch_lines(const void* p, uint64_t bytes) {
  const char* c = static_cast<const char*>(p);
  const uint64_t lines = std::min<uint64_t>((bytes + 63) / 64, 32);
  for (uint64_t i = 0; i < lines; ++i) prefetch(c + 64 * i);
}

// A node's record, link block and first level list lie side by side when
// insertion made them; fetching them early hides most of an expansion's
// latency.
inline void prefetch_record(const Region& region, uint64_t offset) {
  if (offset < region.size() - 384) prefetch_lines(region.base() + offset, 384);
}

}  // namespace

void search_layer(Scratch& s, const IndexStore& store, Kernel distance, const float* query,
                  uint32_t dim, uint64_t entry, int32_t level, int32_t ef,
                  std::vector<Candidate>& out) {
  out.clear();
  const Node start = store.node(entry);
  if (!start) return;

  s.visited.clear();
  s.candidates.clear();
  s.results.clear();
  auto& candidates = s.candidates;
  auto& results = s.results;
  const Region& region = store.region();
  const size_t breadth = ef > 0 ? static_cast<size_t>(ef) : 0;
  const uint64_t limit = region.write_offset();  // nothing allocates during a search
  const uint64_t vector_bytes = uint64_t{dim} * 4;
  const uint64_t vector_span = align_up(vector_block_size(dim), 64);

  const float d0 = distance_to(distance, query, dim, start);
  candidates.push_back({d0, entry});
  if (!start.tombstoned()) results.push_back({d0, entry});
  s.visited.insert(entry);

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), PairGreater());
    const Candidate current = candidates.back();
    candidates.pop_back();
    if (!results.empty() && current.distance > results.front().distance &&
        results.size() >= breadth) {
      break;
    }
    if (!candidates.empty()) prefetch_record(region, candidates.front().node);
    const Node node = current.node == entry ? start : store.node(current.node);
    if (!node) continue;
    const std::span<LevelEntry> links = store.neighbours(node, level);

    // Three passes over the list, each starting the memory reads of the
    // next: mark the unvisited neighbours and fetch their records; check the
    // records and fetch their vectors; then measure, in list order.
    // A node without text keeps its vector right before its record, so
    // the vector is fetched at its likely place along with the record.
    s.fresh.clear();
    for (LevelEntry& link : links) {
      const uint64_t n = atomic(link.node).load(std::memory_order_relaxed);
      if (!s.visited.insert(n)) continue;
      s.fresh.push_back(n);
      if (n < region.size() - 64 && n >= vector_span) {
        prefetch(region.base() + n);
        prefetch_lines(region.base() + n - vector_span + sizeof(VectorBlock), vector_bytes);
      }
    }
    s.fresh_nodes.clear();
    for (const uint64_t n : s.fresh) {
      const Node next = find_node_within(region, n, limit);
      if (!next || next.dimension != dim) continue;
      if (next.values != reinterpret_cast<const float*>(region.base() + next.offset - vector_span +
                                                        sizeof(VectorBlock))) {
        prefetch_lines(next.values, vector_bytes);
      }
      s.fresh_nodes.push_back(next);
    }
    for (const Node& next : s.fresh_nodes) {
      const float d = distance(query, next.values, dim);
      const bool tombstoned = next.tombstoned();
      const bool qualifies =
          results.empty() || results.front().distance > d || results.size() < breadth;
      if (!qualifies && !tombstoned) continue;
      candidates.push_back({d, next.offset});
      std::push_heap(candidates.begin(), candidates.end(), PairGreater());
      if (qualifies && !tombstoned) {
        results.push_back({d, next.offset});
        std::push_heap(results.begin(), results.end(), PairLess());
        if (results.size() > breadth) {
          std::pop_heap(results.begin(), results.end(), PairLess());
          results.pop_back();
        }
      }
    }
  }
  std::sort_heap(results.begin(), results.end(), PairLess());
  out.assign(results.begin(), results.end());
}

}  // namespace quarnel
