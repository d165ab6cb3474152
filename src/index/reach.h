// Reachability of the index on level 0, where every search ends: which nodes
// a walk of the level-0 lists from the entry point reaches, and the wiring
// again of live indexed nodes it does not reach (a node no level-0 path
// leads to is a ceiling on recall). Used after a large insert_batch, by the
// repair (db/repair.h) and by the whole-file check.
//
// Thread safety: walk_level0 and unreached only read and take no lock: their
// callers hold the engine lock shared at least, or check a file nothing
// writes. rewire_unreachable REQUIRES the exclusive engine lock.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "graph/node.h"

namespace quarnel {

// The offsets a walk has seen: one bit per 64-byte slot below the end of the
// region's allocations, where every node starts, and a hash set for any other
// value a damaged list may hold. A walk of a large index names every node
// about max_links times; the bits keep each of those lookups one load.
class SeenOffsets {
 public:
  explicit SeenOffsets(uint64_t end) : slots_(end / 64), bits_((slots_ + 63) / 64, 0) {}

  // Adds offset; false when it was already there.
  bool insert(uint64_t offset) {
    if (!in_slots(offset)) return other_.insert(offset).second;
    uint64_t& word = bits_[(offset >> 6) >> 6];
    const uint64_t bit = uint64_t{1} << ((offset >> 6) & 63);
    if ((word & bit) != 0) return false;
    word |= bit;
    ++count_;
    return true;
  }
  bool contains(uint64_t offset) const {
    if (!in_slots(offset)) return other_.count(offset) != 0;
    return ((bits_[(offset >> 6) >> 6] >> ((offset >> 6) & 63)) & 1) != 0;
  }
  size_t size() const { return count_ + other_.size(); }

 private:
  bool in_slots(uint64_t offset) const { return (offset & 63) == 0 && (offset >> 6) < slots_; }

  uint64_t slots_;
  std::vector<uint64_t> bits_;
  std::unordered_set<uint64_t> other_;
  size_t count_ = 0;
};

struct Reach {
  explicit Reach(uint64_t end) : seen(end) {}
  SeenOffsets seen;
  // Every offset seen, in the order the walk met them.
  std::vector<uint64_t> nodes;
};

// What a walk of the level-0 lists from the entry point reaches.
Reach walk_level0(const Region& region);

// The live indexed nodes of `nodes` that reach does not contain.
std::vector<uint64_t> unreached(const Region& region, const Reach& reach,
                                std::span<const Node> nodes);

// Wires an indexed node again at its own top level (wire_node with top_up:
// the links it has stay, the roots too), as a node that lost links is. False
// when offset is not a node with a link block.
bool wire_again(const Region& region, uint64_t offset) REQUIRES(region.lock());

// Wires again every live indexed node of `nodes` that the level-0 walk does
// not reach, and gives each one way in from a nearby reached node when its
// back-links are all re-selected away (give_way_in, index/links.h, by the
// rule that an entry other reached lists also name has another way in). Wiring a node links
// others back to it, and a full list that takes such a link may drop
// another node's last way in, so the walk is repeated up to four times.
// Stops quietly on a full file. Returns how many nodes were wired again.
uint64_t rewire_unreachable(const Region& region, std::span<const Node> nodes)
    REQUIRES(region.lock());

// The same for the nodes of the chain: after a large insert_batch, whose
// insertions guard each node's last way in only locally, so that groups of
// nodes naming only each other can be cut off.
uint64_t rewire_unreachable(const Region& region) REQUIRES(region.lock());

}  // namespace quarnel
