// The visited set of one layer search: open addressing over node offsets,
// cleared in O(1) by bumping an epoch, reused by a thread across searches.
//
// A node offset is a multiple of 64 below 2^38 in any file this engine can
// map, so a slot keeps offset / 64 in 32 bits next to its epoch: 8 bytes a
// slot, so that the table of a typical search stays in the first-level cache.
// Other values are never nodes; insert() reports them as new every time,
// which costs their caller one failed node check each, and changes nothing
// else.
//
// Invariant: a slot belongs to the current search iff its epoch equals
// epoch_; the table is at most half full.
//
// Thread safety: none; each thread owns its own set.
#pragma once

#include <cassert>
#include <cstdint>
#include <vector>

namespace quarnel {

class VisitedSet {
 public:
  // Forgets every offset.
  void clear() {
    size_ = 0;
    if (++epoch_ == 0) {  // wrapped: old epochs could match again
      for (Slot& s : slots_) s.epoch = 0;
      epoch_ = 1;
    }
    if (slots_.empty()) grow_to(kInitialSlots);
  }

  // Adds offset; false when it was already there.
  bool insert(uint64_t offset) {
    if ((offset & 63) != 0 || (offset >> 38) != 0) return true;
    if (size_ >= grow_at_) grow_to(2 * slots_.size());
    const bool added = place(static_cast<uint32_t>(offset >> 6));
    assert(size_ <= grow_at_ && "the table is at most half full");
    return added;
  }

 private:
  struct Slot {
    uint32_t key;
    uint32_t epoch;
  };
  static constexpr size_t kInitialSlots = 4096;

  size_t index_of(uint32_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  bool place(uint32_t key) {
    Slot* const slots = slots_.data();
    const size_t mask = mask_;
    const uint32_t epoch = epoch_;
    for (size_t i = index_of(key);; i = (i + 1) & mask) {
      Slot& s = slots[i];
      if (s.epoch != epoch) {
        s = Slot{key, epoch};
        ++size_;
        return true;
      }
      if (s.key == key) return false;
    }
  }

  void grow_to(size_t count) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(count, Slot{0, 0});
    shift_ = 64 - __builtin_ctzll(count);
    mask_ = count - 1;
    grow_at_ = count / 2;
    size_ = 0;
    for (const Slot& s : old) {
      if (s.epoch == epoch_) place(s.key);
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  uint32_t epoch_ = 0;
  int shift_ = 64;
  size_t mask_ = 0;
  size_t grow_at_ = 0;
};

}  // namespace quarnel
