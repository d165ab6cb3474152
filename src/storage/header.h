// The database header: the first 4096 bytes of every database file.
//
// Owns: the header layout (DatabaseHeader), its CRC-32 over bytes 0..55, the
// recovery point (checkpoint_*) and the write brackets begin_write/end_write.
//
// Invariants of an open database:
//   magic == kMagic; 4096 <= write_offset <= file_size <= mapped size;
//   state_bits has clean_shutdown clear while open, write_in_progress set only
//   inside a write bracket; version, max_links, ef_construction and metric are
//   written at creation and never changed.
//   The checksum covers bytes 0..55 only; it is stored at creation, at the end
//   of every opening, after a rollback, in end_write and at close.
//
// Thread safety: the fields marked "atomic" below are read and written only
// through std::atomic_ref (sequentially consistent), because lock-free
// operations touch them. state_bits and the checksum are also accessed through
// atomic_ref so that is_valid() may run beside a writer. All other fields are
// written at creation or by the recovery check, when nothing else runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quarnel {

inline constexpr uint32_t kMagic = 0x51524E4Cu;  // "QRNL" read big-endian
inline constexpr uint32_t kVersion = 4;
inline constexpr uint64_t kHeaderSize = 4096;
inline constexpr uint32_t kDefaultMaxLinks = 16;
inline constexpr uint32_t kDefaultEfConstruction = 100;
inline constexpr uint32_t kCleanShutdown = 1u << 0;
inline constexpr uint32_t kWriteInProgress = 1u << 1;
inline constexpr size_t kChecksummedBytes = 56;

struct DatabaseHeader {
  uint32_t magic;
  uint32_t version;
  uint64_t write_offset;  // atomic: bump pointer of the allocator
  uint64_t file_size;     // atomic: end of the allocatable space
  uint64_t reserved0;
  uint64_t entry_point;   // atomic: entry node of the index, 0 when empty
  int32_t max_level;      // atomic: top level of the index, -1 when empty
  uint32_t max_links;
  uint32_t ef_construction;
  uint32_t state_bits;    // bit 0 clean_shutdown, bit 1 write_in_progress
  uint32_t checksum;      // CRC-32 of bytes 0..55
  uint32_t reserved1;
  uint64_t checkpoint_write_offset;
  uint64_t checkpoint_entry_point;
  int32_t checkpoint_max_level;
  uint32_t reserved2;
  uint32_t metric;
  uint32_t reserved3;
  uint64_t node_count;     // atomic
  uint64_t deleted_count;  // atomic
  uint64_t last_node;      // atomic: head of the node chain
  uint8_t reserved_tail[kHeaderSize - 120];
};

static_assert(sizeof(DatabaseHeader) == kHeaderSize);
static_assert(offsetof(DatabaseHeader, magic) == 0);
static_assert(offsetof(DatabaseHeader, version) == 4);
static_assert(offsetof(DatabaseHeader, write_offset) == 8);
static_assert(offsetof(DatabaseHeader, file_size) == 16);
static_assert(offsetof(DatabaseHeader, entry_point) == 32);
static_assert(offsetof(DatabaseHeader, max_level) == 40);
static_assert(offsetof(DatabaseHeader, max_links) == 44);
static_assert(offsetof(DatabaseHeader, ef_construction) == 48);
static_assert(offsetof(DatabaseHeader, state_bits) == 52);
static_assert(offsetof(DatabaseHeader, checksum) == 56);
static_assert(offsetof(DatabaseHeader, checkpoint_write_offset) == 64);
static_assert(offsetof(DatabaseHeader, checkpoint_entry_point) == 72);
static_assert(offsetof(DatabaseHeader, checkpoint_max_level) == 80);
static_assert(offsetof(DatabaseHeader, metric) == 88);
static_assert(offsetof(DatabaseHeader, node_count) == 96);
static_assert(offsetof(DatabaseHeader, deleted_count) == 104);
static_assert(offsetof(DatabaseHeader, last_node) == 112);

// Atomic view of one field of a mapped record.
template <class T>
inline std::atomic_ref<T> atomic(T& field) {
  return std::atomic_ref<T>(field);
}

// CRC-32 (ISO-HDLC: reflected 0xEDB88320, init and final xor 0xFFFFFFFF),
// computed bit by bit.
uint32_t crc32(const uint8_t* data, size_t length);

// CRC-32 of header bytes 0..55 as they are now (fields read atomically).
uint32_t header_checksum(const DatabaseHeader& h);

// magic holds kMagic and checksum equals header_checksum().
bool header_is_valid(const DatabaseHeader& h);

// Writes a fresh header over all 4096 bytes (state_bits = clean_shutdown) and
// stores the checksum. The caller flushes.
void create_header(DatabaseHeader& h, uint64_t file_size, uint32_t metric);

void store_checksum(DatabaseHeader& h);

// Copies write_offset, entry_point and max_level into the recovery point.
void take_recovery_point(DatabaseHeader& h);

// The three values that a recovery point holds.
struct RecoveryPoint {
  uint64_t write_offset;
  uint64_t entry_point;
  int32_t max_level;
};

// The values as they are now.
RecoveryPoint current_point(const DatabaseHeader& h);

// True when opening must roll the header back to its recovery point.
bool needs_rollback(const DatabaseHeader& h);

// Where a rollback leads: the recovery point's write_offset when it lies in
// [4096, file_size] (else write_offset as found), and its entry_point and
// max_level when its entry is not 0 (else both as found).
RecoveryPoint rollback_target(const DatabaseHeader& h);

// What the recovery check leaves in write_offset, before any repair.
uint64_t write_offset_after_recovery(const DatabaseHeader& h);

void set_state_bits(DatabaseHeader& h, uint32_t set, uint32_t clear);

// Run by a writer after its new blocks are allocated and written and just
// before it publishes them (stores their offset where readers find them):
// takes the recovery point, so that a crash before the publication rolls the
// unreferenced blocks back and a crash after it keeps a finished operation.
// Empty inside insertions, whose write brackets hold the point instead.
struct BeforePublish {
  DatabaseHeader* header = nullptr;
  void operator()() const;
};

}  // namespace quarnel
