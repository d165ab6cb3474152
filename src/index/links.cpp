#include "index/links.h"

#include <algorithm>
#include <cassert>

#include "index/parallel_insert.h"

namespace quarnel {

namespace {

// The two in-place changes of a published list: append an entry at the end
// of a list with room (the entry first, then the count), and overwrite one.
void replace_in_place(LevelEntry& slot, const LevelEntry& entry) {
  slot.distance = entry.distance;
  slot.reserved = 0;
  atomic(slot.node).store(entry.node);
}

void append_in_place(LevelList& list, const LevelEntry& entry) {
  const uint32_t count = list.count;
  assert(count < list.capacity);
  replace_in_place(slots(list)[count], entry);
  atomic(list.count).store(count + 1);
}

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

// The node an entry names, loaded as the lock-free readers load it (lists of
// other nodes may change meanwhile when rows are linked on several threads).
inline uint64_t node_of(const LevelEntry& e) {
  return atomic(const_cast<uint64_t&>(e.node)).load(std::memory_order_relaxed);
}

// True when owner's list on level names node.
bool names(const IndexStore& store, const Node& owner, int32_t level, uint64_t node) {
  for (const LevelEntry& e : store.neighbours(owner, level)) {
    if (node_of(e) == node) return true;
  }
  return false;
}

// True when a node that `node` links to on level, other than owner, links
// back to it and is itself named by a third node's list: a way in that does
// not pass through owner and is not only a pair of nodes naming each other.
// Links are made in both directions, so a node's ways in are mostly among the
// nodes it links to; one from elsewhere is not seen, which only makes the
// answer "no" more often than needed.
bool has_other_way_in(const IndexStore& store, uint64_t node, uint64_t owner, int32_t level) {
  const Node n = store.node(node);
  if (!n) return true;  // not a node: nothing to protect
  for (const LevelEntry& e : store.neighbours(n, level)) {
    const uint64_t e_node = node_of(e);
    if (e_node == owner || e_node == node) continue;
    const Node via = store.node(e_node);
    if (!via || !names(store, via, level, node)) continue;
    for (const LevelEntry& w : store.neighbours(via, level)) {
      const uint64_t w_node = node_of(w);
      if (w_node == node || w_node == e_node) continue;
      const Node third = store.node(w_node);
      if (third && names(store, third, level, e_node)) return true;
    }
  }
  return false;
}

// After a re-selection of owner's full list (pool ascending, kept chosen from
// it): an entry the heuristic dropped that may be its node's last way in is
// kept in place of the farthest kept entry whose node has another way in (or
// in a free place). The new entry `added` is left to the heuristic. True
// when it changed kept.
bool protect_ways_in(const IndexStore& store, uint64_t owner, int32_t level, uint64_t added,
                     const std::vector<Candidate>& pool, uint32_t m, std::vector<Candidate>& kept) {
  bool changed = false;
  std::vector<Candidate> dropped;
  for (const Candidate& c : pool) {
    if (c.node == added) continue;
    const bool was_kept = std::any_of(kept.begin(), kept.end(),
                                      [&](const Candidate& k) { return k.node == c.node; });
    if (!was_kept && !has_other_way_in(store, c.node, owner, level)) dropped.push_back(c);
  }
  for (const Candidate& c : dropped) {
    if (kept.size() < m) {
      kept.insert(std::upper_bound(kept.begin(), kept.end(), c, pair_less), c);
      changed = true;
      continue;
    }
    for (size_t i = kept.size(); i-- > 0;) {
      if (kept[i].node == added || !has_other_way_in(store, kept[i].node, owner, level)) continue;
      kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
      kept.insert(std::upper_bound(kept.begin(), kept.end(), c, pair_less), c);
      changed = true;
      break;
    }
  }
  return changed;
}

// pool = each entry with its node's distance to owner, in list order; it
// stops short at the first entry whose node is unsound or of another
// dimension. The records are fetched first, then the vectors measured four at
// a time.
void measure_entries(Scratch& scratch, const Region& region, Kernel distance, const Node& owner,
                     std::span<const LevelEntry> list, std::vector<Candidate>& pool)
    REQUIRES_SHARED(region.lock()) {
  const IndexStore store(region);
  const uint32_t dim = owner.dimension;
  for (const LevelEntry& e : list) region.prefetch(e.node, sizeof(NodeRecord));
  auto& values = scratch.pool_values;
  values.clear();
  for (const LevelEntry& e : list) {
    const Node n = store.node(e.node);
    if (!n || n.dimension != dim) break;
    values.push_back(n.values);
  }
  size_t i = 0;
  if (const Kernel4 four = four_at_once(distance)) {
    for (; i + 4 <= values.size(); i += 4) {
      float d[4];
      four(owner.values, &values[i], dim, d);
      for (size_t j = 0; j < 4; ++j) pool.push_back({d[j], list[i + j].node});
    }
  }
  for (; i < values.size(); ++i) {
    pool.push_back({distance(owner.values, values[i], dim), list[i].node});
  }
}

// A full list (at list_offset) re-selected over its entries plus the new
// one, keeping at most m, rewritten in place; on level 0 (every query ends
// there) an entry that may be its node's last way in is kept
// (protect_ways_in). The entries that the thread's memo knows to be one
// selection are not compared with each other again; a list the heuristic
// alone rewrote is remembered as one. False (nothing changed) when an entry
// cannot be compared.
bool reselect(Scratch& scratch, const Region& region, Kernel distance, const Node& owner,
              int32_t level, uint64_t list_offset, LevelList& list, const LevelEntry& entry,
              uint32_t m) REQUIRES(region.lock()) {
  const IndexStore store(region);
  auto& pool = scratch.pool;
  pool.clear();
  const std::span<LevelEntry> old = entries(list);
  measure_entries(scratch, region, distance, owner, old, pool);
  if (pool.size() != old.size()) return false;
  pool.push_back({entry.distance, entry.node});
  std::sort(pool.begin(), pool.end(), pair_less);
  auto& kept = scratch.kept;
  const uint32_t known = scratch.selections.known_prefix(region, list_offset, old);
  select_neighbors(scratch, region, distance, pool, m, old.first(known), kept);
  const bool protected_any =
      level == 0 && protect_ways_in(store, owner.offset, level, entry.node, pool, m, kept);
  for (size_t i = 0; i < kept.size(); ++i) replace_in_place(old[i], {kept[i].node, kept[i].distance, 0});
  atomic(list.count).store(static_cast<uint32_t>(kept.size()));
  if (protected_any) {
    scratch.selections.forget(region, list_offset);
  } else {
    scratch.selections.remember(region, list_offset, entries(list));
  }
  return true;
}

// True when one of kept is strictly closer to node than `limit` (the
// candidate's distance to the owner); four at a time where their dimensions
// match node's.
bool closer_kept(Kernel distance, Kernel4 four, const Node& node, float limit,
                 std::span<const Node> kept) {
  size_t i = 0;
  if (four != nullptr) {
    for (; i + 4 <= kept.size(); i += 4) {
      const Node* r = &kept[i];
      if (r[0].dimension != node.dimension || r[1].dimension != node.dimension ||
          r[2].dimension != node.dimension || r[3].dimension != node.dimension) {
        break;
      }
      const float* vectors[4] = {r[0].values, r[1].values, r[2].values, r[3].values};
      float d[4];
      four(node.values, vectors, node.dimension, d);
      if (d[0] < limit || d[1] < limit || d[2] < limit || d[3] < limit) return true;
    }
  }
  for (; i < kept.size(); ++i) {
    if (between(distance, node, kept[i]) < limit) return true;
  }
  return false;
}

// node's list on level is remembered as one selection when it holds
// exactly `selection`, in its order (a node wired afresh, not topped up).
void remember_if_selection(Scratch& scratch, const Region& region, uint64_t node, int32_t level,
                           std::span<const Candidate> selection) REQUIRES(region.lock()) {
  const IndexStore store(region);
  const NodeListLock hold(scratch.link_locks, node);
  const Node n = store.node(node);
  uint64_t* slot = n ? store.level_slot(n, level) : nullptr;
  LevelList* list = slot ? store.list_in(slot) : nullptr;
  if (list == nullptr) return;
  const std::span<const LevelEntry> written = entries(*list);
  if (!std::equal(written.begin(), written.end(), selection.begin(), selection.end(),
                  [](const LevelEntry& e, const Candidate& c) { return e.node == c.node; })) {
    return;
  }
  scratch.selections.remember(region, atomic(*slot).load(), written);
}

}  // namespace

void select_neighbors(Scratch& scratch, const Region& region, Kernel distance,
                      const std::vector<Candidate>& pool, uint32_t m,
                      std::span<const LevelEntry> known, std::vector<Candidate>& selected) {
  const IndexStore store(region);
  selected.clear();
  auto& kept_nodes = scratch.kept_nodes;      // every kept candidate
  auto& kept_unknown = scratch.kept_unknown;  // those outside known
  kept_nodes.clear();
  kept_unknown.clear();
  const Kernel4 four = four_at_once(distance);
  for (const Candidate& c : pool) {
    if (selected.size() >= m) break;
    const Node node = store.node(c.node);
    if (!node) continue;
    // A candidate goes when a kept neighbour is strictly closer to it than
    // the owner is. A tie keeps it: with equal vectors every distance ties,
    // and dropping on ties would leave a node linked to its twin alone. One
    // of known has passed this against the others of known already.
    const bool in_known = std::any_of(known.begin(), known.end(),
                                      [&](const LevelEntry& e) { return e.node == c.node; });
    if (closer_kept(distance, four, node, c.distance, in_known ? kept_unknown : kept_nodes)) {
      continue;
    }
    selected.push_back(c);
    kept_nodes.push_back(node);
    if (!in_known) kept_unknown.push_back(node);
  }
}

bool add_link(Scratch& scratch, const Region& region, Kernel distance, uint64_t owner_offset,
              int32_t level, uint64_t target, float d, LinkRule rule,
              BeforePublish before_publish) {
  const IndexStore store(region);
  const NodeListLock hold(scratch.link_locks, owner_offset);
  const Node owner = store.node(owner_offset);
  if (!owner) return false;
  uint64_t* slot = store.level_slot(owner, level);
  if (slot == nullptr) return false;
  const uint32_t m = rule == LinkRule::kInsertion ? level_cap(store, level) : store.max_links();
  LevelList* list = store.list_in(slot);
  const std::span<LevelEntry> old = list ? entries(*list) : std::span<LevelEntry>();
  const LevelEntry entry{target, d, 0};

  if (rule == LinkRule::kHandMade) {
    if (old.size() < m) {
      append_by_copy(store, slot, list, entry, before_publish);
    } else {
      substitute_farthest(old, entry);
    }
    return names(store, owner, level, target);
  }

  for (const LevelEntry& e : old) {
    if (e.node == target) return true;  // already linked (a node wired again)
  }
  if (old.empty()) {
    if (m == 0) return false;
    // A row linked beside others has its list reserved, of capacity m.
    const uint64_t reserved =
        list == nullptr && scratch.link_locks ? scratch.link_locks->reserved(owner_offset, level) : 0;
    if (LevelList* fresh = store.list_at(reserved); fresh != nullptr && fresh->capacity >= 1) {
      append_in_place(*fresh, entry);
      IndexStore::publish_list(slot, reserved);
    } else {
      IndexStore::publish_list(slot, store.write_list({&entry, 1}, m));
    }
  } else if (old.size() < m) {
    if (old.size() < list->capacity) {
      append_in_place(*list, entry);
    } else {
      append_by_copy(store, slot, list, entry, before_publish);
    }
  } else if (!reselect(scratch, region, distance, owner, level, atomic(*slot).load(), *list,
                       entry, m)) {
    substitute_farthest(old, entry);
  }
  return names(store, owner, level, target);
}

void connect(Scratch& scratch, const Region& region, Kernel distance, uint64_t node,
             int32_t level, std::span<const Candidate> neighbours) {
  bool way_in = false;
  for (const Candidate& c : neighbours) {
    add_link(scratch, region, distance, node, level, c.node, c.distance, LinkRule::kInsertion);
    way_in |= add_link(scratch, region, distance, c.node, level, node, c.distance,
                       LinkRule::kInsertion);
  }
  remember_if_selection(scratch, region, node, level, neighbours);
  if (!way_in && level == 0) {
    InsertionWayIn rule(region);
    give_way_in(region, node, neighbours, rule, scratch.link_locks);
  }
}

bool InsertionWayIn::other_way_in(uint64_t node, uint64_t owner) {
  return has_other_way_in(store_, node, owner, 0);
}

bool give_way_in(const Region& region, uint64_t node, std::span<const Candidate> candidates,
                 WayInRule& rule, const LinkLocks* locks) {
  const IndexStore store(region);
  // owner's level-0 list, or null when it has none (or, by the rule, when it is empty).
  auto list_of = [&](uint64_t owner) -> LevelList* {
    const Node n = store.node(owner);
    LevelList* list = n ? store.list_in(store.level_slot(n, 0)) : nullptr;
    return list != nullptr && (list->count > 0 || !rule.skip_empty) ? list : nullptr;
  };
  auto take_free_place = [&](LevelList& list, const Candidate& c) {
    if (list.count >= list.capacity || list.count >= store.max_links()) return false;
    append_in_place(list, {node, c.distance, 0});
    rule.moved(node, 0);
    return true;
  };
  // The place of the farthest entry whose node has another way in.
  auto take_redundant_place = [&](LevelList& list, const Candidate& c) {
    LevelEntry* victim = nullptr;
    for (LevelEntry& e : entries(list)) {
      if (victim != nullptr && (rule.last_among_equals ? e.distance < victim->distance
                                                       : !(e.distance > victim->distance))) {
        continue;
      }
      if (rule.other_way_in(e.node, c.node)) victim = &e;
    }
    if (victim == nullptr) return false;
    const uint64_t gone = victim->node;
    replace_in_place(*victim, {node, c.distance, 0});
    rule.moved(node, gone);
    return true;
  };
  if (rule.free_places_first) {
    for (const Candidate& c : candidates) {
      const NodeListLock hold(locks, c.node);
      if (LevelList* list = list_of(c.node); list && take_free_place(*list, c)) return true;
    }
    for (const Candidate& c : candidates) {
      const NodeListLock hold(locks, c.node);
      if (LevelList* list = list_of(c.node); list && take_redundant_place(*list, c)) return true;
    }
    return false;
  }
  for (const Candidate& c : candidates) {
    const NodeListLock hold(locks, c.node);
    LevelList* list = list_of(c.node);
    if (list != nullptr && (take_free_place(*list, c) || take_redundant_place(*list, c))) {
      return true;
    }
  }
  return false;
}

}  // namespace quarnel
