/*
 * Builds level lists and link blocks in newly allocated region space; a record is filled before
 * its offset is published, by the caller for a list.
 */
#include "index/index_store.h"

#include <algorithm>

namespace quarnel {

uint64_t IndexStore::write_list(std::span<const LevelEntry> kept, uint32_t capacity) const {
  const auto [at, list] = region_.allocate_record<LevelList>(level_list_size(capacity), kBlockAlignment);
  list->capacity = capacity;
  // capacity must be at least kept.size() for the copy to fit.
  std::copy(kept.begin(), kept.end(), slots(*list).begin());
  list->count = static_cast<uint32_t>(kept.size());
  return at;
}

void IndexStore::give_link_block(const Node& node, int32_t level,
                                 BeforePublish before_publish) const {
  const auto [at, block] = region_.allocate_record<LinkBlock>(link_block_size(level), kBlockAlignment);
  block->top_level = level;
  std::ranges::fill(slots(*block), uint64_t{0});
  before_publish();
  atomic(node.record->links).exchange(at);
}

}  // namespace quarnel
