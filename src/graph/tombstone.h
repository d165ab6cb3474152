// Tombstones, the live-node count and the enumeration of live nodes.
//
// Owns: the meaning of bit 0 of a record's flags (set once, never cleared)
// and the header's deleted_count (one increment per clear-to-set change).
//
// Thread safety: delete_node REQUIRES the exclusive engine lock (two
// deletions of one node must not both find the bit clear). is_deleted and
// live_count take no lock. live_node_offsets REQUIRES the engine lock, shared
// at least, and reads last_node once, so a node published during the walk is
// not seen.
#pragma once

#include <cstdint>
#include <vector>

#include "file/region.h"

namespace quarnel {

// Sets the node's tombstone; does nothing for a node already deleted.
// With `log` (an engine sharing the file) the deletion is also put at the
// head of the deletion log (a DeletionEntry, allocated before the tombstone
// is set, so a full file leaves the node as it was).
// Throws "Invalid node offset" when offset is not a node's.
void delete_node(const Region& region, uint64_t offset, bool log = false)
    REQUIRES(region.lock());

// Calls visit(node) for every entry of the deletion log in [floor, end),
// newest first; the walk ends at the first entry that is unsound or below
// floor (entries only lead to smaller offsets).
template <class Visit>
void for_each_deletion(const Region& region, uint64_t floor, uint64_t end, Visit&& visit);

// Rolls back the deletions logged at or above `below` (by a write that never
// committed): each one's node below `below` is live again (its tombstone
// cleared; the caller's repair recounts deleted_count), and the log's head
// becomes the newest entry below it.
void roll_back_deletions(const Region& region, uint64_t below) REQUIRES(region.lock());

// True for a deleted node, and for an offset that is not a node's (as for 0).
bool is_deleted(const Region& region, uint64_t offset);

// node_count - deleted_count.
uint64_t live_count(const Region& region);

// Offsets of the live nodes, newest first. The walk stops at the first link
// of the chain that is not a node (a damaged file).
std::vector<uint64_t> live_node_offsets(const Region& region) REQUIRES_SHARED(region.lock());

template <class Visit>
void for_each_deletion(const Region& region, uint64_t floor, uint64_t end, Visit&& visit) {
  for (uint64_t at = atomic(region.header().last_deletion).load(); at != 0 && at >= floor;) {
    auto* e = region.block<DeletionEntry>(at, sizeof(DeletionEntry), kBlockAlignment,
                                          region.size());
    if (e == nullptr) return;
    const uint64_t next = atomic(e->next).load(std::memory_order_relaxed);
    if (at < end) visit(atomic(e->node).load(std::memory_order_relaxed));
    if (next >= at) return;
    at = next;
  }
}

}  // namespace quarnel
