// How the index algorithms reach the records they work on.
//
// Owns: nothing on file. It is the one layer between the HNSW steps (layer
// search, linking, insertion, queries, the reachability walk) and the
// records of the index (layouts in file/layout.h): a node's link block, its
// level slots and the level lists they publish. Every offset that the index
// reads from a link block or a level list is checked here (through Region's
// typed readers) or by find_node before it is followed, so a damaged file
// can make a search return less, never read outside the allocated space.
//
// Thread safety: a view, built where it is used from the Region that the
// using function holds the lock of. The readers take no lock of their own
// (callers hold the engine lock, shared at least); callers of the writers
// (write_list, give_link_block, publish_list, raise_top, set_entry) hold it
// exclusively. The functions of the index layer state this with REQUIRES on
// their Region parameter.
#pragma once

#include <cstdint>
#include <span>

#include "graph/node.h"

namespace quarnel {

class IndexStore {
 public:
  explicit IndexStore(const Region& region) : region_(region) {}

  const Region& region() const { return region_; }
  DatabaseHeader& header() const { return region_.header(); }

  Node node(uint64_t offset) const { return find_node(region_, offset); }

  // The node's link block, null when it has none or it is unsound.
  LinkBlock* link_block(const Node& node) const {
    const uint64_t at = node.links();
    return at == 0 ? nullptr : region_.link_block(at);
  }

  // top_level of the node's link block; -1 when it has none or it is unsound.
  int32_t top_level(const Node& node) const {
    const LinkBlock* block = link_block(node);
    return block ? block->top_level : -1;
  }

  // The slot of level in the node's link block; null when the node has no
  // sound link block or level is outside 0..top_level.
  uint64_t* level_slot(const Node& node, int32_t level) const {
    LinkBlock* block = link_block(node);
    if (block == nullptr || level < 0 || level > block->top_level) return nullptr;
    return &slots(*block)[static_cast<size_t>(level)];
  }

  // The list published in slot (loaded once), null when the slot is null or
  // 0 or the list is unsound.
  LevelList* list_in(const uint64_t* slot) const {
    if (slot == nullptr) return nullptr;
    const uint64_t at = atomic(*const_cast<uint64_t*>(slot)).load();
    return at == 0 ? nullptr : region_.level_list(at);
  }

  // The list at offset at (0 or unsound: null).
  LevelList* list_at(uint64_t at) const { return at == 0 ? nullptr : region_.level_list(at); }

  // Entries of the list published in slot; empty when there is none.
  std::span<LevelEntry> level_entries(const uint64_t* slot) const {
    LevelList* list = list_in(slot);
    return list ? entries(*list) : std::span<LevelEntry>();
  }

  // Entries of the node's list on level (empty when there is none).
  std::span<LevelEntry> neighbours(const Node& node, int32_t level) const {
    return level_entries(level_slot(node, level));
  }

  // Allocates a list of the given capacity holding entries, and returns its
  // offset; the caller publishes it with publish_list.
  uint64_t write_list(std::span<const LevelEntry> entries, uint32_t capacity) const;

  static void publish_list(uint64_t* slot, uint64_t list) { atomic(*slot).store(list); }

  // Gives the node a fresh link block of top level `level` with empty slots
  // and publishes it, after before_publish.
  void give_link_block(const Node& node, int32_t level, BeforePublish before_publish = {}) const;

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
  const Region& region_;
};

}  // namespace quarnel
