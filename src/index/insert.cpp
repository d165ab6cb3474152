#include "index/insert.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "index/levels.h"

namespace quarnel {

namespace {

// Distance between two stored vectors over their common length.
inline float between(Kernel distance, const Node& a, const Node& b) {
  return distance(a.values, b.values, a.dimension < b.dimension ? a.dimension : b.dimension);
}

// The heuristic over pool (ascending by distance to the owner).
void select_from(Scratch& scratch, const IndexStore& store, Kernel distance,
                 const std::vector<Candidate>& pool, uint32_t m, std::vector<Candidate>& selected) {
  selected.clear();
  auto& kept_nodes = scratch.kept_nodes;
  kept_nodes.clear();
  for (const Candidate& c : pool) {
    if (selected.size() >= m) break;
    const Node node = store.node(c.node);
    if (!node) continue;
    // A candidate goes when a kept neighbour is strictly closer to it than
    // the owner is. A tie keeps it: with equal vectors every distance ties,
    // and dropping on ties would leave a node linked to its twin alone.
    bool keep = true;
    for (const Node& r : kept_nodes) {
      if (between(distance, node, r) < c.distance) {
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

// Adds the link owner -> added on level. Insertion holds the engine lock
// exclusively, so no reader can meet a list half written: a list is changed
// in place. An empty slot gets a new list of capacity max_links; a list with
// room takes the entry at its end (the entry first, then the count); a full
// list is re-selected over its entries plus the new one and rewritten in
// place. When an entry cannot be compared (not a node, or of another
// dimension) the full list falls back to substituting its farthest entry.
void link_into(Scratch& scratch, const IndexStore& store, Kernel distance,
               uint64_t owner_offset, int32_t level, uint64_t added, float d) {
  const Node owner = store.node(owner_offset);
  if (!owner) return;
  uint64_t* slot = store.level_slot(owner, level);
  if (slot == nullptr) return;
  const uint32_t m = store.max_links();
  const uint64_t list_at = atomic(*slot).load();
  const std::span<LevelEntry> old = store.list_entries(list_at);
  for (const LevelEntry& e : old) {
    if (e.node == added) return;  // already linked (a node wired again)
  }
  const LevelEntry entry{added, d, 0};
  if (old.empty()) {
    if (m == 0) return;
    IndexStore::publish_list(slot, store.write_list({&entry, 1}, m));
    return;
  }
  LevelList* list = store.region().at<LevelList>(list_at);
  if (old.size() < m) {
    if (old.size() < list->capacity) {
      LevelEntry* slots = reinterpret_cast<LevelEntry*>(list + 1);
      slots[old.size()].distance = d;
      slots[old.size()].reserved = 0;
      atomic(slots[old.size()].node).store(added);
      atomic(list->count).store(static_cast<uint32_t>(old.size() + 1));
    } else {
      add_hnsw_link(store.region(), owner_offset, level, added, d);  // copies into a larger list
    }
    return;
  }

  auto& pool = scratch.pool;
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
  auto& kept = scratch.kept;
  select_from(scratch, store, distance, pool, m, kept);
  for (size_t i = 0; i < kept.size(); ++i) {
    old[i].distance = kept[i].distance;
    old[i].reserved = 0;
    atomic(old[i].node).store(kept[i].node);
  }
  atomic(list->count).store(static_cast<uint32_t>(kept.size()));
}

}  // namespace

void select_neighbors(const IndexStore& store, Kernel distance,
                      const std::vector<Candidate>& results, uint32_t m,
                      std::vector<Candidate>& selected) {
  select_from(thread_scratch(), store, distance, results, m, selected);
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
  const Node node = store.node(offset);
  if (!node) throw std::runtime_error("Invalid node offset");  // only a damaged file gets here
  atomic(node.record->links).exchange(block_at);
  wire_node(region, offset, level, /*top_up=*/false);
  return offset;
}

void wire_node(const Region& region, uint64_t offset, int32_t level, bool top_up) {
  const IndexStore store(region);
  const Node node = store.node(offset);
  if (!node || store.top_level(node) < level) return;
  const float* q = node.values;
  const uint32_t dim = node.dimension;
  const uint64_t entry = store.entry_point();
  const int32_t top = store.max_level();
  if (entry == 0 || top < 0) {
    store.set_entry(offset, level);
    return;
  }

  const Kernel distance = distance_function(store.metric());
  Scratch& scratch = thread_scratch();
  auto& found = scratch.found;
  auto& selected = scratch.selected;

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
    search_layer(scratch, store, distance, q, dim, ep, lc, 1, found);
    if (!found.empty()) ep = found.front().node;
  }

  const uint32_t m = store.max_links();
  const int32_t efc = static_cast<int32_t>(store.ef_construction());
  for (int32_t lc = std::min(level, top); lc >= 0; --lc) {
    search_layer(scratch, store, distance, q, dim, ep, lc, efc, found);
    if (!found.empty()) ep = found.front().node;
    // A node being wired again meets itself; links it already has are not
    // made twice (link_into leaves them).
    std::erase_if(found, [&](const Candidate& c) { return c.node == offset; });
    if (found.empty() && lc == 0) {
      if (!top_up) store.set_entry(offset, level);
      return;
    }
    select_from(scratch, store, distance, found, m, selected);
    for (const Candidate& c : selected) {
      link_into(scratch, store, distance, offset, lc, c.node, c.distance);
      link_into(scratch, store, distance, c.node, lc, offset, c.distance);
    }
  }
  if (level > top && !top_up) store.raise_top(level, offset);
}

}  // namespace quarnel
