#include "index/reach.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "index/distance.h"
#include "index/index_store.h"
#include "index/insert.h"
#include "index/links.h"

namespace quarnel {

Reach walk_level0(const Region& region) {
  const IndexStore store(region);
  Reach reach(std::min(region.write_offset(), region.size()));
  std::vector<uint64_t> stack;
  auto meet = [&](uint64_t offset) {
    if (!reach.seen.insert(offset)) return;
    reach.nodes.push_back(offset);
    stack.push_back(offset);
  };
  if (const uint64_t entry = store.entry_point(); entry != 0) meet(entry);
  while (!stack.empty()) {
    const Node n = store.node(stack.back());
    stack.pop_back();
    if (!n || store.top_level(n) < 0) continue;
    for (const LevelEntry& e : store.neighbours(n, 0)) meet(e.node);
  }
  return reach;
}

std::vector<uint64_t> unreached(const Region& region, const Reach& reach,
                                std::span<const Node> nodes) {
  const IndexStore store(region);
  std::vector<uint64_t> out;
  for (const Node& n : nodes) {
    if (!n.tombstoned() && store.top_level(n) >= 0 && !reach.seen.contains(n.offset)) {
      out.push_back(n.offset);
    }
  }
  return out;
}

namespace {

// How many level-0 lists of reached nodes name each node. Counted only when
// a walk left nodes out: the wiring's last resort takes an entry whose
// target other lists also name.
using WaysIn = std::unordered_map<uint64_t, uint32_t>;

WaysIn count_ways_in(const IndexStore& store, const Reach& reach) {
  WaysIn ways_in;
  for (uint64_t offset : reach.nodes) {
    const Node n = store.node(offset);
    if (!n || store.top_level(n) < 0) continue;
    for (const LevelEntry& e : store.neighbours(n, 0)) ++ways_in[e.node];
  }
  return ways_in;
}

// The reached nodes near node: those of its level-0 list and of their lists,
// as candidates ascending by distance. Empty when a back-link of the wiring
// held (node is in the list of one of its reached neighbours).
std::vector<Candidate> reached_neighbourhood(const IndexStore& store, const Node& node,
                                             const Reach& reach) {
  std::vector<uint64_t> near;
  for (const LevelEntry& e : store.neighbours(node, 0)) {
    const Node owner = store.node(e.node);
    if (!owner || !reach.seen.contains(e.node)) continue;
    for (const LevelEntry& back : store.neighbours(owner, 0)) {
      if (back.node == node.offset) return {};
      if (reach.seen.contains(back.node)) near.push_back(back.node);
    }
    near.push_back(e.node);
  }
  const Kernel distance = distance_function(store.metric());
  std::vector<Candidate> candidates;
  std::sort(near.begin(), near.end());
  near.erase(std::unique(near.begin(), near.end()), near.end());
  for (uint64_t offset : near) {
    const Node n = store.node(offset);
    if (!n || n.offset == node.offset || n.dimension != node.dimension) continue;
    candidates.push_back({distance(n.values, node.values, n.dimension), n.offset});
  }
  std::sort(candidates.begin(), candidates.end(), pair_less);
  return candidates;
}

// The reachability step's rule: another way in is another reached list
// naming the node; the counts follow the places taken.
class ReachedWayIn final : public WayInRule {
 public:
  explicit ReachedWayIn(WaysIn& ways_in) : ways_in_(ways_in) {
    free_places_first = true;
    last_among_equals = true;
    skip_empty = true;
  }
  bool other_way_in(uint64_t node, uint64_t) override { return ways_in_[node] >= 2; }
  void moved(uint64_t node, uint64_t gone) override {
    if (gone != 0) --ways_in_[gone];
    ++ways_in_[node];
  }

 private:
  WaysIn& ways_in_;
};

// Every back-link of a wiring can be re-selected away: a node far from the
// rest loses its place in its nearest neighbour's full list to closer
// entries. Such a node gets one way in from a reached node near it.
void give_reached_way_in(const Region& region, const Node& node, const Reach& reach,
                         WaysIn& ways_in) REQUIRES(region.lock()) {
  const IndexStore store(region);
  const std::vector<Candidate> candidates = reached_neighbourhood(store, node, reach);
  if (candidates.empty()) return;
  ReachedWayIn rule(ways_in);
  give_way_in(region, node.offset, candidates, rule);
}

}  // namespace

bool wire_again(const Region& region, uint64_t offset) {
  const IndexStore store(region);
  const Node n = store.node(offset);
  if (!n || store.top_level(n) < 0) return false;
  wire_node(region, offset, store.top_level(n), /*top_up=*/true);
  return true;
}

uint64_t rewire_unreachable(const Region& region, std::span<const Node> nodes) {
  const IndexStore store(region);
  uint64_t rewired = 0;
  try {
    for (int round = 0; round < 4; ++round) {
      Reach reach = walk_level0(region);
      const std::vector<uint64_t> lost = unreached(region, reach, nodes);
      if (lost.empty()) break;
      WaysIn ways_in = count_ways_in(store, reach);
      for (uint64_t offset : lost) {
        if (!wire_again(region, offset)) continue;
        give_reached_way_in(region, store.node(offset), reach, ways_in);
        ++rewired;
        crash_point();
      }
    }
  } catch (const std::runtime_error&) {
    // Wiring allocates: on a full file the rest stays as it is.
  }
  return rewired;
}

uint64_t rewire_unreachable(const Region& region) {
  std::vector<Node> nodes;
  for_each_node(region, [&](const Node& node) { nodes.push_back(node); });
  return rewire_unreachable(region, nodes);
}

}  // namespace quarnel
