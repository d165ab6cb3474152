/*
 * Creates rows one at a time and links them concurrently. prepare_row packs a row's level lists
 * into one block, level 0 first and the upper levels after it at equal strides, and
 * LinkLocks::reserved recomputes those addresses later, so the two formulas and
 * reserved_lists_size must change together. link_rows lets workers draw row indices from a shared
 * counter and wires each row with the locks hung on the worker's scratch.
 */
#include "index/parallel_insert.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

#include "index/insert.h"
#include "index/levels.h"
#include "index/links.h"

namespace quarnel {

namespace {

// Rounded up so that lists packed back to back each start on kBlockAlignment.
uint64_t list_bytes(uint32_t capacity) { return align_up(level_list_size(capacity), kBlockAlignment); }

}  // namespace

uint64_t reserved_lists_size(const IndexStore& store, int32_t level) {
  if (store.max_links() == 0) return 0;
  return list_bytes(level_cap(store, 0)) + uint64_t(level) * list_bytes(level_cap(store, 1));
}

LinkLocks::LinkLocks(const IndexStore& store, std::span<const PreparedRow> rows)
    : rows_(rows),
      level0_bytes_(list_bytes(level_cap(store, 0))),
      upper_bytes_(list_bytes(level_cap(store, 1))),
      stripes_(kStripes) {}

uint64_t LinkLocks::reserved(uint64_t node, int32_t level) const {
  // The binary search relies on rows_ ascending by offset. In the result, level 3 lies past the
  // level-0 list and two upper lists.
  const auto it = std::lower_bound(rows_.begin(), rows_.end(), node,
                                   [](const PreparedRow& r, uint64_t at) { return r.offset < at; });
  if (it == rows_.end() || it->offset != node || it->lists == 0 || level < 0 || level > it->level) {
    return 0;
  }
  return level == 0 ? it->lists : it->lists + level0_bytes_ + uint64_t(level - 1) * upper_bytes_;
}

PreparedRow prepare_row(const Region& region, std::mt19937& rng, uint64_t id,
                        std::span<const float> values, std::string_view text) {
  const IndexStore store(region);
  const auto [node, level] = create_row(region, rng, id, values, text);
  store.give_link_block(node, level);
  PreparedRow row{node.offset, level, 0};
  const uint64_t bytes = reserved_lists_size(store, level);
  if (bytes == 0) return row;
  row.lists = region.allocate(bytes, kBlockAlignment);
  for (int32_t l = 0; l <= level; ++l) {
    const uint64_t at = l == 0 ? row.lists
                               : row.lists + list_bytes(level_cap(store, 0)) +
                                     uint64_t(l - 1) * list_bytes(level_cap(store, 1));
    LevelList* list = region.allocated_block<LevelList>(at, sizeof(LevelList), kBlockAlignment);
    list->count = 0;
    list->capacity = level_cap(store, l);
  }
  return row;
}

void link_rows(const Region& region, std::span<const PreparedRow> rows, unsigned threads) {
  if (rows.empty()) return;
  const IndexStore store(region);
  const LinkLocks locks(store, rows);
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_lock;
  std::exception_ptr failure;
  // The workers run while this thread holds the engine lock exclusively for
  // them (see the header).
  auto work = [&]() NO_THREAD_SAFETY_ANALYSIS {
    Scratch& scratch = thread_scratch();
    // Points at a local of link_rows, so it must be cleared below even after a failure: the
    // calling thread's scratch outlives this call.
    scratch.link_locks = &locks;
    try {
      // fetch_add gives each row to one worker. A stop is noticed only between rows, so a row in
      // progress is finished.
      for (size_t r; !stop.load(std::memory_order_relaxed) && (r = next.fetch_add(1)) < rows.size();) {
        wire_node(region, rows[r].offset, rows[r].level, /*top_up=*/false);
      }
    } catch (...) {
      const std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
      stop.store(true);
    }
    scratch.link_locks = nullptr;
  };
  // Counts the calling thread: 8 threads for 3 rows start two workers, and 0 threads still means
  // one.
  const size_t count = std::min<size_t>(std::max(threads, 1u), rows.size());
  std::vector<std::thread> workers;
  workers.reserve(count);
  try {
    for (size_t t = 1; t < count; ++t) workers.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and this one do the work.
  }
  work();
  // Joined before rethrowing, because the workers use this function's locals by reference.
  for (std::thread& t : workers) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quarnel
