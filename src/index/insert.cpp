#include "index/insert.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "index/levels.h"
#include "index/links.h"
#include "index/parallel_insert.h"

namespace quarnel {

NewRow create_row(const Region& region, std::mt19937& rng, uint64_t id,
                  std::span<const float> values, std::string_view text) {
  const IndexStore store(region);
  const uint64_t offset = create_node(region, id, values, text);
  const int32_t level = random_level(rng, store.max_links());
  const Node node = store.node(offset);
  if (!node) throw std::runtime_error("Invalid node offset");  // only a damaged file gets here
  return {node, level};
}

uint64_t insert_node(const Region& region, std::mt19937& rng, uint64_t id,
                     std::span<const float> values, std::string_view text) {
  const NewRow row = create_row(region, rng, id, values, text);
  index_node(region, row.node, row.level);
  return row.node.offset;
}

void index_node(const Region& region, const Node& node, int32_t level) {
  const IndexStore store(region);
  store.give_link_block(node, level);
  wire_node(region, node.offset, level, /*top_up=*/false);
}

void wire_node(const Region& region, uint64_t offset, int32_t level, bool top_up) {
  const IndexStore store(region);
  const Node node = store.node(offset);
  if (!node || store.top_level(node) < level) return;
  const float* q = node.values;
  const uint32_t dim = node.dimension;
  Scratch& scratch = thread_scratch();
  // Beside other linking threads the roots are read under their lock, kept
  // for the whole node when it will raise the top.
  std::unique_lock<std::mutex> roots;
  if (scratch.link_locks != nullptr) roots = std::unique_lock(scratch.link_locks->entry());
  const uint64_t entry = store.entry_point();
  const int32_t top = store.max_level();
  if (entry == 0 || top < 0) {
    store.set_entry(offset, level);
    return;
  }
  if (roots.owns_lock() && level <= top) roots.unlock();

  const Kernel distance = distance_function(store.metric());
  auto& found = scratch.found;
  auto& selected = scratch.selected;

  uint64_t ep = descend(scratch, region, distance, q, dim, level + 1);
  // A new node links to at most half as many neighbours as a level-0 list
  // holds; back-links of later nodes fill those lists up to max_links. Lists
  // above level 0 hold that half (level_cap, index/links.h).
  const uint32_t chosen = std::max<uint32_t>(1, store.max_links() / 2);
  const int32_t efc = static_cast<int32_t>(store.ef_construction());
  for (int32_t lc = std::min(level, top); lc >= 0; --lc) {
    search_layer(scratch, region, distance, q, dim, ep, lc, efc, found);
    if (!found.empty()) ep = found.front().node;
    // A node being wired again meets itself; links it already has are not
    // made twice (add_link leaves them).
    std::erase_if(found, [&](const Candidate& c) { return c.node == offset; });
    if (found.empty() && lc == 0) {
      if (top_up) return;
      if (roots.mutex() != nullptr && !roots.owns_lock()) roots.lock();
      store.set_entry(offset, level);
      return;
    }
    select_neighbors(scratch, region, distance, found, chosen, selected);
    connect(scratch, region, distance, offset, lc, selected);
  }
  if (level > top && !top_up) store.raise_top(level, offset);
}

}  // namespace quarnel
