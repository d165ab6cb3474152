/*
 * Walks the graph breadth-first from one node, multiplying activation by edge weight and decay at
 * each hop, and keeps the strongest nodes reached. The walk works on local containers and ends by
 * replacing the stored context, which readers and copies take through a locked snapshot.
 */
#include "context/context_manager.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "graph/edges.h"
#include "graph/node.h"

namespace quarnel {

namespace {

struct Item {
  uint64_t node;
  float activation;
  int32_t depth;
};

struct Scored {
  uint64_t node;
  float score;
};

// Ascending by score, NaN below every number: a strict weak order, so the
// sort is defined whatever the weights were.
bool score_less(const Scored& a, const Scored& b) {
  const bool a_nan = a.score != a.score, b_nan = b.score != b.score;
  if (a_nan || b_nan) return a_nan && !b_nan;
  return a.score < b.score;
}

}  // namespace

ContextManager::ContextManager(const ContextManager& other)
    : engine_(other.engine_),
      active_context_(other.snapshot()),
      decay_(other.decay_),
      threshold_(other.threshold_),
      max_depth_(other.max_depth_) {}

ContextManager& ContextManager::operator=(const ContextManager& other) {
  if (this != &other) {
    // Copied before this mutex is taken, so two managers assigned to each other at once never hold
    // both locks and cannot deadlock.
    std::vector<uint64_t> context = other.snapshot();
    std::lock_guard guard(mutex_);
    engine_ = other.engine_;
    active_context_ = std::move(context);
    decay_ = other.decay_;
    threshold_ = other.threshold_;
    max_depth_ = other.max_depth_;
  }
  return *this;
}

void ContextManager::observe(uint64_t start) {
  if (engine_->closed()) throw std::runtime_error("Database is closed");
  // In a shared file, nodes of a write not yet committed are left out.
  const Region region = engine_->visible_region();
  std::vector<Item> queue;  // first in, first out: read from head
  std::unordered_map<uint64_t, float> best;
  std::vector<Scored> candidates;

  queue.push_back({start, 1.0f, 0});
  best.emplace(start, 1.0f);
  for (size_t head = 0; head < queue.size(); ++head) {
    // A copy, since push_back below may reallocate the queue.
    const Item item = queue[head];
    // With depth 2, the start and its neighbours are expanded; nodes two hops away are only
    // recorded.
    if (item.depth >= max_depth_) continue;
    if (threshold_ > item.activation) continue;
    const Node node = region.committed(item.node) ? find_node(region, item.node) : Node{};
    if (!node) continue;
    for (const EdgeEntry& edge : edge_entries(region, node.edges())) {
      if (!region.committed(edge.target) || !find_node(region, edge.target)) continue;
      const float product = item.activation * edge.weight;
      // From the start, weight 0.1 gives 1.0 * 0.1 * 0.8 = 0.08: still a candidate, but under the
      // threshold 0.1, so its own edges are not followed.
      const float activation = product * decay_;
      auto [it, first] = best.emplace(edge.target, activation);
      if (!first) {
        // Only a strictly stronger path queues a node again, so a cycle of weights up to 1 ends
        // here. The weaker candidate stays in the list, hence the duplicates.
        if (!(activation > it->second)) continue;
        it->second = activation;
      }
      queue.push_back({edge.target, activation, item.depth + 1});
      candidates.push_back({edge.target, activation});
    }
  }

  std::stable_sort(candidates.begin(), candidates.end(), score_less);
  // Reversing puts NaN last and, among equal scores, the latest found first.
  std::reverse(candidates.begin(), candidates.end());
  std::vector<uint64_t> context;
  for (size_t i = 0; i < candidates.size() && i < kContextSize; ++i) {
    context.push_back(candidates[i].node);
  }
  std::lock_guard guard(mutex_);
  active_context_ = std::move(context);
}

std::vector<uint64_t> ContextManager::get_context() const {
  if (engine_->closed()) throw std::runtime_error("Database is closed");
  return snapshot();
}

// Has no closed check, so a manager can be copied after its engine closes.
std::vector<uint64_t> ContextManager::snapshot() const {
  std::lock_guard guard(mutex_);
  return active_context_;
}

}  // namespace quarnel
