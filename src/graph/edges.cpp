#include "graph/edges.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quarnel {

std::span<const EdgeEntry> edge_entries(const Region& region, uint64_t list_offset) {
  if (list_offset == 0) return {};
  const EdgeList* list = region.allocated_block<EdgeList>(list_offset, sizeof(EdgeList), 8);
  if (list == nullptr || list->count > list->capacity) return {};
  if (!region.allocated_block(list_offset, edge_list_size(list->capacity), 8)) return {};
  return {reinterpret_cast<const EdgeEntry*>(list + 1), list->count};
}

void add_edge(const Region& region, uint64_t source, uint64_t target, float weight,
              BeforePublish before_publish) {
  Node from = find_node(region, source);
  if (!from || !find_node(region, target)) throw std::runtime_error("Invalid node offset");

  std::span<const EdgeEntry> old = edge_entries(region, from.edges());
  const uint64_t n = old.size();
  check_length_fits(n + 1, "Too many edges on one node: a list holds at most 4294967295");
  const uint64_t capacity = n == 0 ? 4 : std::min<uint64_t>(2 * n, UINT32_MAX);

  const uint64_t at = region.allocate(edge_list_size(capacity), 8);
  EdgeList* list = region.at<EdgeList>(at);
  EdgeEntry* entries = reinterpret_cast<EdgeEntry*>(list + 1);
  if (n != 0) std::memcpy(entries, old.data(), old.size_bytes());
  list->capacity = static_cast<uint32_t>(capacity);
  list->count = static_cast<uint32_t>(n + 1);
  entries[n] = EdgeEntry{target, weight, 1};
  before_publish();
  atomic(from.record->edges).exchange(at);
}

}  // namespace quarnel
