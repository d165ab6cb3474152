// The layer search: a best-first walk over one level of the index from one
// entry node, returning the closest live nodes found.
//
// Invariants of its answer: pairs ascending by pair_less (distance, NaN last,
// then offset); no tombstoned node (walked through, never returned); no node
// of another dimension than the query (neither returned nor expanded; the
// entry node is compared over the common length of its vector and the
// query); the walk stops at a candidate strictly farther than the farthest
// result once ef results are held. The greedy descent (descend) runs layer
// searches of breadth 1 down the upper levels; insertion and queries share
// it.
//
// Thread safety: reads only; both REQUIRE the engine lock, shared at least.
// Working memory is per thread and reused between calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "index/distance.h"
#include "index/index_store.h"
#include "index/selection_memo.h"
#include "index/visited_set.h"

namespace quarnel {

class LinkLocks;  // index/parallel_insert.h

struct Candidate {
  float distance;
  uint64_t node;
};

// Total order of pairs: by distance, NaN after every number, then by offset.
inline bool pair_less(const Candidate& a, const Candidate& b) {
  if (a.distance < b.distance) return true;
  if (b.distance < a.distance) return false;
  if (a.distance == b.distance) return a.node < b.node;
  const bool a_nan = a.distance != a.distance, b_nan = b.distance != b.distance;
  if (a_nan != b_nan) return b_nan;
  return a.node < b.node;
}

// The nodes a search may return, as a list of offsets (a filter's matches);
// a search given one walks through the other nodes without returning them.
// Unlike tombstones, which always join the candidates, they join them only
// when they would qualify as results.
class AllowedSet {
 public:
  // offsets in any order; a sorted list is used in place.
  explicit AllowedSet(std::span<const uint64_t> offsets) : sorted_(offsets) {
    if (!std::is_sorted(offsets.begin(), offsets.end())) {
      copy_.assign(offsets.begin(), offsets.end());
      std::sort(copy_.begin(), copy_.end());
      sorted_ = copy_;
    }
  }
  bool contains(uint64_t offset) const {
    return std::binary_search(sorted_.begin(), sorted_.end(), offset);
  }

 private:
  std::span<const uint64_t> sorted_;
  std::vector<uint64_t> copy_;
};

// A neighbour about to be measured: where its values are, how many cache
// lines they touch, and whether it is tombstoned (walked through, never
// returned).
struct Visit {
  uint64_t offset;
  const float* values;
  uint64_t values_at;  // the file offset of values
  uint32_t lines;      // Region::lines_to_prefetch of them
  bool dead;
};

// Working memory of the index algorithms, one per thread, reused between
// calls so that a search allocates nothing once it has warmed up.
struct Scratch {
  VisitedSet visited;
  std::vector<Candidate> candidates;  // min-heap of the layer search
  std::vector<Candidate> results;     // max-heap of the layer search
  std::vector<Visit> visits;          // unvisited neighbours of one expansion, in list order
  std::vector<size_t> fresh;          // places in visits of those whose records are checked
  std::vector<Candidate> found;       // a layer search's result
  std::vector<Candidate> selected;    // neighbours chosen for a new node
  std::vector<Candidate> pool;        // a full list's entries plus the new one
  std::vector<Candidate> kept;
  std::vector<Node> kept_nodes;
  std::vector<Node> kept_unknown;         // those of kept_nodes outside a known selection
  std::vector<const float*> pool_values;  // vectors of a full list's entries
  SelectionMemo selections;               // the lists this thread wrote as one selection
  // Set while this thread links rows beside others (link_rows): the locks
  // of the lists and the rows' reserved lists; null otherwise.
  const LinkLocks* link_locks = nullptr;
};

// This thread's scratch. A thread-local lookup costs a library call here, so
// operations fetch it once and hand it down.
Scratch& thread_scratch();

// Fills out with the result of the search, ascending; with `allowed`, only
// nodes in it are returned. out must not be one of the scratch's
// layer-search vectors.
void search_layer(Scratch& scratch, const Region& region, Kernel distance, const float* query,
                  uint32_t dim, uint64_t entry, int32_t level, int32_t ef,
                  std::vector<Candidate>& out, const AllowedSet* allowed = nullptr)
    REQUIRES_SHARED(region.lock());

inline void search_layer(const Region& region, Kernel distance, const float* query, uint32_t dim,
                         uint64_t entry, int32_t level, int32_t ef, std::vector<Candidate>& out)
    REQUIRES_SHARED(region.lock()) {
  search_layer(thread_scratch(), region, distance, query, dim, entry, level, ef, out);
}

// Greedy descent from the index's entry point through the levels down to
// `lowest` (>= 1), one layer search of breadth 1 per level; returns the
// entry for the level below `lowest`, or 0 for an empty index. Levels above
// the current entry's own top level only return that entry, so they are
// skipped; the descent ends early at an entry whose own top is below
// `lowest`.
uint64_t descend(Scratch& scratch, const Region& region, Kernel distance, const float* query,
                 uint32_t dim, int32_t lowest) REQUIRES_SHARED(region.lock());

// The node's distance to the query over their common length.
inline float distance_to(Kernel distance, const float* query, uint32_t dim, const Node& node) {
  return distance(query, node.values, dim < node.dimension ? dim : node.dimension);
}

}  // namespace quarnel
