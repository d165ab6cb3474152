// Repair of a database rolled back to its recovery point at opening.
//
// The rollback moves write_offset back to the recovery point W: everything
// allocated at or above W belonged to the operation under way when the
// process ended. The repair makes the file consistent again: afterwards no
// root, chain link, record field, level-list slot or list entry leads into
// the rolled-back space [W, F), where F is write_offset as found.
//
//   - The node chain is cut below its rolled-back nodes, which are marked so
//     that they are no longer taken for nodes; node_count and deleted_count
//     are counted again from the chain. A chain that breaks (a link that is
//     not a node) is rebuilt from a scan of the allocated space for records
//     laid out as nodes, in descending order of offset, the order in which
//     they were created.
//   - A record field pointing into the rolled-back space is either salvaged
//     (the surviving entries of the list it points to are copied into a new
//     block; a metadata chain is resumed at its newest older entry) or cut.
//   - List entries that name rolled-back or vanished nodes are dropped.
//   - Index roots that are not an indexed surviving node are chosen again.
//   - A node that lost index links this way is wired again by a layer
//     search, so search quality does not silently drop.
//
// While the plan is made the whole file counts as allocated: the rolled-back
// space holds the sources of what is salvaged, and after a power loss a
// record may have reached the disk before the header that covers it. New
// blocks are allocated from F, so a crash during the repair finds the same
// sources again.
//   - Finally, every live indexed node that a walk of the level-0 lists
//     from the entry point does not reach (its only way in was re-selected away by
//     the insertion that is rolled back, or by the repair's own wiring) is
//     wired again, so that every node stays reachable by search; a node
//     whose back-links are all re-selected away again gets one way in from
//     a nearby reached node (a free slot, or the place of an entry that
//     other reached lists also name).
// Time is linear in the file, plus one layer search per node wired again.
//
// Thread safety: runs at opening, alone.
#pragma once

#include <cstdint>
#include <random>

#include "storage/region.h"

namespace quarnel {

struct RepairStats {
  uint64_t nodes_cut = 0;      // rolled-back nodes taken off the chain
  uint64_t fields_fixed = 0;   // record fields and slots salvaged or cut
  uint64_t entries_dropped = 0;
  uint64_t nodes_rewired = 0;
};

// Rolls a database that was not closed cleanly back to its recovery point
// and repairs it; clears write_in_progress. The header's write_offset stays
// as found until the repair allocates, so a crash during the repair leaves
// the header as it found it, and the next opening does the same again.
// REQUIRES: opening; needs_rollback(header).
RepairStats roll_back_and_repair(const Region& region, std::mt19937& rng);

// Undoes, in a live database, everything allocated since `before` (a failed
// insertion): the same repair, except that the space since `before` is
// reused at once, since nothing needs it as a source afterwards.
// REQUIRES: the exclusive engine lock.
RepairStats undo_since(const Region& region, std::mt19937& rng, const RecoveryPoint& before);

}  // namespace quarnel
