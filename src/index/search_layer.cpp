#include "index/search_layer.h"

#include <algorithm>
#include <cassert>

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

// A node's record, link block and first level list lie side by side when
// insertion made them; fetching them early hides most of an expansion's
// latency.
constexpr uint64_t kRecordNeighbourhood = 384;

// A neighbour's vector is fetched in two steps: its first lines when the
// list is read, the whole of it a few measurements ahead of its own. Asking
// for every line of every neighbour at once filled the processor's queue of
// outstanding misses and stalled the list pass on it (about 10% of a query
// at dim 256); the whole-vector fetches now overlap the distances.
constexpr uint64_t kLeadBytes = 128;
constexpr size_t kMeasureAhead = 4;

}  // namespace

void search_layer(Scratch& s, const Region& region, Kernel distance, const float* query,
                  uint32_t dim, uint64_t entry, int32_t level, int32_t ef,
                  std::vector<Candidate>& out, const AllowedSet* allowed) {
  out.clear();
  const IndexStore store(region);
  const Node start = store.node(entry);
  if (!start) return;

  s.visited.clear();
  s.candidates.clear();
  s.results.clear();
  auto& candidates = s.candidates;
  auto& results = s.results;
  const size_t breadth = ef > 0 ? static_cast<size_t>(ef) : 0;
  const uint64_t limit = region.write_offset();  // nothing allocates during a search
  const uint64_t vector_bytes = uint64_t{dim} * 4;
  // A marked node's vector block lies right before its record, both on a
  // line boundary: its values start at the same place in a line, and their
  // first lines and the whole of them touch the same number of lines. The
  // lead stays inside the values (a short vector may be the file's last).
  const uint64_t marked_lead_lines =
      Region::lines_to_prefetch(values_offset(0), std::min(kLeadBytes, vector_bytes));
  const auto marked_lines =
      static_cast<uint32_t>(Region::lines_to_prefetch(values_offset(0), vector_bytes));
  // Plain nodes of the query's dimension are reached without their records.
  const NodeMarks* marks = region.marks();
  if (marks != nullptr && marks->dimension() != dim) marks = nullptr;
  const Kernel4 four = four_at_once(distance);

  // Nodes walked through but never returned: tombstones, nodes of a write
  // not yet committed (file/region.h), and with `allowed` the nodes outside
  // it.
  auto returnable = [allowed, &region](const Node& n) {
    return !n.tombstoned() && region.committed(n.offset) &&
           (allowed == nullptr || allowed->contains(n.offset));
  };
  const float d0 = distance_to(distance, query, dim, start);
  candidates.push_back({d0, entry});
  if (returnable(start)) results.push_back({d0, entry});
  s.visited.insert(entry);

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), PairGreater());
    const Candidate current = candidates.back();
    candidates.pop_back();
    if (!results.empty() && current.distance > results.front().distance &&
        results.size() >= breadth) {
      break;
    }
    if (!candidates.empty()) region.prefetch(candidates.front().node, kRecordNeighbourhood);
    const Node node = current.node == entry ? start : store.node(current.node);
    if (!node) continue;
    const std::span<LevelEntry> links = store.neighbours(node, level);

    // Passes over the list, each starting the memory reads of the next:
    // gather the unvisited neighbours as visits in list order, taking each
    // one marked plain as it is and fetching the record of each other one,
    // with the first lines of every vector; check the records of the others
    // in their places, dropping those that are not nodes of the query's
    // dimension; then measure, in list order, fetching each whole vector a
    // few measurements ahead. A node without text keeps its vector right
    // before its record, so the vector is fetched at its likely place along
    // with the record. The passes write into arrays sized once per list.
    const size_t width = links.size();
    if (s.fresh.size() < width) s.fresh.resize(width);
    if (s.visits.size() < width) s.visits.resize(width);
    size_t* const fresh = s.fresh.data();
    Visit* const visits = s.visits.data();
    size_t fresh_count = 0;
    size_t visit_count = 0;
    for (const LevelEntry& link : links) {
      const uint64_t n = atomic(const_cast<uint64_t&>(link.node)).load(std::memory_order_relaxed);
      if (!s.visited.insert(n)) continue;
      const uint64_t at = values_offset(vector_before_record(n, dim));
      if (const uint32_t state = marks ? marks->state(n) : NodeMarks::kUnmarked;
          state != NodeMarks::kUnmarked) {
        visits[visit_count++] = {n, region.marked_values(n, dim), at, marked_lines,
                                 state == NodeMarks::kDead || !region.committed(n)};
        region.prefetch_lines(at, marked_lead_lines);
      } else {
        fresh[fresh_count++] = visit_count;
        visits[visit_count++].offset = n;
        region.prefetch(n, sizeof(NodeRecord));
        region.prefetch(at, kLeadBytes);
      }
    }
    bool rejected = false;
    for (size_t i = 0; i < fresh_count; ++i) {
      Visit& visit = visits[fresh[i]];
      const Node next = find_node_within(region, visit.offset, limit);
      if (!next || next.dimension != dim) {
        visit.values = nullptr;
        rejected = true;
        continue;
      }
      const uint64_t vector = atomic(next.record->vector).load(std::memory_order_relaxed);
      if (vector != vector_before_record(next.offset, dim)) {
        region.prefetch(values_offset(vector), kLeadBytes);
      }
      const auto lines =
          static_cast<uint32_t>(Region::lines_to_prefetch(values_offset(vector), vector_bytes));
      visit = {next.offset, next.values, values_offset(vector), lines,
               next.tombstoned() || !region.committed(next.offset)};
    }
    if (rejected) {
      visit_count = static_cast<size_t>(
          std::remove_if(visits, visits + visit_count,
                         [](const Visit& v) { return v.values == nullptr; }) -
          visits);
    }
    // Every visit's values were validated (a mark or a node check).
    for (size_t i = 0; i < visit_count && i < kMeasureAhead; ++i) {
      region.prefetch_lines(visits[i].values_at, visits[i].lines);
    }
    auto fetch_ahead = [&](size_t i) {
      if (i + kMeasureAhead < visit_count) {
        const Visit& ahead = visits[i + kMeasureAhead];
        region.prefetch_lines(ahead.values_at, ahead.lines);
      }
    };
    auto consider = [&](const Visit& next, float d) {
      const bool tombstoned = next.dead;
      const bool qualifies =
          results.size() < breadth || results.empty() || results.front().distance > d;
      if (!qualifies && !tombstoned) return;
      candidates.push_back({d, next.offset});
      std::push_heap(candidates.begin(), candidates.end(), PairGreater());
      if (qualifies && !tombstoned && (allowed == nullptr || allowed->contains(next.offset))) {
        results.push_back({d, next.offset});
        std::push_heap(results.begin(), results.end(), PairLess());
        if (results.size() > breadth) {
          std::pop_heap(results.begin(), results.end(), PairLess());
          results.pop_back();
        }
      }
    };
    // Four at a time: their reads overlap, and no branch on a distance comes
    // between them. Each is then taken in list order as one at a time would.
    size_t i = 0;
    if (four != nullptr) {
      for (; i + 4 <= visit_count; i += 4) {
        for (size_t j = 0; j < 4; ++j) fetch_ahead(i + j);
        const float* vectors[4] = {visits[i].values, visits[i + 1].values, visits[i + 2].values,
                                   visits[i + 3].values};
        float d[4];
        four(query, vectors, dim, d);
        for (size_t j = 0; j < 4; ++j) consider(visits[i + j], d[j]);
      }
    }
    for (; i < visit_count; ++i) {
      fetch_ahead(i);
      consider(visits[i], distance(query, visits[i].values, dim));
    }
  }
  std::sort_heap(results.begin(), results.end(), PairLess());
  out.assign(results.begin(), results.end());
  assert(std::is_sorted(out.begin(), out.end(), pair_less));
}

uint64_t descend(Scratch& scratch, const Region& region, Kernel distance, const float* query,
                 uint32_t dim, int32_t lowest) {
  const IndexStore store(region);
  auto& found = scratch.found;
  uint64_t ep = store.entry_point();
  const int32_t top = store.max_level();
  if (ep == 0 || top < 0) return 0;
  for (int32_t lc = top; lc >= lowest; --lc) {
    // Levels above the current entry's own top level only return that entry.
    const Node at = store.node(ep);
    const int32_t own_top = at ? store.top_level(at) : -1;
    if (own_top < lc) {
      if (own_top < lowest) break;
      lc = own_top;
    }
    search_layer(scratch, region, distance, query, dim, ep, lc, 1, found);
    if (!found.empty()) ep = found.front().node;
  }
  return ep;
}

}  // namespace quarnel
