/*
 * Adds an edge by copying the source's list with one more entry, then switching the record's edges
 * field to the copy. edge_entries turns a missing or unsound list into an empty span, which
 * add_edge treats as no edges.
 */
#include "graph/edges.h"

#include <algorithm>
#include <stdexcept>

namespace quarnel {

std::span<const EdgeEntry> edge_entries(const Region& region, uint64_t list_offset) {
  if (list_offset == 0) return {};
  const EdgeList* list = region.edge_list(list_offset);
  if (list == nullptr) return {};
  return entries(*list);
}

void add_edge(const Region& region, uint64_t source, uint64_t target, float weight,
              BeforePublish before_publish) {
  Node from = find_node(region, source);
  if (!from || !find_node(region, target)) throw std::runtime_error("Invalid node offset");

  std::span<const EdgeEntry> old = edge_entries(region, from.edges());
  const uint64_t n = old.size();
  check_length_fits(n + 1, "Too many edges on one node: a list holds at most 4294967295");
  // Sized from the count: lists of 1, 2, 3 and 4 entries get 4, 2, 4 and 6 slots. The clamp still
  // leaves room for n + 1, checked above.
  const uint64_t capacity = n == 0 ? 4 : std::min<uint64_t>(2 * n, UINT32_MAX);

  const auto [at, list] = region.allocate_record<EdgeList>(edge_list_size(capacity), kBlockAlignment);
  list->capacity = static_cast<uint32_t>(capacity);
  const std::span<EdgeEntry> out = slots(*list);
  std::copy(old.begin(), old.end(), out.begin());
  out[n] = EdgeEntry{target, weight, 1};
  list->count = static_cast<uint32_t>(n + 1);
  before_publish();
  atomic(from.record->edges).exchange(at);
}

}  // namespace quarnel
