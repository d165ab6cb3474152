// How the index algorithms reach the records they work on.
//
// Owns: nothing on file. It is the one layer between the HNSW steps
// (search_layer, insertion, queries) and the layouts of node records, link
// blocks and level lists: every offset that the index reads from a link block
// or a level list is checked here (or by find_node) before it is followed, so
// a damaged file can make a search return less, never read outside the
// allocated space.
//
// Thread safety: the readers take no lock of their own (callers hold the
// engine lock, shared at least); the writers require the exclusive engine
// lock.
#pragma once

#include <cstdint>
#include <span>

#include "graph/node.h"
#include "index/levels.h"

namespace quarnel {

// No level draw reaches 64: with max_links >= 2 the highest is 53. A link
// block claiming more is damaged.
inline constexpr int32_t kMaxLevel = 63;

class IndexStore {
 public:
  explicit IndexStore(const Region& region) : region_(region) {}

  const Region& region() const { return region_; }
  DatabaseHeader& header() const { return region_.header(); }

  Node node(uint64_t offset) const { return find_node(region_, offset); }

  // top_level of the node's link block; -1 when it has none or it is unsound.
  int32_t top_level(const Node& node) const {
    const LinkBlock* block = link_block(node);
    return block ? block->top_level : -1;
  }

  // The slot of level in the node's link block; null when the node has no
  // sound link block or level is outside 0..top_level.
  uint64_t* level_slot(const Node& node, int32_t level) const {
    const LinkBlock* block = link_block(node);
    if (block == nullptr || level < 0 || level > block->top_level) return nullptr;
    return reinterpret_cast<uint64_t*>(const_cast<LinkBlock*>(block) + 1) + level;
  }

  // Entries of the list published in slot, loaded once; empty when the slot
  // is 0 or the list is unsound.
  std::span<LevelEntry> level_entries(const uint64_t* slot) const {
    if (slot == nullptr) return {};
    return list_entries(atomic(*const_cast<uint64_t*>(slot)).load());
  }

  std::span<LevelEntry> list_entries(uint64_t list_offset) const {
    if (list_offset == 0) return {};
    auto* list = region_.allocated_block<LevelList>(list_offset, sizeof(LevelList), 8);
    if (list == nullptr || list->count > list->capacity) return {};
    if (!region_.allocated_block(list_offset, level_list_size(list->capacity), 8)) return {};
    return {reinterpret_cast<LevelEntry*>(list + 1), list->count};
  }

  // Entries of the node's list on level (empty when there is none).
  std::span<LevelEntry> neighbours(const Node& node, int32_t level) const {
    return level_entries(level_slot(node, level));
  }

  // Allocates a list of the given capacity holding entries, and returns its
  // offset; the caller publishes it with publish_list.
  uint64_t write_list(std::span<const LevelEntry> entries, uint32_t capacity) const;

  static void publish_list(uint64_t* slot, uint64_t list) { atomic(*slot).store(list); }

  uint64_t entry_point() const { return atomic(header().entry_point).load(); }
  int32_t max_level() const { return atomic(header().max_level).load(); }
  uint32_t max_links() const { return header().max_links; }
  uint32_t ef_construction() const { return header().ef_construction; }
  uint32_t metric() const { return header().metric; }

  // Sets max_level, then entry_point (the order a raise of the top uses).
  void raise_top(int32_t level, uint64_t entry) const {
    atomic(header().max_level).exchange(level);
    atomic(header().entry_point).exchange(entry);
  }
  // Sets entry_point, then max_level (the order a new entry uses).
  void set_entry(uint64_t entry, int32_t level) const {
    atomic(header().entry_point).exchange(entry);
    atomic(header().max_level).exchange(level);
  }

 private:
  const LinkBlock* link_block(const Node& node) const {
    const uint64_t at = node.links();
    if (at == 0) return nullptr;
    auto* block = region_.allocated_block<LinkBlock>(at, sizeof(LinkBlock), 8);
    if (block == nullptr || block->top_level < 0 || block->top_level > kMaxLevel) return nullptr;
    if (!region_.allocated_block(at, link_block_size(block->top_level), 8)) return nullptr;
    return block;
  }

  const Region& region_;
};

}  // namespace quarnel
