// The mapped database as the layers above see it: base address, mapped size,
// the header, the engine lock, the one validator of file offsets with the
// typed readers built on it, and the region allocator.
//
// Owns: the rule that turns a file offset into an address. An offset that
// comes from a caller or from the file reaches memory only through block()
// (null unless the whole block lies inside the allocated space [4096,
// limit) and meets its alignment) or a reader built on it; find_node
// (graph/node.h) is the one for node records. Prefetch hints read nothing
// outside the mapping.
//
// Allocator invariants: 4096 <= write_offset <= file_size <= size(); blocks
// handed out never overlap and are never freed; space is not zeroed.
//
// Thread safety: the Region is immutable after construction, but for the
// bound of a shared file's mapping, an atomic that only grows; copies
// (with_limit, with_committed_end views) share the mapping, the bound, the
// lock, the marks and the mapping id. allocate() moves write_offset by compare-and-swap, so concurrent
// callers never get overlapping blocks, but every caller holds the engine
// lock exclusively: a node's blocks must lie back to back (file/layout.h).
// lock() names the engine lock (base/rw_lock.h) so that functions of every
// layer can state what they REQUIRE of it; a Region over an image that no
// engine has open has none.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "base/rw_lock.h"
#include "file/crash_points.h"
#include "file/layout.h"
#include "file/node_marks.h"

namespace quarnel {

// The allocator's refusal of a block that would end beyond file_size: a
// std::runtime_error with the text "Disk Full: Increase file size", of its
// own type so that callers can tell a full file from other failures.
class DiskFullError : public std::runtime_error {
 public:
  DiskFullError() : std::runtime_error("Disk Full: Increase file size") {}
};

class Region {
 public:
  Region() = default;
  Region(uint8_t* base, uint64_t size, RwLock* lock = nullptr, NodeMarks* marks = nullptr)
      : base_(base), size_(size), lock_(lock), marks_(marks), mapping_id_(new_mapping_id()) {}
  // The same over a mapping whose bound grows (a file shared with other
  // processes, file/mapped_file.h): size() is *bound, loaded at each call.
  Region(uint8_t* base, const std::atomic<uint64_t>* bound, RwLock* lock, NodeMarks* marks)
      : Region(base, bound->load(), lock, marks) {
    bound_ = bound;
  }

  uint8_t* base() const { return base_; }
  // The mapped bytes that exist (pages of the file): no read goes beyond.
  uint64_t size() const { return bound_ != nullptr ? bound_->load(std::memory_order_acquire) : size_; }
  DatabaseHeader& header() const { return *reinterpret_cast<DatabaseHeader*>(base_); }
  RwLock& lock() const RETURN_CAPABILITY(*lock_) { return *lock_; }
  // The engine's marks of plain nodes (file/node_marks.h); null for a
  // region no engine keeps marks for.
  NodeMarks* marks() const { return marks_; }
  // A number that no other Region made from a base shares in this process
  // (its copies share it; a default Region has 0): what a cache kept beside
  // the mapping, not in it, belongs to.
  uint64_t mapping_id() const { return mapping_id_; }

  // The end of the allocated space: write_offset, or the limit of a view
  // made by with_limit.
  uint64_t write_offset() const {
    return limit_ != 0 ? limit_ : atomic(header().write_offset).load();
  }

  // The same mapping, seen as allocated up to limit: block() and the record
  // readers then accept blocks up to there. For the repair, which reads
  // blocks beyond write_offset as sources. Allocation is not affected.
  Region with_limit(uint64_t limit) const {
    Region view = *this;
    view.limit_ = limit;
    return view;
  }

  // The same mapping for a reader of a file that other engines write: nodes,
  // metadata entries and deletion entries at or above end (the committed
  // end, the recovery point's write_offset) belong to a write not yet
  // committed; readers walk through such nodes but never return them.
  Region with_committed_end(uint64_t end) const {
    Region view = *this;
    view.committed_end_ = end;
    return view;
  }
  // True unless offset lies at or above the committed end of this view.
  bool committed(uint64_t offset) const { return offset < committed_end_; }

  // Address of the block [offset, offset + length) when it lies inside
  // [4096, limit) and offset is a multiple of alignment; null otherwise.
  // limit is clamped to the mapped size. Overflow-safe for any inputs.
  template <class T = uint8_t>
  T* block(uint64_t offset, uint64_t length, uint64_t alignment, uint64_t limit) const {
    if (const uint64_t mapped = size(); limit > mapped) limit = mapped;
    if (offset < kHeaderSize || offset >= limit || (offset & (alignment - 1)) != 0) return nullptr;
    if (length > limit - offset) return nullptr;
    return reinterpret_cast<T*>(base_ + offset);
  }

  // The same with the limit write_offset, loaded now.
  template <class T = uint8_t>
  T* allocated_block(uint64_t offset, uint64_t length, uint64_t alignment) const {
    return block<T>(offset, length, alignment, write_offset());
  }

  // --- typed readers: null unless the whole record is sound and in place ---

