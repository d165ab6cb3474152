// The region allocator: a bump pointer in the header, moved by
// compare-and-swap, from 4096 towards file_size. Nothing is ever freed.
#include <stdexcept>

#include "storage/region.h"

namespace quarnel {

uint64_t Region::allocate(uint64_t size, uint64_t alignment) const {
  crash_point();
  auto write_offset = atomic(header().write_offset);
  const uint64_t file_size = atomic(header().file_size).load();
  uint64_t current = write_offset.load();
  for (;;) {
    // file_size is below 2^63 (the engine refuses larger sizes) and alignments
    // are small, so rounding up cannot overflow.
    uint64_t start = (current + alignment - 1) & ~(alignment - 1);
    if (start > file_size || size > file_size - start) {
      throw std::runtime_error("Disk Full: Increase file size");
    }
    // On failure current is reloaded with the newer value and we compute again.
    if (write_offset.compare_exchange_weak(current, start + size)) return start;
  }
}

}  // namespace quarnel
