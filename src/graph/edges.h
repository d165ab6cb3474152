// Directed, weighted edges between nodes.
//
// Owns: add_edge and the reading of edge lists (layout in file/layout.h).
//
// Invariants: 1 <= count <= capacity in every published list; entries
// 0..count-1 are in the order the edges were added; every target was a node
// when its edge was added. add_edge never changes a published list: it
// copies it into a new block with the new entry and publishes that. The
// only writer of a published list is the repair at opening (db/repair.h),
// which drops entries naming rolled-back nodes in place while nothing else
// runs.
//
// Thread safety: add_edge publishes with an atomic exchange of the edges
// field, so lock-free readers (the context manager) see the old list or the
// new one, never a partial one. Two add_edge calls on one source must not
// overlap: add_edge REQUIRES the exclusive engine lock.
#pragma once

#include <cstdint>
#include <span>

#include "graph/node.h"

namespace quarnel {

// Appends the edge source -> target by publishing a new list.
// Throws "Invalid node offset" when source or target is not a node (before
// anything is allocated), "Disk Full: Increase file size" from the allocator.
void add_edge(const Region& region, uint64_t source, uint64_t target, float weight,
              BeforePublish before_publish = {}) REQUIRES(region.lock());

// The entries of the edge list at list_offset (a value loaded once from a
// record's edges field); empty when it is 0 or not a sound list.
std::span<const EdgeEntry> edge_entries(const Region& region, uint64_t list_offset);

}  // namespace quarnel
