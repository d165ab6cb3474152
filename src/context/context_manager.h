// The context manager: predicts an agent's active context by spreading
// activation from an observed node along the weighted edges of the graph.
//
// Owns: its parameters (decay 0.8, threshold 0.1, depth 2), which never
// change, and the active context: at most five node offsets, best first,
// duplicates possible. Nothing of it is written to the file.
//
// Thread safety: observe reads node records and edge lists without the
// engine lock (edge lists are copy-on-write, published by an atomic
// exchange). The active context is guarded by the manager's own mutex, so
// overlapping observe and get_context calls on one manager are safe; observe
// computes outside the mutex and only swaps the result in under it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "db/engine.h"

namespace quarnel {

class ContextManager {
 public:
  static constexpr size_t kContextSize = 5;

  // REQUIRES: engine outlives the manager (the binding keeps it alive).
  explicit ContextManager(const Engine& engine) : engine_(&engine) {}

  ContextManager(const ContextManager& other);
  ContextManager& operator=(const ContextManager& other);

  // Recomputes the active context from start. An offset that is not a node,
  // or a node without edges, gives an empty context; an edge whose target is
  // not a node (a damaged file) is skipped. Both operations throw
  // "Database is closed" once the engine is closed.
  void observe(uint64_t start);

  std::vector<uint64_t> get_context() const;

 private:
  std::vector<uint64_t> snapshot() const;

  const Engine* engine_;
  std::vector<uint64_t> active_context_;
  float decay_ = 0.8f;
  float threshold_ = 0.1f;
  int32_t max_depth_ = 2;
  mutable std::mutex mutex_;
};

}  // namespace quarnel
