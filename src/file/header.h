// The database header's operations: its checksum, its creation, the state
// bits and the recovery point. The header's layout is in file/layout.h.
//
// Invariants of an open database: magic == kMagic; 4096 <= write_offset <=
// file_size == mapped size; clean_shutdown is clear; version, max_links,
// ef_construction and metric never change after creation. write_in_progress
// is set by begin_write and cleared by end_write, by a repair at opening and
// at close; an insertion that fails (a full file) leaves it set until one of
// these. The checksum covers bytes 0..55 and is stored at creation, at the
// end of every opening, after a rollback, in end_write and at close, so
// is_valid() is false between an allocation and the next of these.
//
// The recovery point is the copy of write_offset, entry_point and max_level
// in checkpoint_*; when it is taken, and how each operation survives a
// crash: docs/crash.md.
//
// Thread safety: the fields that lock-free operations touch are accessed
// through atomic(). The recovery point and the state bits are written only
// under the exclusive engine lock, or by the destructor, which runs alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file/layout.h"

namespace quarnel {

// CRC-32 (ISO-HDLC: reflected 0xEDB88320, init and final xor 0xFFFFFFFF),
// computed bit by bit.
uint32_t crc32(const uint8_t* data, size_t length);

// CRC-32 of header bytes 0..55 as they are now (fields read atomically).
uint32_t header_checksum(const DatabaseHeader& h);

// magic holds kMagic and checksum equals header_checksum().
bool header_is_valid(const DatabaseHeader& h);

// Writes a fresh header over all 4096 bytes (state_bits = clean_shutdown) and
// stores the checksum. The caller flushes.
void create_header(DatabaseHeader& h, uint64_t file_size, uint32_t metric,
                   uint32_t max_links = kDefaultMaxLinks,
                   uint32_t ef_construction = kDefaultEfConstruction);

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

// Rule 3 above: run by a writer outside the write brackets after its new
// blocks are allocated and written and just before it publishes them.
// Empty (header null) inside insertions, whose brackets hold the point.
struct BeforePublish {
  DatabaseHeader* header = nullptr;
  void operator()() const;
};

}  // namespace quarnel
