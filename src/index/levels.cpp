#include "index/levels.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "index/index_store.h"

namespace quarnel {

int32_t random_level(std::mt19937& rng, uint32_t max_links) {
  const uint64_t x1 = rng();
  const uint64_t x2 = rng();
  // A base below 2 has no finite level distribution; every node then stays
  // on level 0 (files made here always hold 16).
  if (max_links < 2) return 0;
  const double u = static_cast<double>((x2 << 21) + (x1 >> 11)) * 0x1p-53;
  const double ml = 1.0 / std::log(static_cast<double>(max_links));
  // u == 0 (one draw in 2^53) has no finite level: it is taken as the
  // smallest positive draw, 2^-53, which gives the highest level reachable.
  const double level = -std::log(u > 0.0 ? u : 0x1p-53) * ml;
  return static_cast<int32_t>(level);
}

void init_hnsw(const Region& region, std::mt19937& rng, uint64_t offset,
               BeforePublish before_publish) {
  IndexStore store(region);
  Node node = store.node(offset);
  if (!node) throw std::runtime_error("Invalid node offset");
  const int32_t level = random_level(rng, store.max_links());
  const uint64_t at = region.allocate(link_block_size(level), 8);
  LinkBlock* block = region.at<LinkBlock>(at);
  block->top_level = level;
  std::memset(block + 1, 0, 8 * (static_cast<uint64_t>(level) + 1));
  before_publish();
  atomic(node.record->links).exchange(at);
  if (level > store.max_level()) store.raise_top(level, offset);
}

uint64_t IndexStore::write_list(std::span<const LevelEntry> entries, uint32_t capacity) const {
  const uint64_t at = region_.allocate(level_list_size(capacity), 8);
  LevelList* list = region_.at<LevelList>(at);
  if (!entries.empty()) std::memcpy(list + 1, entries.data(), entries.size_bytes());
  list->count = static_cast<uint32_t>(entries.size());
  list->capacity = capacity;
  return at;
}

void add_hnsw_link(const Region& region, uint64_t offset, int32_t level, uint64_t target,
                   float distance, BeforePublish before_publish) {
  IndexStore store(region);
  Node node = store.node(offset);
  if (!node || !store.node(target)) throw std::runtime_error("Invalid node offset");
  uint64_t* slot = store.level_slot(node, level);
  if (slot == nullptr) return;

  const uint64_t old_at = atomic(*slot).load();
  std::span<LevelEntry> old = store.list_entries(old_at);
  const uint32_t max_links = store.max_links();
  const LevelEntry added{target, distance, 0};

  if (old.size() < max_links) {
    uint32_t capacity = max_links;
    if (!old.empty()) {
      const uint32_t old_capacity = region.at<LevelList>(old_at)->capacity;
      if (old_capacity >= old.size() + 1) capacity = old_capacity;
    }
    std::vector<LevelEntry> entries(old.begin(), old.end());
    entries.push_back(added);
    const uint64_t list = store.write_list(entries, capacity);
    before_publish();
    IndexStore::publish_list(slot, list);
    return;
  }

  // Full list: substitute the farthest entry in place when the new link is
  // strictly closer.
  size_t farthest = 0;
  for (size_t i = 1; i < old.size(); ++i) {
    if (old[i].distance > old[farthest].distance) farthest = i;
  }
  if (old.empty() || !(old[farthest].distance > distance)) return;
  atomic(old[farthest].node).store(target);
  old[farthest].distance = distance;
  old[farthest].reserved = 0;
}

}  // namespace quarnel
