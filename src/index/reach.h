// Reachability of the index: which nodes a walk of the level-0 lists from
// the entry point reaches, and the wiring again of live indexed nodes that it
// does not reach. Every search ends with a layer search of level 0, so a
// node reached only through upper levels is found only when the descent
// happens to stop on it; a node no level-0 path leads to is a ceiling on
// recall.
//
// Used by the repair at opening (db/repair.h) after a rollback, and by the
// whole-file check, which counts unreached live nodes.
//
// Thread safety: walk_level0 and count_unreached REQUIRE the engine lock
// shared at least (or a file nothing writes); rewire_unreachable REQUIRES
// it exclusively.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/node.h"

namespace quarnel {

struct Reach {
  std::unordered_set<uint64_t> seen;
  // How many lists of reached nodes name each node on level 0.
  std::unordered_map<uint64_t, uint32_t> ways_in;
};

// What a walk of the level-0 lists from the entry point reaches.
Reach walk_level0(const Region& region);

// The live indexed nodes of `nodes` that reach does not contain.
std::vector<uint64_t> unreached(const Region& region, const Reach& reach,
                                std::span<const Node> nodes);

// Wires again every live indexed node of `nodes` that the level-0 walk does
// not reach, and gives each one way in from a nearby reached node when its
// back-links are all re-selected away (a free slot at the end of that node's
// list, or else the place of its farthest entry that other reached lists
// also name, so that nobody loses a last way in). Wiring a node links
// others back to it, and a full list that takes such a link may drop
// another node's last way in, so the walk is repeated up to four times.
// Stops quietly on a full file. Returns how many nodes were wired again.
uint64_t rewire_unreachable(const Region& region, std::span<const Node> nodes)
    REQUIRES(region.lock());

}  // namespace quarnel
