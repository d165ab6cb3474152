// Linking: the choice of neighbours, and the two routines of the index that
// change a level list: add_link (one link owner -> target) and give_way_in
// (one level-0 way in for a node that has none). connect() links a node
// both ways with them. Outside the index only the repair (db/repair.h)
// writes lists: it drops the entries naming nodes that did not survive.
//
// Neighbour choice (select_neighbors): the candidates, ascending by distance
// to the owner, are kept in order unless a neighbour kept so far is strictly
// closer to it than the owner is (a tie keeps it), until m are kept. This
// keeps links between clusters, and so keeps clustered data searchable.
//
// add_link by rule:
//   kInsertion (insertion, repair): at most level_cap links a list. An empty
//     slot gets a new list of capacity level_cap; a list with room takes the
//     entry at its end in place (the entry first, then the count), or is
//     copied into a larger list; a full list is re-selected by
//     select_neighbors over its entries plus the new one and rewritten in
//     place (an entry that cannot be compared: as kHandMade). On level 0 the
//     re-selection keeps an entry that may be its node's last way in
//     (InsertionWayIn) in place of the farthest kept one that has another.
//     A link that exists already is not made twice.
//   kHandMade (add_hnsw_link): appends by copying into a new list published
//     with one atomic store; on a full list substitutes the entry with the
//     greatest stored distance (lowest index among equals) in place when
//     that distance is strictly greater than the new one.
//
// Thread safety: select_neighbors REQUIRES the engine lock shared at least;
// everything that writes REQUIRES it exclusively, so no reader meets a list
// changed in place half written. When rows are linked on several threads
// (Scratch::link_locks, index/parallel_insert.h), each write of a list holds
// the lock of its node, one at a time, and the lists of other nodes are read
// as the layer search reads them (nodes and counts loaded atomically).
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

// How give_way_in finds a place in a list that has no room: the entry whose
// node has another way in by the rule's test, and the bookkeeping of the
// rule. The two rules differ in what they know: insertion has no walk and
// tests locally; the reachability step counts the reached lists naming each
// node. Their other differences (ties, order, empty lists) are kept because
// removing them would change the graphs built.
class WayInRule {
 public:
  virtual ~WayInRule() = default;
  // True when node, named in owner's level-0 list, has another way in.
  virtual bool other_way_in(uint64_t node, uint64_t owner) = 0;
  // node was given a way in in place of the entry naming gone (0: a free place).
  virtual void moved(uint64_t node, uint64_t gone) { (void)node, (void)gone; }

  bool free_places_first = false;  // every list's free place before any taken place
  bool last_among_equals = false;  // the last of the farthest equals, not the first
  bool skip_empty = false;         // an empty list does not take a way in
};

// Insertion's rule: another way in is a node it links to, other than owner,
// that links back to it and is itself named by a third node's list (links
// are made both ways, so a node's ways in are mostly among the nodes it
// links to; one from elsewhere is not seen, which only makes the answer
// "no" more often than needed).
class InsertionWayIn final : public WayInRule {
 public:
  explicit InsertionWayIn(const Region& region) : store_(region) {}
  bool other_way_in(uint64_t node, uint64_t owner) override;

 private:
  const IndexStore store_;
};

// One level-0 way in for node from the nearest of candidates (ascending by
// distance to node) whose list can take it: a free place at the end of a
// list with room (count < capacity and < max_links), or the place of its
// farthest entry whose node has another way in by rule. True when one was
// given.
// With locks (rows linked on several threads), each candidate's list is
// examined and changed under its node's lock.
bool give_way_in(const Region& region, uint64_t node, std::span<const Candidate> candidates,
                 WayInRule& rule, const LinkLocks* locks = nullptr) REQUIRES(region.lock());

}  // namespace quarnel
