// Repair of a database rolled back to its recovery point at opening, and the
// undoing of a failed insertion.
//
// The rollback moves write_offset back to the recovery point W: everything
// allocated at or above W belonged to the operation under way when the
// process ended. The repair makes the file consistent again: afterwards no
// root, chain link, record field, level-list slot or list entry leads into
// the rolled-back space [W, F), where F is write_offset as found.
//
//   - The node chain is cut below its rolled-back nodes, which are marked
//     (kRolledBack) so that they are no longer taken for nodes; node_count
//     and deleted_count are counted again from the chain. A chain that
//     breaks (a link that is not a node) or whose length is not node_count
//     is rebuilt from a scan of the allocated space for records laid out as
//     nodes, in descending order of offset, the order in which they were
//     created.
//   - A record field pointing into the rolled-back space is either salvaged
//     (the surviving entries of the list it points to are copied into a new
//     block; a metadata chain is resumed at its newest older entry) or cut.
//   - List entries that name rolled-back or vanished nodes are dropped, in
//     place for lists below W (the one time a published edge list is
//     written again), and so are edge entries without the flag 1 and the
//     entries of a level list beyond max_links. A metadata chain ends
//     before its first unsound entry (the one time a published entry is
//     written again). What a cleanly closed file is refused for
//     (db/open_checks.h) is so mended here, or cut.
//   - Index roots that are not an indexed surviving node are chosen again.
//   - A node that lost index links this way is wired again by a layer
//     search, so search quality does not silently drop; then every live
//     indexed node that the level-0 walk no longer reaches is wired again
//     (index/reach.h).
//
// While the plan is made the whole file counts as allocated: the rolled-back
// space holds the sources of what is salvaged, and after a power loss a
// record may have reached the disk before the header that covers it. New
// blocks are allocated from F, so a crash during the repair finds the same
// sources again; the header's write_offset stays as found until the repair
// allocates. Time is linear in the file, plus one layer search per node
// wired again.
//
// Thread safety: both entry points REQUIRE the exclusive engine lock (the
// opening takes it around the repair although nothing else runs yet).
#pragma once

#include <cstdint>
#include <random>

#include "file/header.h"
#include "file/region.h"

namespace quarnel {

// What a repair did; the engine keeps the figures of the repair at its
// opening (Engine::last_repair).
struct RepairStats {
  uint64_t nodes_cut = 0;      // rolled-back nodes taken off the chain
  uint64_t fields_fixed = 0;   // record fields and slots salvaged or cut
  uint64_t entries_dropped = 0;
  uint64_t nodes_rewired = 0;
};

// Rolls a database that was not closed cleanly back to its recovery point
// and repairs it; clears write_in_progress.
// Precondition: opening; needs_rollback(header).
RepairStats roll_back_and_repair(const Region& region, std::mt19937& rng) REQUIRES(region.lock());

// Undoes, in a live database, everything allocated since `before` (a failed
// insertion): the same repair, except that the space since `before` is
// reused at once, since nothing needs it as a source afterwards.
RepairStats undo_since(const Region& region, std::mt19937& rng, const RecoveryPoint& before)
    REQUIRES(region.lock());

}  // namespace quarnel
