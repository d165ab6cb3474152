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
// Throws "Invalid node offset" when offset is not a node's.
void delete_node(const Region& region, uint64_t offset) REQUIRES(region.lock());

// True for a deleted node, and for an offset that is not a node's (as for 0).
bool is_deleted(const Region& region, uint64_t offset);

// node_count - deleted_count.
uint64_t live_count(const Region& region);

// Offsets of the live nodes, newest first. The walk stops at the first link
// of the chain that is not a node (a damaged file).
std::vector<uint64_t> live_node_offsets(const Region& region) REQUIRES_SHARED(region.lock());

}  // namespace quarnel
