#include "index/insert.h"

#include <algorithm>
#include <cstring>

#include "index/levels.h"

namespace quarnel {

namespace {

struct WiringScratch {
  std::vector<Candidate> found;
  std::vector<Candidate> selected;
  std::vector<Candidate> pool;
  std::vector<Candidate> kept;
  std::vector<Node> kept_nodes;
  std::vector<LevelEntry> entries;
};

thread_local WiringScratch wiring;

// Distance between two stored vectors over their common length.
inline float between(Kernel distance, const Node& a, const Node& b) {
  return distance(a.values, b.values, a.dimension < b.dimension ? a.dimension : b.dimension);
}

// The heuristic over pool (ascending by distance to the owner).
void select_from(const IndexStore& store, Kernel distance, const std::vector<Candidate>& pool,
                 uint32_t m, std::vector<Candidate>& selected) {
  selected.clear();
  auto& kept_nodes = wiring.kept_nodes;
  kept_nodes.clear();
  for (const Candidate& c : pool) {
    if (selected.size() >= m) break;
    const Node node = store.node(c.node);
    if (!node) continue;
    bool keep = true;
    for (const Node& r : kept_nodes) {
      if (!(c.distance < between(distance, node, r))) {
        keep = false;
        break;
      }
    }
    if (keep) {
      selected.push_back(c);
      kept_nodes.push_back(node);
    }
  }
}

// Back-link owner -> added on level. Appends while the list has room; a full
// list is re-selected over its entries plus the new one and republished.
// Falls back to the plain substitution of the farthest entry when an entry
// cannot be compared (not a node, or of another dimension).
void add_back_link(const IndexStore& store, Kernel distance, uint64_t owner_offset,
                   int32_t level, uint64_t added, float d) {
  const Node owner = store.node(owner_offset);
  if (!owner) return;
  uint64_t* slot = store.level_slot(owner, level);
  if (slot == nullptr) return;
  const std::span<LevelEntry> old = store.level_entries(slot);
  const uint32_t m = store.max_links();
  if (old.size() < m) {
    add_hnsw_link(store.region(), owner_offset, level, added, d);
    return;
  }

  auto& pool = wiring.pool;
  pool.clear();
  for (const LevelEntry& e : old) {
    const Node n = store.node(e.node);
    if (!n || n.dimension != owner.dimension) {
      add_hnsw_link(store.region(), owner_offset, level, added, d);
      return;
    }
    pool.push_back({distance(owner.values, n.values, owner.dimension), e.node});
  }
  pool.push_back({d, added});
  std::sort(pool.begin(), pool.end(), pair_less);
  auto& kept = wiring.kept;
  select_from(store, distance, pool, m, kept);

  auto& entries = wiring.entries;
  entries.clear();
  for (const Candidate& c : kept) entries.push_back({c.node, c.distance, 0});
  IndexStore::publish_list(slot, store.write_list(entries, m));
}

}  // namespace

void select_neighbors(const IndexStore& store, Kernel distance,
                      const std::vector<Candidate>& results, uint32_t m,
                      std::vector<Candidate>& selected) {
  select_from(store, distance, results, m, selected);
}

uint64_t insert_node(const Region& region, std::mt19937& rng, uint64_t id,
                     std::span<const float> values, std::string_view text) {
  const IndexStore store(region);
  const uint64_t offset = create_node(region, id, values, text);
  const int32_t level = random_level(rng, store.max_links());
  const uint64_t block_at = region.allocate(link_block_size(level), 8);
  LinkBlock* block = region.at<LinkBlock>(block_at);
  block->top_level = level;
  std::memset(block + 1, 0, 8 * (static_cast<uint64_t>(level) + 1));
  atomic(store.node(offset).record->links).exchange(block_at);
  wire_node(region, offset, level, /*top_up=*/false);
  return offset;
}

void wire_node(const Region& region, uint64_t offset, int32_t level, bool top_up) {
  const IndexStore store(region);
  const Node node = store.node(offset);
  const float* q = node.values;
  const uint32_t dim = node.dimension;
  const uint64_t entry = store.entry_point();
  const int32_t top = store.max_level();
  if (entry == 0 || top < 0) {
    store.set_entry(offset, level);
    return;
  }

  const Kernel distance = distance_function(store.metric());
  auto& found = wiring.found;
  auto& selected = wiring.selected;

  // Greedy descent to the node's level. Levels above the current entry's own
  // top level only return that entry, so they are skipped.
  uint64_t ep = entry;
  for (int32_t lc = top; lc > level; --lc) {
    const Node at = store.node(ep);
    const int32_t own_top = at ? store.top_level(at) : -1;
    if (own_top < lc) {
      if (own_top <= level) break;
      lc = own_top;
    }
    search_layer(store, distance, q, dim, ep, lc, 1, found);
    if (!found.empty()) ep = found.front().node;
  }

  const uint32_t m = store.max_links();
  const int32_t efc = static_cast<int32_t>(store.ef_construction());
  for (int32_t lc = std::min(level, top); lc >= 0; --lc) {
    search_layer(store, distance, q, dim, ep, lc, efc, found);
    if (!found.empty()) ep = found.front().node;
    // A node being wired again can meet itself and its present neighbours.
    const std::span<const LevelEntry> present = store.neighbours(node, lc);
    std::erase_if(found, [&](const Candidate& c) {
      if (c.node == offset) return true;
      for (const LevelEntry& e : present) {
        if (e.node == c.node) return true;
      }
      return false;
    });
    if (found.empty() && lc == 0) {
      if (!top_up) store.set_entry(offset, level);
      return;
    }
    select_neighbors(store, distance, found, m, selected);
    for (const Candidate& c : selected) {
      add_hnsw_link(region, offset, lc, c.node, c.distance);
      add_back_link(store, distance, c.node, lc, offset, c.distance);
    }
  }
  if (level > top && !top_up) store.raise_top(level, offset);
}

}  // namespace quarnel
