/*
 * Deletes nodes by setting a flag while the record stays in the chain, and derives the live count
 * and list from that. With log set, delete_node also links an entry that roll_back_deletions can
 * later follow from the head down.
 */
#include "graph/tombstone.h"

#include <stdexcept>

#include "graph/node.h"

namespace quarnel {

void delete_node(const Region& region, uint64_t offset, bool log) {
  Node node = find_node(region, offset);
  if (!node) throw std::runtime_error("Invalid node offset");
  if (node.tombstoned()) return;
  if (log) {
    DatabaseHeader& h = region.header();
    const auto [at, e] = region.allocate_record<DeletionEntry>(sizeof(DeletionEntry),
                                                               kBlockAlignment);
    e->node = offset;
    e->next = atomic(h.last_deletion).load();
    atomic(h.last_deletion).store(at);
  }
  // Set after the log entry is linked: a crash in between leaves an entry without a tombstone,
  // which rollback tolerates, not a tombstone that no entry leads to.
  atomic(node.record->flags).fetch_or(kTombstone);
  atomic(region.header().deleted_count).fetch_add(1);
  if (NodeMarks* marks = region.marks()) marks->note_deleted(offset);
}

void roll_back_deletions(const Region& region, uint64_t below) {
  DatabaseHeader& h = region.header();
  uint64_t at = atomic(h.last_deletion).load();
  // With below = 1000 and a log of 1400, 1200, 800, the first two are undone and 800 becomes the
  // head.
  while (at >= below && at != 0) {
    auto* e = region.block<DeletionEntry>(at, sizeof(DeletionEntry), kBlockAlignment,
                                          region.size());
    if (e == nullptr) {
      at = 0;
      break;
    }
    // The entry is older than its tombstone: the node may be live still.
    if (e->node < below) {
      if (Node node = find_node(region, e->node)) {
        atomic(node.record->flags).fetch_and(~kTombstone);
      }
    }
    const uint64_t next = e->next;
    at = next < at ? next : 0;
  }
  // Stored last, so an interrupted rollback can start again from the same head; clearing a bit
  // twice changes nothing.
  atomic(h.last_deletion).store(at);
}

bool is_deleted(const Region& region, uint64_t offset) {
  Node node = find_node(region, offset);
  return !node || node.tombstoned();
}

uint64_t live_count(const Region& region) {
  DatabaseHeader& h = region.header();
  // Read first: were node_count read as 0 just before a node is created and deleted, 0 - 1 would
  // wrap.
  const uint64_t deleted = atomic(h.deleted_count).load();
  return atomic(h.node_count).load() - deleted;
}

std::vector<uint64_t> live_node_offsets(const Region& region) {
  std::vector<uint64_t> out;
  for_each_node(region, [&](const Node& node) {
    if (!node.tombstoned() && region.committed(node.offset)) out.push_back(node.offset);
  });
  return out;
}

}  // namespace quarnel
