// Linking: every way an index link owner -> neighbour enters a level list,
// the choice of neighbours, and connect(), which links a node both ways.
//
// Neighbour choice (select_neighbors): the candidates, ascending by distance
// to the owner, are walked in order and one is kept unless a neighbour kept
// so far is strictly closer to it than the owner is (a tie keeps it), until
// m are kept. This keeps links between clusters that the plain "closest m"
// rule loses, and so keeps clustered data searchable.
//
// add_link, the one routine that changes a list, by rule:
//   kInsertion (insertion, repair): a list keeps at most level_cap links:
//     max_links on level 0, half as many above it. An empty slot gets a new
//     list of capacity level_cap; a list with room takes the entry at its end
//     in place (the entry first, then the count), or is copied into a larger
//     list when its capacity is exhausted; a full list (level_cap entries or
//     more) is re-selected by select_neighbors over its entries plus the new
//     one, keeping at most level_cap, and rewritten in place, or, when an
//     entry cannot be compared (not a node, another dimension), treated as
//     kHandMade does. The entries the thread's memo (index/selection_memo.h)
//     knows to be one selection are not compared with each other again. On
//     level 0 (every query ends there) the re-selection keeps an entry it
//     would drop when that may be its node's last way in (no node it links
//     to links back to it from a list that is itself named elsewhere), in
//     place of the farthest kept entry that has another way in. A link that exists already is not made twice.
//   kHandMade (add_hnsw_link): appends by copying into a new list published
//     with one atomic store; on a full list substitutes the entry with the
//     greatest stored distance (lowest index among equals) in place when
//     that distance is strictly greater than the new one.
// Lists are changed in place only under the exclusive engine lock, so no
// reader (readers hold it shared) meets a list half written.
//
// Thread safety: everything here REQUIRES the exclusive engine lock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "index/search_layer.h"

namespace quarnel {

enum class LinkRule { kInsertion, kHandMade };

// The links insertion keeps in a list on level: max_links on level 0, half
// as many on the levels above (max_links itself when below 2). The upper levels only steer the
// descent, which measures every entry of each list it passes: narrower
// lists there make both the queries and the construction cheaper at the same
// recall, and every query still ends on the full-width level 0.
inline uint32_t level_cap(const IndexStore& store, int32_t level) {
  const uint32_t m = store.max_links();
  return level == 0 || m < 2 ? m : m / 2;
}

// The candidates to link, chosen from pool (ascending) by the heuristic
// above, at most m of them, in ascending order. The nodes of `known` (pool
// entries that are one earlier selection for the same owner, unchanged: each
// kept against every one of them closer to the owner) are compared only with
// the other kept candidates, as the heuristic would find them kept against
// each other again; the result is the same as with none known.
void select_neighbors(Scratch& scratch, const Region& region, Kernel distance,
                      const std::vector<Candidate>& pool, uint32_t m,
                      std::span<const LevelEntry> known, std::vector<Candidate>& selected)
    REQUIRES_SHARED(region.lock());

inline void select_neighbors(Scratch& scratch, const Region& region, Kernel distance,
                             const std::vector<Candidate>& pool, uint32_t m,
                             std::vector<Candidate>& selected) REQUIRES_SHARED(region.lock()) {
  select_neighbors(scratch, region, distance, pool, m, {}, selected);
}

inline void select_neighbors(const Region& region, Kernel distance,
                             const std::vector<Candidate>& pool, uint32_t m,
                             std::vector<Candidate>& selected) REQUIRES_SHARED(region.lock()) {
  select_neighbors(thread_scratch(), region, distance, pool, m, {}, selected);
}

// Adds the link owner -> target (at distance d) on level under rule. Does
// nothing when owner is not a node with a level slot on level. True when
// owner's list names target afterwards.
bool add_link(Scratch& scratch, const Region& region, Kernel distance, uint64_t owner,
              int32_t level, uint64_t target, float d, LinkRule rule,
              BeforePublish before_publish = {}) REQUIRES(region.lock());

// Links node to each of neighbours (a selection of select_neighbors) on
// level and each of them back to node, by the insertion rule, and remembers
// node's list as that selection when it holds exactly it; on level 0, when
// no back-link took (each was re-selected away), gives node a way in
// (give_way_in). So insertion leaves
// almost no live node that a level-0 walk from the entry point misses: the
// guard is local, and very narrow lists can still cut off a group of nodes
// that only name each other.
void connect(Scratch& scratch, const Region& region, Kernel distance, uint64_t node,
             int32_t level, std::span<const Candidate> neighbours) REQUIRES(region.lock());

// One level-0 way in for node from the nearest of neighbours whose list can
// take it: a free place, or the place of its farthest entry whose node has
// another way in.
void give_way_in(const Region& region, uint64_t node, std::span<const Candidate> neighbours)
    REQUIRES(region.lock());

// The two in-place changes of a published list, also used by the
// reachability step: append entry at the end of a list with room (count <
// capacity): the entry first, then the count; and overwrite one entry.
// The caller holds the exclusive engine lock.
void append_in_place(LevelList& list, const LevelEntry& entry);
void replace_in_place(LevelEntry& slot, const LevelEntry& entry);

}  // namespace quarnel
