// Marks of plain nodes: for each 64-byte slot of the mapping, two bits that
// say whether a node record starts there that has no text and a vector of
// dimension() values, and whether that node is tombstoned.
//
// Owns: an in-memory bitmap beside the mapping (mapped size / 256 bytes,
// zero pages until touched); nothing on file. The layer search reads a
// marked node's vector where node creation put it (file/layout.h,
// vector_before_record) and its tombstone here, without reading the record:
// one cache line and a node check less per visited node.
//
// Invariants: a slot is marked only for an offset that find_node accepted
// (or that create_node just wrote) with an empty text and a vector of
// dimension() values; such a record's vector, text and dimension never change.
// The dead bit mirrors the record's tombstone (delete_node sets both). A
// rollback or an undone insertion takes records away: the engine rebuilds
// the marks after either (graph/node_marks builder).
//
// Thread safety: changed only under the exclusive engine lock, read under
// the shared one (searches): the lock orders them.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace quarnel {

class NodeMarks {
 public:
  static constexpr uint32_t kNoDimension = UINT32_MAX;
  static constexpr uint32_t kUnmarked = 0, kLive = 1, kDead = 3;

  NodeMarks() = default;
  NodeMarks(const NodeMarks&) = delete;
  NodeMarks& operator=(const NodeMarks&) = delete;
  ~NodeMarks() { std::free(words_); }

  // No marks, for a mapping of mapped_size bytes, with the dimension of the
  // vectors to mark (kNoDimension: decided by the first node noted).
  void reset(uint64_t mapped_size, uint32_t dimension) {
    std::free(words_);
    slots_ = mapped_size / 64;
    words_ = static_cast<uint64_t*>(std::calloc((slots_ + 31) / 32, sizeof(uint64_t)));
    dimension_ = words_ != nullptr ? dimension : kNoDimension;
    if (words_ == nullptr) slots_ = 0;  // no memory: no marks, every search reads records
  }

  uint32_t dimension() const { return dimension_; }

  // A node just created at offset: marked when it is plain.
  void note_created(uint64_t offset, uint32_t dimension, bool has_text) {
    if (dimension_ == kNoDimension && words_ != nullptr && dimension > 0) dimension_ = dimension;
    if (!has_text && dimension == dimension_) set(offset, kLive);
  }

  void mark(uint64_t offset, bool tombstoned) { set(offset, tombstoned ? kDead : kLive); }

  void note_deleted(uint64_t offset) {
    if (state(offset) == kLive) set(offset, kDead);
  }

  // kUnmarked, kLive or kDead; kUnmarked for any offset that is not a
  // marked slot (misaligned, beyond the mapping).
  uint32_t state(uint64_t offset) const {
    const uint64_t slot = offset >> 6;
    if ((offset & 63) != 0 || slot >= slots_) return kUnmarked;
    return static_cast<uint32_t>(words_[slot >> 5] >> ((slot & 31) * 2)) & 3u;
  }

 private:
  void set(uint64_t offset, uint32_t bits) {
    const uint64_t slot = offset >> 6;
    if ((offset & 63) != 0 || slot >= slots_) return;
    uint64_t& word = words_[slot >> 5];
    const unsigned shift = static_cast<unsigned>((slot & 31) * 2);
    word = (word & ~(uint64_t{3} << shift)) | (uint64_t{bits} << shift);
  }

  uint64_t* words_ = nullptr;
  uint64_t slots_ = 0;
  uint32_t dimension_ = kNoDimension;
};

}  // namespace quarnel
