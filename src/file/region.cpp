// The region allocator (a bump pointer in the header, moved by
// compare-and-swap from 4096 towards file_size; nothing is ever freed) and
// the typed readers of records.
#include "file/region.h"

#include <atomic>
#include <cassert>

namespace quarnel {

uint64_t Region::new_mapping_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

uint64_t Region::allocate(uint64_t size, uint64_t alignment) const {
  crash_point();
  auto write_offset = atomic(header().write_offset);
  const uint64_t file_size = atomic(header().file_size).load();
  uint64_t current = write_offset.load();
  assert(kHeaderSize <= current && current <= file_size && file_size <= size());
  for (;;) {
    // file_size is below 2^63 (the engine refuses larger sizes) and alignments
    // are small, so rounding up cannot overflow.
    uint64_t start = (current + alignment - 1) & ~(alignment - 1);
    if (start > file_size || size > file_size - start) {
      throw DiskFullError();
    }
    // On failure current is reloaded with the newer value and we compute again.
    if (write_offset.compare_exchange_weak(current, start + size)) return start;
  }
}

LinkBlock* Region::link_block(uint64_t at) const {
  const uint64_t limit = write_offset();
  auto* links = block<LinkBlock>(at, sizeof(LinkBlock), kBlockAlignment, limit);
  if (links == nullptr || links->top_level < 0 || links->top_level > kMaxLevel) return nullptr;
  if (!block(at, link_block_size(links->top_level), kBlockAlignment, limit)) return nullptr;
  return links;
}

MetadataEntry* Region::metadata_entry(uint64_t at) const {
  const uint64_t limit = write_offset();
  auto* e = block<MetadataEntry>(at, sizeof(MetadataEntry), kBlockAlignment, limit);
  if (e == nullptr) return nullptr;
  if (!block(at, metadata_entry_size(e->key_length, e->value_length), kBlockAlignment, limit)) {
    return nullptr;
  }
  return e;
}

}  // namespace quarnel
