// The whole-file check of the C++ tests and the fuzz target: walks the
// header, the node chain and every block reachable from it, and verifies
// every layout rule and invariant.
// A test oracle, kept apart from the engine's opening checks
// (db/open_checks.h), which are the engine's, although some rules agree.
//
// Rules checked: header bounds (4096 <= write_offset <= file_size <= mapped
// size), known state bits, index roots (entry_point 0 exactly when max_level
// is -1, otherwise a node with a link block); the node chain (every link a
// node, strictly descending, node_count and deleted_count equal to what the
// chain holds); per node: edge lists (1 <= count <= capacity, targets are
// nodes, flags 1), metadata chains (sound entries, UTF-8, descending), link blocks
// (top_level >= 0, fits), level lists (count <= capacity, count <= max_links,
// neighbours are nodes); and that no two reachable blocks overlap. It also
// counts the live indexed nodes that a walk of the level-0 lists from the
// entry point does not reach (a figure of search quality, not a violation).
//
// Thread safety: reads only; run it when no writer is active.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "file/region.h"

namespace quarnel {

struct CheckReport {
  std::vector<std::string> violations;
  uint64_t live_nodes = 0;
  uint64_t deleted_nodes = 0;
  std::map<int32_t, uint64_t> nodes_per_top_level;  // indexed nodes only
  uint64_t bytes_allocated = 0;  // write_offset - 4096
  uint64_t bytes_reachable = 0;  // in blocks reachable from the header
  uint64_t unreachable_nodes = 0;  // live indexed nodes no level-0 path leads to
  bool ok() const { return violations.empty(); }
  std::string summary() const;
};

CheckReport check_database(const Region& region);

}  // namespace quarnel
