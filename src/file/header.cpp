/*
 * Maintains the header's checksum and recovery point, and from them decides whether an opening
 * must roll back and to where. The checksum covers the live write_offset, entry_point, max_level
 * and state bits, so changing one of them leaves the header invalid until store_checksum runs
 * again. The checkpoint fields lie beyond the covered bytes, so a recovery point can be taken
 * without touching the checksum. needs_rollback reads the first mechanism, rollback_target the
 * second.
 */
#include "file/header.h"

#include <cstring>

#include "file/crash_points.h"

namespace quarnel {

uint32_t crc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // The mask 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the
      // polynomial is applied without a branch. Empty input yields 0.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

uint32_t header_checksum(const DatabaseHeader& h) {
  // Snapshot the covered bytes field by field: some of them change under
  // lock-free writers, so they are loaded atomically rather than copied.
  auto& m = const_cast<DatabaseHeader&>(h);
  // Not initialised: the puts below must fill all 56 bytes without a gap, or the checksum would
  // depend on stack contents. Each load is atomic but the set is not, so a concurrent writer can
  // produce a mix of old and new fields.
  uint8_t bytes[kChecksummedBytes];
  auto put = [&](size_t at, auto value) { std::memcpy(bytes + at, &value, sizeof(value)); };
  put(offsetof(DatabaseHeader, magic), m.magic);
  put(offsetof(DatabaseHeader, version), m.version);
  put(offsetof(DatabaseHeader, write_offset), atomic(m.write_offset).load());
  put(offsetof(DatabaseHeader, file_size), atomic(m.file_size).load());
  put(offsetof(DatabaseHeader, reserved0), m.reserved0);
  put(offsetof(DatabaseHeader, entry_point), atomic(m.entry_point).load());
  put(offsetof(DatabaseHeader, max_level), atomic(m.max_level).load());
  put(offsetof(DatabaseHeader, max_links), m.max_links);
  put(offsetof(DatabaseHeader, ef_construction), m.ef_construction);
  put(offsetof(DatabaseHeader, state_bits), atomic(m.state_bits).load());
  static_assert(offsetof(DatabaseHeader, checksum) == kChecksummedBytes);
  return crc32(bytes, kChecksummedBytes);
}

bool header_is_valid(const DatabaseHeader& h) {
  if (h.magic != kMagic) return false;
  uint32_t stored = atomic(const_cast<DatabaseHeader&>(h).checksum).load();
  return stored == header_checksum(h);
}

void create_header(DatabaseHeader& h, uint64_t file_size, uint32_t metric, uint32_t max_links,
                   uint32_t ef_construction) {
  std::memset(&h, 0, sizeof(h));
  h.magic = kMagic;
  h.version = kVersion;
  atomic(h.write_offset).store(kHeaderSize);
  atomic(h.file_size).store(file_size);
  atomic(h.entry_point).store(0);
  atomic(h.max_level).store(-1);
  h.max_links = max_links;
  h.ef_construction = ef_construction;
  atomic(h.state_bits).store(kCleanShutdown);
  h.checkpoint_write_offset = kHeaderSize;
  h.checkpoint_entry_point = 0;
  h.checkpoint_max_level = -1;
  h.reserved2 = 0;
  h.metric = metric;
  atomic(h.node_count).store(0);
  atomic(h.deleted_count).store(0);
  atomic(h.last_node).store(0);
  // Comes last because it covers the fields stored above.
  store_checksum(h);
}

void store_checksum(DatabaseHeader& h) { atomic(h.checksum).store(header_checksum(h)); }

void BeforePublish::operator()() const {
  crash_point();
  // Runs after the new blocks are written, so a rollback to this point keeps them.
  if (header != nullptr) take_recovery_point(*header);
}

void take_recovery_point(DatabaseHeader& h) {
  atomic(h.checkpoint_write_offset).store(atomic(h.write_offset).load());
  atomic(h.checkpoint_entry_point).store(atomic(h.entry_point).load());
  atomic(h.checkpoint_max_level).store(atomic(h.max_level).load());
}

bool needs_rollback(const DatabaseHeader& h) {
  uint32_t bits = atomic(const_cast<DatabaseHeader&>(h).state_bits).load();
  // The clean bit alone is not enough: a write_offset moved since the last stored checksum also
  // forces a rollback.
  return !((bits & kCleanShutdown) && header_is_valid(h));
}

RecoveryPoint current_point(const DatabaseHeader& h) {
  auto& m = const_cast<DatabaseHeader&>(h);
  return {atomic(m.write_offset).load(), atomic(m.entry_point).load(), atomic(m.max_level).load()};
}

RecoveryPoint rollback_target(const DatabaseHeader& h) {
  RecoveryPoint target = current_point(h);
  const uint64_t point = h.checkpoint_write_offset;
  if (point >= kHeaderSize && point <= atomic(const_cast<DatabaseHeader&>(h).file_size).load()) {
    target.write_offset = point;
  }
  // Entry and level are replaced as a pair. With checkpoint values 8192 and entry 0, and 12288
  // found as write_offset, the target is 8192 with the entry and level as found.
  if (h.checkpoint_entry_point != 0) {
    target.entry_point = h.checkpoint_entry_point;
    target.max_level = h.checkpoint_max_level;
  }
  return target;
}

uint64_t write_offset_after_recovery(const DatabaseHeader& h) {
  return needs_rollback(h) ? rollback_target(h).write_offset : h.write_offset;
}

void set_state_bits(DatabaseHeader& h, uint32_t set, uint32_t clear) {
  auto bits = atomic(h.state_bits);
  // A bit in both masks ends up cleared. The load and store are separate steps, so concurrent
  // callers could lose an update.
  bits.store((bits.load() | set) & ~clear);
}

}  // namespace quarnel
