// The mapped database as the subsystems see it: base address, mapped size,
// the header, bounds-checked block access and the region allocator.
//
// Owns: the rule that turns a file offset into an address. Every offset that
// comes from a caller or from the file reaches memory only through block(),
// which returns null unless the whole block lies inside the allocated space
// [4096, write_offset) and meets its alignment. Record-specific validation
// (is this offset really a node?) builds on it in the graph store.
//
// Allocator invariants: 4096 <= write_offset <= file_size <= size(); blocks
// handed out never overlap and are never freed; space is not zeroed.
//
// Thread safety: allocate() is lock-free (compare-and-swap on write_offset)
// and may run in any number of threads. block() only reads. The Region itself
// is immutable after construction.
#pragma once

#include <cstdint>

#include "storage/crash_points.h"
#include "storage/header.h"

namespace quarnel {

class Region {
 public:
  Region() = default;
  Region(uint8_t* base, uint64_t size) : base_(base), size_(size) {}

  uint8_t* base() const { return base_; }
  uint64_t size() const { return size_; }
  DatabaseHeader& header() const { return *reinterpret_cast<DatabaseHeader*>(base_); }

  // The end of the allocated space: write_offset, or the limit of a view
  // made by with_limit.
  uint64_t write_offset() const {
    return limit_ != 0 ? limit_ : atomic(header().write_offset).load();
  }

  // The same mapping, seen as allocated up to limit: block() and the record
  // checks then accept blocks up to there. For the repair, which reads blocks
  // beyond write_offset as sources. Allocation is not affected.
  Region with_limit(uint64_t limit) const {
    Region view = *this;
    view.limit_ = limit;
    return view;
  }

  // Address of the block [offset, offset + length) when it lies inside
  // [4096, limit) and offset is a multiple of alignment; null otherwise.
  // limit is clamped to the mapped size. Overflow-safe for any inputs.
  template <class T = uint8_t>
  T* block(uint64_t offset, uint64_t length, uint64_t alignment, uint64_t limit) const {
    if (limit > size_) limit = size_;
    if (offset < kHeaderSize || offset >= limit || (offset & (alignment - 1)) != 0) return nullptr;
    if (length > limit - offset) return nullptr;
    return reinterpret_cast<T*>(base_ + offset);
  }

  // The same with the limit write_offset, loaded now.
  template <class T = uint8_t>
  T* allocated_block(uint64_t offset, uint64_t length, uint64_t alignment) const {
    return block<T>(offset, length, alignment, write_offset());
  }

  // Address of an offset already validated, or produced by allocate().
  template <class T = uint8_t>
  T* at(uint64_t offset) const {
    return reinterpret_cast<T*>(base_ + offset);
  }

  // Hands out size bytes aligned to alignment (a power of two) and returns the
  // block's offset, never 0. Throws "Disk Full: Increase file size" when the
  // block would end beyond file_size; write_offset is then unchanged.
  uint64_t allocate(uint64_t size, uint64_t alignment) const;

 private:
  uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
  uint64_t limit_ = 0;
};

}  // namespace quarnel
