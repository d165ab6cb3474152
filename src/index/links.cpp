#include "index/links.h"

#include <algorithm>

namespace quarnel {

namespace {

// Distance between two stored vectors over their common length.
inline float between(Kernel distance, const Node& a, const Node& b) {
  return distance(a.values, b.values, a.dimension < b.dimension ? a.dimension : b.dimension);
}

// A list with room below max_links whose capacity is used up: its entries
// and the new one go into a new list (of capacity max_links, or the old
// capacity when that has room), published by one store of the slot.
void append_by_copy(const IndexStore& store, uint64_t* slot, const LevelList* old,
                    const LevelEntry& entry, BeforePublish before_publish) {
  std::vector<LevelEntry> kept;
  uint32_t capacity = store.max_links();
  if (old != nullptr) {
    const std::span<const LevelEntry> from = entries(const_cast<LevelList&>(*old));
    kept.assign(from.begin(), from.end());
    if (!kept.empty() && old->capacity >= kept.size() + 1) capacity = old->capacity;
  }
  kept.push_back(entry);
  const uint64_t list = store.write_list(kept, capacity);
  before_publish();
  IndexStore::publish_list(slot, list);
}

// A full list: the entry of greatest stored distance (lowest index among
// equals) gives its place to the new one when it is strictly farther.
void substitute_farthest(std::span<LevelEntry> old, const LevelEntry& entry) {
  if (old.empty()) return;
  size_t farthest = 0;
  for (size_t i = 1; i < old.size(); ++i) {
    if (old[i].distance > old[farthest].distance) farthest = i;
  }
  if (!(old[farthest].distance > entry.distance)) return;
  replace_in_place(old[farthest], entry);
}

// A full list re-selected over its entries plus the new one, rewritten in
// place. False (nothing changed) when an entry cannot be compared.
bool reselect(Scratch& scratch, const Region& region, Kernel distance, const Node& owner,
              LevelList& list, const LevelEntry& entry) REQUIRES(region.lock()) {
  const IndexStore store(region);
  auto& pool = scratch.pool;
  pool.clear();
  const std::span<LevelEntry> old = entries(list);
  for (const LevelEntry& e : old) {
    const Node n = store.node(e.node);
    if (!n || n.dimension != owner.dimension) return false;
    pool.push_back({between(distance, owner, n), e.node});
  }
  pool.push_back({entry.distance, entry.node});
  std::sort(pool.begin(), pool.end(), pair_less);
  auto& kept = scratch.kept;
  select_neighbors(scratch, region, distance, pool, store.max_links(), kept);
  for (size_t i = 0; i < kept.size(); ++i) replace_in_place(old[i], {kept[i].node, kept[i].distance, 0});
  atomic(list.count).store(static_cast<uint32_t>(kept.size()));
  return true;
}

}  // namespace

void append_in_place(LevelList& list, const LevelEntry& entry) {
  const uint32_t count = list.count;
  replace_in_place(slots(list)[count], entry);
  atomic(list.count).store(count + 1);
}

void replace_in_place(LevelEntry& slot, const LevelEntry& entry) {
  slot.distance = entry.distance;
  slot.reserved = 0;
  atomic(slot.node).store(entry.node);
}

void select_neighbors(Scratch& scratch, const Region& region, Kernel distance,
                      const std::vector<Candidate>& pool, uint32_t m,
                      std::vector<Candidate>& selected) {
  const IndexStore store(region);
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

void add_link(Scratch& scratch, const Region& region, Kernel distance, uint64_t owner_offset,
              int32_t level, uint64_t target, float d, LinkRule rule,
              BeforePublish before_publish) {
  const IndexStore store(region);
  const Node owner = store.node(owner_offset);
  if (!owner) return;
  uint64_t* slot = store.level_slot(owner, level);
  if (slot == nullptr) return;
  const uint32_t m = store.max_links();
  LevelList* list = store.list_in(slot);
  const std::span<LevelEntry> old = list ? entries(*list) : std::span<LevelEntry>();
  const LevelEntry entry{target, d, 0};

  if (rule == LinkRule::kHandMade) {
    if (old.size() < m) {
      append_by_copy(store, slot, list, entry, before_publish);
    } else {
      substitute_farthest(old, entry);
    }
    return;
  }

  for (const LevelEntry& e : old) {
    if (e.node == target) return;  // already linked (a node wired again)
  }
  if (old.empty()) {
    if (m == 0) return;
    IndexStore::publish_list(slot, store.write_list({&entry, 1}, m));
  } else if (old.size() < m) {
    if (old.size() < list->capacity) {
      append_in_place(*list, entry);
    } else {
      append_by_copy(store, slot, list, entry, before_publish);
    }
  } else if (!reselect(scratch, region, distance, owner, *list, entry)) {
    substitute_farthest(old, entry);
  }
}

void connect(Scratch& scratch, const Region& region, Kernel distance, uint64_t node,
             int32_t level, std::span<const Candidate> neighbours) {
  for (const Candidate& c : neighbours) {
    add_link(scratch, region, distance, node, level, c.node, c.distance, LinkRule::kInsertion);
    add_link(scratch, region, distance, c.node, level, node, c.distance, LinkRule::kInsertion);
  }
}

}  // namespace quarnel
