// Marks of plain nodes: whether a node record starts at an offset that has
// no text and a vector of dimension() values, and whether it is tombstoned.
//
// Owns: an in-memory byte per granule of the mapping (zero pages until
// touched); nothing on file. The layer search reads a marked node's vector
// where node creation put it (file/layout.h, vector_before_record) and its
// tombstone here, without reading the record. A granule is the largest power
// of two from 128 to 4096 bytes no longer than a plain node's vector block
// and record together, so it holds at most one plain node's start.
//
// Invariants: a node is marked only for an offset that find_node accepted
// (or that create_node just wrote) with an empty text and a vector of
// dimension() values; the dead bit mirrors the record's tombstone. A rollback
// or an undone insertion takes records away: the engine then rebuilds the
// marks from the chain (rebuild_node_marks, graph/node.h).
//
// Thread safety: changed only under the exclusive engine lock, read under
// the shared one (searches).
#pragma once

#include <cstdint>
#include <cstdlib>

#include "file/layout.h"

namespace quarnel {

class NodeMarks {
 public:
  static constexpr uint32_t kNoDimension = UINT32_MAX;
  static constexpr uint32_t kUnmarked = 0, kLive = 1, kDead = 3;

  NodeMarks() = default;
  NodeMarks(const NodeMarks&) = delete;
  NodeMarks& operator=(const NodeMarks&) = delete;
  ~NodeMarks() { std::free(bytes_); }

  // No marks, for a mapping of mapped_size bytes, with the dimension of the
  // vectors to mark (kNoDimension: decided by the first node noted).
  void reset(uint64_t mapped_size, uint32_t dimension) {
    std::free(bytes_);
    bytes_ = nullptr;
    granules_ = 0;
    mapped_size_ = mapped_size;
    dimension_ = kNoDimension;
    given_up_ = false;
    if (dimension != kNoDimension) take_dimension(dimension);
  }

  uint32_t dimension() const { return dimension_; }

  // A node just created at offset: marked when it is plain.
  void note_created(uint64_t offset, uint32_t dimension, bool has_text) {
    if (dimension_ == kNoDimension && !given_up_ && dimension > 0) take_dimension(dimension);
    if (!has_text && dimension == dimension_) set(offset, kLive);
  }

  void mark(uint64_t offset, bool tombstoned) { set(offset, tombstoned ? kDead : kLive); }

  void note_deleted(uint64_t offset) {
    if (state(offset) == kLive) set(offset, kDead);
  }

  // kUnmarked, kLive or kDead; kUnmarked for any offset that is not a
  // marked node's (misaligned, beyond the mapping, another slot of a
  // granule).
  uint32_t state(uint64_t offset) const {
    const uint64_t granule = offset >> shift_;
    if ((offset & 63) != 0 || granule >= granules_) return kUnmarked;
    const uint32_t byte = bytes_[granule];
    // An unmarked granule's byte is 0: slot 0, state kUnmarked.
    return (byte >> 2) == ((offset >> 6) & slot_mask_) ? (byte & 3u) : kUnmarked;
  }

 private:
  // The granule for plain nodes of this dimension, and its bytes.
  void take_dimension(uint32_t dimension) {
    const uint64_t node_bytes =
        align_up(vector_block_size(dimension), kNodeAlignment) + kNodeAlignment;
    shift_ = 7;
    while (shift_ < 12 && (uint64_t{2} << shift_) <= node_bytes) ++shift_;
    slot_mask_ = (uint64_t{1} << (shift_ - 6)) - 1;
    const uint64_t granules = mapped_size_ >> shift_;
    bytes_ = static_cast<uint8_t*>(std::calloc(granules + 1, 1));
    if (bytes_ == nullptr) {  // no memory: no marks, every search reads records
      given_up_ = true;
      return;
    }
    granules_ = granules + 1;
    dimension_ = dimension;
  }

  void set(uint64_t offset, uint32_t bits) {
    const uint64_t granule = offset >> shift_;
    if ((offset & 63) != 0 || granule >= granules_) return;
    bytes_[granule] = static_cast<uint8_t>((((offset >> 6) & slot_mask_) << 2) | bits);
  }

  uint8_t* bytes_ = nullptr;
  uint64_t granules_ = 0;
  uint64_t mapped_size_ = 0;
  unsigned shift_ = 12;
  uint64_t slot_mask_ = 0;
  uint32_t dimension_ = kNoDimension;
  bool given_up_ = false;
};

}  // namespace quarnel
