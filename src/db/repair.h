// Repair of a database rolled back to its recovery point at opening, and the
// undoing of a failed insertion. How it fits the other crash mechanisms:
// docs/crash.md.
//
// The rollback moves write_offset back to the recovery point W: everything
// allocated at or above W belonged to the operation under way. Afterwards no
// root, chain link, record field, level-list slot or list entry leads into
// the rolled-back space [W, F) (F: write_offset as found), and what a cleanly
// closed file is refused for (db/open_checks.h) is mended or cut.
//
// A plan that only reads (walk_chain, plan_edges, plan_metadata, plan_links)
// and an apply that writes, in phases (Repair::run):
//   1. fields cut or resumed (a metadata chain at its newest entry below W,
//      ended before an unsound one); lists below W rewritten in place
//      without the entries naming lost nodes;
//   2. allocation from F; 3. lists above W (or unsound) salvaged into new
//      blocks;
//   4. the chain cut below its rolled-back nodes (marked kRolledBack; a
//      broken chain is rebuilt from a scan for node records), counts from it;
//   5. the space freed when nothing was allocated; 6. lost roots chosen again;
//   7. nodes whose links were cut or lost wired again; 8. every live indexed
//      node the level-0 walk misses wired again (index/reach.h).
// While planning the whole file counts as allocated: the rolled-back space
// holds the sources of what is salvaged. New blocks are allocated from F, so
// a crash during the repair finds the same sources again. Time is linear in
// the file, plus one layer search per node wired again.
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
