// Batch linking on several threads: the rows of a batch are first created
// one after another on the calling thread (node, vector, text, link block
// and an unpublished level list per level: prepare_row, in row order, with
// the same level draws as one-by-one insertion), then linked by several
// threads at once (link_rows).
//
// Invariants: every block of a prepared row lies in the allocation made by
// prepare_row, so the rows' layout is the same whatever the thread count; a
// reserved list is published, by the first link made on its level, at most
// once. While the rows are linked, the only allocations are the copies of
// lists that were too short for one more entry (lists made before the batch).
//
// Thread safety: both functions REQUIRE the exclusive engine lock, held by
// the calling thread for the workers, which do not take it themselves.
// Inside link_rows each writer of a level list holds the lock of the list's
// node (LinkLocks, one stripe per node offset; never two at once), and the
// entry point and top level are read and changed under a lock of their own,
// held for a whole row when the row raises the top. The layer searches read
// the lists without locks: entries' nodes and counts are loaded and stored
// atomically, so a search sees each entry either before or after a change.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "index/search_layer.h"

namespace quarnel {

// A created, unlinked row: its node, top level, and its reserved lists
// (level 0 at `lists`, level l >= 1 at list_of(l)).
struct PreparedRow {
  uint64_t offset = 0;
  int32_t level = 0;
  uint64_t lists = 0;  // 0: no lists reserved (max_links 0)
};

// Locks of the level lists while rows are linked, and the lists reserved
// for the rows. One per link_rows call, shared by its workers.
class LinkLocks {
 public:
  // rows ascending by offset (prepare_row allocates in row order).
  LinkLocks(const IndexStore& store, std::span<const PreparedRow> rows);

  std::mutex& of(uint64_t node) const { return stripes_[(node >> 6) & (kStripes - 1)].m; }
  std::mutex& entry() const { return entry_; }

  // The reserved list of node on level (of capacity level_cap), 0 when the
  // node is not a prepared row.
  uint64_t reserved(uint64_t node, int32_t level) const;

 private:
  static constexpr size_t kStripes = size_t{1} << 14;
  struct alignas(64) Stripe {
    std::mutex m;
  };
  std::span<const PreparedRow> rows_;
  uint64_t level0_bytes_;
  uint64_t upper_bytes_;
  mutable std::vector<Stripe> stripes_;
  mutable std::mutex entry_;
};

// Holds the lock of node's lists when linking runs on several threads (locks
// not null); does nothing otherwise.
class NodeListLock {
 public:
  NodeListLock(const LinkLocks* locks, uint64_t node)
      : m_(locks ? &locks->of(node) : nullptr) {
    if (m_) m_->lock();
  }
  ~NodeListLock() {
    if (m_) m_->unlock();
  }
  NodeListLock(const NodeListLock&) = delete;
  NodeListLock& operator=(const NodeListLock&) = delete;

 private:
  std::mutex* m_;
};

// The bytes of a row's reserved lists for a node of top level `level`.
uint64_t reserved_lists_size(const IndexStore& store, int32_t level);

// Creates the row's node, draws its level (two outputs of rng, as insertion
// does), gives it its link block and reserves its lists, all in one run of
// allocations; links nothing.
PreparedRow prepare_row(const Region& region, std::mt19937& rng, uint64_t id,
                        std::span<const float> values, std::string_view text)
    REQUIRES(region.lock());

// Links the prepared rows (ascending by offset) on `threads` threads, each
// as insertion wires a node, into the graph as the rows linked so far and
// the ones being linked leave it. The first failure (a full file) stops the
// workers and is rethrown once all have stopped; rows already linked stay.
void link_rows(const Region& region, std::span<const PreparedRow> rows, unsigned threads)
    REQUIRES(region.lock());

}  // namespace quarnel
