#include "index/levels.h"

#include <cmath>
#include <stdexcept>

#include "index/index_store.h"
#include "index/links.h"

namespace quarnel {

int32_t random_level(std::mt19937& rng, uint32_t max_links) {
  const uint64_t x1 = rng();
  const uint64_t x2 = rng();
  // A base below 2 has no finite level distribution; every node then stays
  // on level 0.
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
  const IndexStore store(region);
  const Node node = store.node(offset);
  if (!node) throw std::runtime_error("Invalid node offset");
  const int32_t level = random_level(rng, store.max_links());
  store.give_link_block(node, level, before_publish);
  if (level > store.max_level()) store.raise_top(level, offset);
}

void add_hnsw_link(const Region& region, uint64_t offset, int32_t level, uint64_t target,
                   float distance, BeforePublish before_publish) {
  const IndexStore store(region);
  if (!store.node(offset) || !store.node(target)) throw std::runtime_error("Invalid node offset");
  add_link(thread_scratch(), region, distance_function(store.metric()), offset, level, target,
           distance, LinkRule::kHandMade, before_publish);
}

}  // namespace quarnel
