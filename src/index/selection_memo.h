// What the link upkeep remembers of the level lists it wrote: that a list's
// first `known` entries are one neighbour selection (select_neighbors,
// index/links.h) unchanged since, kept as the list's offset, the count and a
// fingerprint of their nodes. A re-selection of the full list then compares
// those entries only with the other candidates: the heuristic already kept
// each against the others, and the kernels give d(a, b) and d(b, a) bit for
// bit alike, so the result is the whole heuristic's, bit for bit.
//
// Invariants: a remembered selection is a claim checked on every use (the
// first `known` entries must still have the fingerprint, so a list another
// path changed is re-selected whole); claims belong to one mapping
// (Region::mapping_id). A vector written in place through a writable view is
// not seen: the list stays sound, as it was chosen for the old vector.
//
// Thread safety: none; one per thread, in its Scratch, used by writers under
// the exclusive engine lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "file/layout.h"
#include "file/region.h"

namespace quarnel {

class SelectionMemo {
 public:
  // How many of the list's first entries are one remembered selection; 0
  // when none is (or the memo is off).
  uint32_t known_prefix(const Region& region, uint64_t list,
                        std::span<const LevelEntry> entries) const {
    if (slots_.empty() || mapping_ != region.mapping_id()) return 0;
    const Slot& s = slots_[index_of(list)];
    const uint32_t known = static_cast<uint32_t>(s.print_known & 0xFF);
    if (s.list != list || known == 0 || known > entries.size()) return 0;
    return s.print_known == pack(fingerprint(entries.first(known)), known) ? known : 0;
  }

  // The list's entries are one selection (its first 255 count).
  void remember(const Region& region, uint64_t list, std::span<const LevelEntry> selection) {
    if (!enabled_ || selection.empty()) return;
    adopt(region);
    if (slots_.empty()) {
      slots_.resize(kInitialSlots);
    } else if (held_ >= slots_.size() / 2 && slots_.size() < kMaxSlots) {
      grow();
    }
    const auto counted = selection.first(std::min<size_t>(selection.size(), 255));
    Slot& s = slots_[index_of(list)];
    if (s.list == 0) ++held_;
    s = Slot{list, pack(fingerprint(counted), static_cast<uint32_t>(counted.size()))};
  }

  // The list is no longer one selection.
  void forget(const Region& region, uint64_t list) {
    if (slots_.empty() || mapping_ != region.mapping_id()) return;
    Slot& s = slots_[index_of(list)];
    if (s.list == list) s.print_known = 0;
  }

  // Off, every re-selection runs the whole heuristic: for tests and
  // measurements. Turning it off forgets everything.
  void set_enabled(bool on) {
    enabled_ = on;
    if (!on) {
      slots_.clear();
      held_ = 0;
    }
  }

 private:
  struct Slot {
    uint64_t list = 0;  // a list's offset; 0: free (no list lies in the header)
    uint64_t print_known = 0;  // fingerprint << 8 | known
  };
  // 4 MiB of slots at most: room for the lists of a few hundred thousand
  // nodes; beyond that lists share slots and fewer claims survive.
  static constexpr size_t kInitialSlots = size_t{1} << 12;
  static constexpr size_t kMaxSlots = size_t{1} << 18;

  // Claims about another mapping are dropped.
  void adopt(const Region& region) {
    if (mapping_ == region.mapping_id()) return;
    mapping_ = region.mapping_id();
    slots_.clear();
    held_ = 0;
  }

  static uint64_t mix(uint64_t h) {
    h ^= h >> 31;
    h *= 0x7FB5D329728EA185ull;
    h ^= h >> 27;
    h *= 0x81DADEF4BC2DD44Dull;
    return h ^ (h >> 33);
  }
  static uint64_t fingerprint(std::span<const LevelEntry> entries) {
    uint64_t h = entries.size();
    for (const LevelEntry& e : entries) h = mix(h ^ e.node);
    return h;
  }
  static uint64_t pack(uint64_t print, uint32_t known) { return (print << 8) | known; }

  size_t index_of(uint64_t list) const { return mix(list) & (slots_.size() - 1); }

  // Twice the slots, the claims moved over.
  void grow() {
    std::vector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    held_ = 0;
    for (const Slot& s : old) {
      if (s.list == 0) continue;
      Slot& to = slots_[index_of(s.list)];
      if (to.list == 0) ++held_;
      to = s;
    }
  }

  std::vector<Slot> slots_;
  size_t held_ = 0;  // slots holding a list
  uint64_t mapping_ = 0;
  bool enabled_ = true;
};

}  // namespace quarnel
