#include "graph/tombstone.h"

#include <stdexcept>

#include "graph/node.h"

namespace quarnel {

void delete_node(const Region& region, uint64_t offset) {
  Node node = find_node(region, offset);
  if (!node) throw std::runtime_error("Invalid node offset");
  if (node.tombstoned()) return;
  atomic(node.record->flags).fetch_or(kTombstone);
  atomic(region.header().deleted_count).fetch_add(1);
  if (NodeMarks* marks = region.marks()) marks->note_deleted(offset);
}

bool is_deleted(const Region& region, uint64_t offset) {
  Node node = find_node(region, offset);
  return !node || node.tombstoned();
}

uint64_t live_count(const Region& region) {
  DatabaseHeader& h = region.header();
  const uint64_t deleted = atomic(h.deleted_count).load();
  return atomic(h.node_count).load() - deleted;
}

std::vector<uint64_t> live_node_offsets(const Region& region) {
  std::vector<uint64_t> out;
  for_each_node(region, [&](const Node& node) {
    if (!node.tombstoned()) out.push_back(node.offset);
  });
  return out;
}

}  // namespace quarnel