  // A list with count <= capacity whose every slot fits.
  template <class Entry>
  List<Entry>* list(uint64_t at) const {
    const uint64_t limit = write_offset();
    auto* head = block<List<Entry>>(at, sizeof(List<Entry>), kBlockAlignment, limit);
    if (head == nullptr) return nullptr;
    const uint32_t capacity = atomic(head->capacity).load(std::memory_order_relaxed);
    if (atomic(head->count).load(std::memory_order_relaxed) > capacity) return nullptr;
    if (!block(at, list_size<Entry>(capacity), kBlockAlignment, limit)) return nullptr;
    return head;
  }
  EdgeList* edge_list(uint64_t at) const { return list<EdgeEntry>(at); }
  LevelList* level_list(uint64_t at) const { return list<LevelEntry>(at); }
  // A link block with 0 <= top_level <= kMaxLevel whose every slot fits.
  LinkBlock* link_block(uint64_t at) const;
  // A metadata entry whose key and value fit.
  MetadataEntry* metadata_entry(uint64_t at) const;

  // The values of a node marked live or dead in marks(), found from its
  // offset alone (a marked node has no text and dim values: its vector
  // block lies right before its record). The marks' invariant is the
  // validation: only offsets that find_node accepted are marked.
  const float* marked_values(uint64_t node, uint32_t dim) const {
    return reinterpret_cast<const float*>(base_ + values_offset(vector_before_record(node, dim)));
  }

  // --- allocation ---

  // Hands out size bytes aligned to alignment (a power of two) and returns the
  // block's offset, never 0. Throws DiskFullError when the block would end
  // beyond file_size; write_offset is then unchanged.
  uint64_t allocate(uint64_t size, uint64_t alignment) const;

  template <class T>
  struct Fresh {
    uint64_t offset;
    T* record;
  };
  // allocate(), and the address of the new block for its writer.
  template <class T>
  Fresh<T> allocate_record(uint64_t size, uint64_t alignment) const {
    const uint64_t at = allocate(size, alignment);
    return {at, reinterpret_cast<T*>(base_ + at)};
  }

  static constexpr uint64_t kMaxPrefetchLines = 32;

  // The cache lines a prefetch of bytes from offset asks for: every line
  // they touch (a block that starts inside a line ends in one line more
  // than its size in lines), at most kMaxPrefetchLines.
  static constexpr uint64_t lines_to_prefetch(uint64_t offset, uint64_t bytes) {
    const uint64_t lines = ((offset & 63) + bytes + 63) / 64;
    return lines < kMaxPrefetchLines ? lines : kMaxPrefetchLines;
  }

  // Asks the processor to fetch up to bytes (at most kMaxPrefetchLines
  // lines) from offset; a hint only, and nothing is fetched outside the
  // mapping.
  void prefetch(uint64_t offset, uint64_t bytes) const {
    const uint64_t mapped = size();
    if (offset >= mapped) return;
    if (bytes > mapped - offset) bytes = mapped - offset;
    prefetch_lines(offset, lines_to_prefetch(offset, bytes));
  }

  // The same without the checks, for the hot loop of the layer search: the
  // first `lines` lines (a lines_to_prefetch count) from the one holding
  // offset, which must all lie in a block the caller has validated. The
  // lines are asked for by a jump into a straight run of prefetches: a
  // vector of dim 256 is 17 lines, and a loop over them, with the checks,
  // cost as many instructions as the rest of a search's handling of a
  // neighbour.
  void prefetch_lines(uint64_t offset, uint64_t lines) const {
    const uint8_t* end = base_ + (offset & ~uint64_t{63}) + 64 * lines;
    switch (lines) {
#define QUARNEL_LINE(k)           \
  case k:                         \
    prefetch_line(end - 64 * k);  \
    [[fallthrough]];
      QUARNEL_LINE(32) QUARNEL_LINE(31) QUARNEL_LINE(30) QUARNEL_LINE(29)
      QUARNEL_LINE(28) QUARNEL_LINE(27) QUARNEL_LINE(26) QUARNEL_LINE(25)
      QUARNEL_LINE(24) QUARNEL_LINE(23) QUARNEL_LINE(22) QUARNEL_LINE(21)
      QUARNEL_LINE(20) QUARNEL_LINE(19) QUARNEL_LINE(18) QUARNEL_LINE(17)
      QUARNEL_LINE(16) QUARNEL_LINE(15) QUARNEL_LINE(14) QUARNEL_LINE(13)
      QUARNEL_LINE(12) QUARNEL_LINE(11) QUARNEL_LINE(10) QUARNEL_LINE(9)
      QUARNEL_LINE(8) QUARNEL_LINE(7) QUARNEL_LINE(6) QUARNEL_LINE(5)
      QUARNEL_LINE(4) QUARNEL_LINE(3) QUARNEL_LINE(2) QUARNEL_LINE(1)
#undef QUARNEL_LINE
      default:
        break;
    }
  }

 private:
  // An asm statement, not __builtin_prefetch: GCC may delete a loop whose
  // only effect is __builtin_prefetch (it did, for an unrolled loop).
  static void prefetch_line(const uint8_t* p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*p));
#else
    __builtin_prefetch(p, 0, 3);
#endif
  }

  static uint64_t new_mapping_id();

  uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
  uint64_t limit_ = 0;
  uint64_t committed_end_ = UINT64_MAX;
  const std::atomic<uint64_t>* bound_ = nullptr;
  RwLock* lock_ = nullptr;
  NodeMarks* marks_ = nullptr;
  uint64_t mapping_id_ = 0;
};

}  // namespace quarnel
