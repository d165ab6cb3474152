#include "index/search_layer.h"

#include <algorithm>

#include "index/visited_set.h"

namespace quarnel {

namespace {

struct Scratch {
  VisitedSet visited;
  std::vector<Candidate> candidates;  // min-heap
  std::vector<Candidate> results;     // max-heap
};

thread_local Scratch scratch;

inline bool pair_greater(const Candidate& a, const Candidate& b) { return pair_less(b, a); }

}  // namespace

void search_layer(const IndexStore& store, Kernel distance, const float* query, uint32_t dim,
                  uint64_t entry, int32_t level, int32_t ef, std::vector<Candidate>& out) {
  out.clear();
  const Node start = store.node(entry);
  if (!start) return;

  Scratch& s = scratch;
  s.visited.clear();
  s.candidates.clear();
  s.results.clear();
  auto& candidates = s.candidates;
  auto& results = s.results;
  const size_t breadth = ef > 0 ? static_cast<size_t>(ef) : 0;

  const float d0 = distance_to(distance, query, dim, start);
  candidates.push_back({d0, entry});
  if (!start.tombstoned()) results.push_back({d0, entry});
  s.visited.insert(entry);

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), pair_greater);
    const Candidate current = candidates.back();
    candidates.pop_back();
    if (!results.empty() && current.distance > results.front().distance &&
        results.size() >= breadth) {
      break;
    }
    const Node node = current.node == entry ? start : store.node(current.node);
    if (!node) continue;
    for (const LevelEntry& link : store.neighbours(node, level)) {
      const uint64_t n = atomic(const_cast<uint64_t&>(link.node)).load(std::memory_order_relaxed);
      if (!s.visited.insert(n)) continue;
      const Node next = store.node(n);
      if (!next || next.dimension != dim) continue;
      const float d = distance(query, next.values, dim);
      const bool tombstoned = next.tombstoned();
      const bool qualifies =
          results.empty() || results.front().distance > d || results.size() < breadth;
      if (!qualifies && !tombstoned) continue;
      candidates.push_back({d, n});
      std::push_heap(candidates.begin(), candidates.end(), pair_greater);
      if (qualifies && !tombstoned) {
        results.push_back({d, n});
        std::push_heap(results.begin(), results.end(), pair_less);
        if (results.size() > breadth) {
          std::pop_heap(results.begin(), results.end(), pair_less);
          results.pop_back();
        }
      }
    }
  }
  std::sort_heap(results.begin(), results.end(), pair_less);
  out.assign(results.begin(), results.end());
}

}  // namespace quarnel
