#include "storage/repair.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/edges.h"
#include "graph/metadata.h"
#include "graph/node.h"
#include "index/distance.h"
#include "index/index_store.h"
#include "index/insert.h"
#include "index/levels.h"
#include "storage/crash_points.h"

namespace quarnel {

namespace {

// A value meaning "this record was rolled back"; find_node refuses a record
// whose reserved word is not 0.
constexpr uint32_t kRolledBack = 0x52424B44u;

struct ListFix {
  uint64_t* slot;                // level slot to re-point
  std::vector<LevelEntry> kept;  // surviving entries, copied into a new list
};

struct EdgeFix {
  uint64_t* field;
  std::vector<EdgeEntry> kept;
};

class Repair {
 public:
  Repair(const Region& region, std::mt19937& rng, const RecoveryPoint& target, bool reuse_space)
      : region_(region),
        planning_(region.with_limit(atomic(region.header().file_size).load())),
        store_(region),
        plan_store_(planning_),
        rng_(rng),
        h_(region.header()),
        target_(target),
        reuse_space_(reuse_space) {
    rolled_back_ = target.write_offset;
    found_ = atomic(h_.write_offset).load();
    if (found_ < rolled_back_ || found_ > atomic(h_.file_size).load()) found_ = rolled_back_;
  }

  RepairStats run() {
    walk_chain();
    for (const Node& n : survivors_) plan_node(n);
    crash_point();
    // Allocation starts from the space found in use (as found, unless that
    // was out of range). Without a crash to fear, the rolled-back space is
    // handed out again at once: the plan holds copies of what it salvages.
    atomic(h_.write_offset).store(reuse_space_ ? rolled_back_ : found_);
    crash_point();
    apply();
    crash_point();
    // Nothing allocated: the rolled-back space is free again.
    if (atomic(h_.write_offset).load() == found_) atomic(h_.write_offset).store(rolled_back_);
    store_.set_entry(target_.entry_point, target_.max_level);
    choose_roots();
    rewire();
    rewire_unreachable();
    return stats_;
  }

 private:
  bool alive(uint64_t node) const { return node < rolled_back_ && find_node(planning_, node); }

  void walk_chain() {
    uint64_t at = atomic(h_.last_node).load();
    std::vector<Node> chain;
    while (at != 0) {
      const Node n = find_node(planning_, at);
      if (!n) {
        // A torn or damaged chain: find the nodes by their layout instead.
        // Records are allocated in the order of creation, so the chain is
        // the nodes by descending offset.
        chain = scan_for_nodes();
        relink_ = true;
        break;
      }
      chain.push_back(n);
      at = n.record->next;
    }
    for (const Node& n : chain) {
      if (n.offset >= rolled_back_) {
        rolled_back_nodes_.push_back(n.record);
      } else {
        survivors_.push_back(n);
      }
    }
  }

  std::vector<Node> scan_for_nodes() const {
    std::vector<Node> found;
    for (uint64_t at = found_ & ~uint64_t{63}; at >= kHeaderSize + 64; at -= 64) {
      if (const Node n = find_node(planning_, at)) found.push_back(n);
    }
    return found;
  }

  void plan_node(const Node& n) {
    NodeRecord& rec = *n.record;
    // Edges.
    if (const uint64_t at = atomic(rec.edges).load(); at != 0) {
      const auto entries = edge_entries(planning_, at);
      std::vector<EdgeEntry> kept;
      for (const EdgeEntry& e : entries) {
        if (alive(e.target)) kept.push_back(e);
      }
      stats_.entries_dropped += entries.size() - kept.size();
      if (at >= rolled_back_ || entries.empty()) {
        edge_fixes_.push_back({&rec.edges, std::move(kept)});
      } else if (kept.size() != entries.size()) {
        rewrite_edges_in_place(rec, at, kept);
      }
    }
    // Metadata: resume the chain at its newest entry below the rolled-back space.
    if (uint64_t at = atomic(rec.metadata).load(); at >= rolled_back_) {
      const uint64_t floor = n.offset + sizeof(NodeRecord);
      while (at >= rolled_back_) {
        const MetadataEntry* e = metadata_entry(planning_, at, floor);
        if (e == nullptr || e->next >= at) {
          at = 0;
          break;
        }
        at = e->next;
      }
      if (at != 0 && metadata_entry(region_, at, floor) == nullptr) at = 0;
      atomic(rec.metadata).store(at);
      ++stats_.fields_fixed;
    }
    // Index links.
    const uint64_t links = n.links();
    if (links == 0) return;
    if (links >= rolled_back_ || plan_store_.top_level(n) < 0) {
      atomic(rec.links).store(0);
      ++stats_.fields_fixed;
      rebuild_.push_back(n.offset);
      return;
    }
    bool lost = false;
    for (int32_t level = 0; level <= plan_store_.top_level(n); ++level) {
      uint64_t* slot = plan_store_.level_slot(n, level);
      const uint64_t list_at = atomic(*slot).load();
      if (list_at == 0) continue;
      const auto entries = plan_store_.list_entries(list_at);
      std::vector<LevelEntry> kept;
      for (const LevelEntry& e : entries) {
        if (alive(e.node)) kept.push_back(e);
      }
      const bool dropped = kept.size() != entries.size();
      stats_.entries_dropped += entries.size() - kept.size();
      if (list_at >= rolled_back_ || entries.empty()) {
        list_fixes_.push_back({slot, std::move(kept)});
        lost = true;
      } else if (dropped) {
        auto* list = region_.at<LevelList>(list_at);
        std::copy(kept.begin(), kept.end(), reinterpret_cast<LevelEntry*>(list + 1));
        list->count = static_cast<uint32_t>(kept.size());
        lost = true;
      }
    }
    if (lost) top_up_.push_back(n.offset);
  }

  void rewrite_edges_in_place(NodeRecord& rec, uint64_t at, const std::vector<EdgeEntry>& kept) {
    auto* list = region_.at<EdgeList>(at);
    std::copy(kept.begin(), kept.end(), reinterpret_cast<EdgeEntry*>(list + 1));
    list->count = static_cast<uint32_t>(kept.size());
    // An empty list is not a list: the owner loses the field instead.
    if (kept.empty()) atomic(rec.edges).store(0);
  }

  // A block for a salvaged list, or 0 when the file has no room left: the
  // field is then cut rather than salvaged.
  uint64_t allocate_or_zero(uint64_t size) {
    try {
      return region_.allocate(size, 8);
    } catch (const std::runtime_error&) {
      return 0;
    }
  }

  void apply() {
    // Allocations start at found_: the sources above stay intact.
    for (EdgeFix& f : edge_fixes_) {
      const uint64_t at = f.kept.empty() ? 0 : allocate_or_zero(edge_list_size(f.kept.size()));
      if (at != 0) {
        auto* list = region_.at<EdgeList>(at);
        list->count = list->capacity = static_cast<uint32_t>(f.kept.size());
        std::memcpy(list + 1, f.kept.data(), f.kept.size() * sizeof(EdgeEntry));
      }
      atomic(*f.field).store(at);
      ++stats_.fields_fixed;
    }
    for (ListFix& f : list_fixes_) {
      const uint32_t capacity = std::max<uint32_t>(store_.max_links(), f.kept.size());
      const uint64_t at = f.kept.empty() ? 0 : allocate_or_zero(level_list_size(capacity));
      if (at != 0) {
        auto* list = region_.at<LevelList>(at);
        std::memcpy(list + 1, f.kept.data(), f.kept.size() * sizeof(LevelEntry));
        list->count = static_cast<uint32_t>(f.kept.size());
        list->capacity = capacity;
      }
      IndexStore::publish_list(f.slot, at);
      ++stats_.fields_fixed;
    }
    for (NodeRecord* rec : rolled_back_nodes_) atomic(rec->reserved).store(kRolledBack);
    stats_.nodes_cut = rolled_back_nodes_.size();

    if (relink_) {
      for (size_t i = 0; i < survivors_.size(); ++i) {
        const uint64_t next = i + 1 < survivors_.size() ? survivors_[i + 1].offset : 0;
        atomic(survivors_[i].record->next).store(next);
      }
    }
    uint64_t deleted = 0;
    for (const Node& n : survivors_) deleted += n.tombstoned();
    atomic(h_.last_node).store(survivors_.empty() ? 0 : survivors_.front().offset);
    atomic(h_.node_count).store(survivors_.size());
    atomic(h_.deleted_count).store(deleted);
  }

  void choose_roots() {
    const Node entry = store_.node(store_.entry_point());
    if (entry && entry.offset < rolled_back_ && store_.top_level(entry) >= 0 &&
        store_.max_level() >= 0) {
      return;
    }
    uint64_t best = 0;
    int32_t best_level = -1;
    for (const Node& n : survivors_) {
      const int32_t top = store_.top_level(n);
      if (top > best_level) best = n.offset, best_level = top;
    }
    store_.set_entry(best, best_level);
  }

  // What a walk of the level-0 lists from the entry point reaches. Every
  // search ends with a layer search of level 0, so a node reached only
  // through upper levels is found only when the descent happens to stop on
  // it.
  struct Reach {
    std::unordered_set<uint64_t> seen;
    // How many lists of reached nodes name each node on level 0.
    std::unordered_map<uint64_t, uint32_t> ways_in;
  };

  Reach walk_level0() const {
    Reach reach;
    std::vector<uint64_t> stack;
    if (const uint64_t entry = store_.entry_point(); entry != 0) {
      reach.seen.insert(entry);
      stack.push_back(entry);
    }
    while (!stack.empty()) {
      const Node n = store_.node(stack.back());
      stack.pop_back();
      if (!n || store_.top_level(n) < 0) continue;
      for (const LevelEntry& e : store_.neighbours(n, 0)) {
        ++reach.ways_in[e.node];
        if (reach.seen.insert(e.node).second) stack.push_back(e.node);
      }
    }
    return reach;
  }

  // The live indexed nodes that the walk does not reach.
  std::vector<uint64_t> unreached(const Reach& reach) const {
    std::vector<uint64_t> out;
    for (const Node& n : survivors_) {
      if (!n.tombstoned() && store_.top_level(n) >= 0 && !reach.seen.count(n.offset)) {
        out.push_back(n.offset);
      }
    }
    return out;
  }

  // Wiring a node again links others back to it, and a full list that takes
  // such a link may drop another node's last way in; so the walk is repeated
  // a few times, until every live indexed node is reached.
  void rewire_unreachable() {
    try {
      for (int round = 0; round < 4; ++round) {
        Reach reach = walk_level0();
        const std::vector<uint64_t> lost = unreached(reach);
        if (lost.empty()) return;
        for (uint64_t offset : lost) {
          const Node n = store_.node(offset);
          if (!n || store_.top_level(n) < 0) continue;
          wire_node(region_, offset, store_.top_level(n), /*top_up=*/true);
          give_way_in(n, reach);
          ++stats_.nodes_rewired;
          crash_point();
        }
      }
    } catch (const std::runtime_error&) {
    }
  }

  // The level-0 list of a node, or null when it has none.
  LevelList* level0_list(uint64_t owner) const {
    const Node n = store_.node(owner);
    uint64_t* slot = n ? store_.level_slot(n, 0) : nullptr;
    if (slot == nullptr || store_.level_entries(slot).empty()) return nullptr;
    return region_.at<LevelList>(atomic(*slot).load());
  }

  // Every back-link of a wiring can be re-selected away: a node far from the
  // rest loses its place in its nearest neighbour's full list to closer
  // entries. Such a node gets one way in from a reached node near it (the
  // reached nodes of its list and of their lists, nearest first): a free slot
  // at the end of that node's list, or else the place of the farthest entry
  // that other reached lists also name, so that nobody loses a last way in.
  void give_way_in(const Node& node, Reach& reach) {
    std::vector<uint64_t> near;
    for (const LevelEntry& e : store_.neighbours(node, 0)) {
      const Node owner = store_.node(e.node);
      if (!owner || !reach.seen.count(e.node)) continue;
      for (const LevelEntry& back : store_.neighbours(owner, 0)) {
        if (back.node == node.offset) return;  // a back-link of the wiring held
        if (reach.seen.count(back.node)) near.push_back(back.node);
      }
      near.push_back(e.node);
    }
    const Kernel distance = distance_function(store_.metric());
    std::vector<Candidate> candidates;
    std::sort(near.begin(), near.end());
    near.erase(std::unique(near.begin(), near.end()), near.end());
    for (uint64_t offset : near) {
      const Node n = store_.node(offset);
      if (!n || n.offset == node.offset || n.dimension != node.dimension) continue;
      candidates.push_back({distance(n.values, node.values, n.dimension), n.offset});
    }
    std::sort(candidates.begin(), candidates.end(), pair_less);

    auto take = [&](LevelEntry& slot, float d) {
      slot.distance = d;
      slot.reserved = 0;
      atomic(slot.node).store(node.offset);
      ++reach.ways_in[node.offset];
    };
    for (const Candidate& c : candidates) {
      LevelList* list = level0_list(c.node);
      if (list == nullptr || list->count >= list->capacity || list->count >= store_.max_links()) {
        continue;
      }
      take(reinterpret_cast<LevelEntry*>(list + 1)[list->count], c.distance);
      atomic(list->count).store(list->count + 1);
      return;
    }
    for (const Candidate& c : candidates) {
      LevelList* list = level0_list(c.node);
      if (list == nullptr) continue;
      auto* entries = reinterpret_cast<LevelEntry*>(list + 1);
      LevelEntry* farthest = nullptr;
      for (uint32_t i = 0; i < list->count; ++i) {
        if (reach.ways_in[entries[i].node] < 2) continue;
        if (farthest == nullptr || !(entries[i].distance < farthest->distance)) farthest = &entries[i];
      }
      if (farthest == nullptr) continue;
      --reach.ways_in[farthest->node];
      take(*farthest, c.distance);
      return;
    }
  }

  // Wiring allocates; on a full file it stops, leaving the rest as repaired.
  void rewire() {
    try {
      rewire_all();
    } catch (const std::runtime_error&) {
    }
  }

  void rewire_all() {
    for (uint64_t offset : rebuild_) {
      // In a damaged file an earlier fix may have landed on this record.
      const Node n = store_.node(offset);
      if (!n) continue;
      const int32_t level = random_level(rng_, store_.max_links());
      const uint64_t at = region_.allocate(link_block_size(level), 8);
      auto* block = region_.at<LinkBlock>(at);
      block->top_level = level;
      std::memset(block + 1, 0, 8 * (static_cast<uint64_t>(level) + 1));
      atomic(n.record->links).store(at);
      wire_node(region_, offset, level, /*top_up=*/false);
      ++stats_.nodes_rewired;
    }
    for (uint64_t offset : top_up_) {
      const Node n = store_.node(offset);
      if (!n || store_.top_level(n) < 0) continue;
      wire_node(region_, offset, store_.top_level(n), /*top_up=*/true);
      ++stats_.nodes_rewired;
      crash_point();
    }
  }

  const Region& region_;
  const Region planning_;  // sees the whole file as allocated
  const IndexStore store_;
  const IndexStore plan_store_;
  std::mt19937& rng_;
  DatabaseHeader& h_;
  const RecoveryPoint target_;
  const bool reuse_space_;
  bool relink_ = false;  // the chain was rebuilt from a scan
  uint64_t rolled_back_ = 0, found_ = 0;
  std::vector<Node> survivors_;  // newest first
  std::vector<NodeRecord*> rolled_back_nodes_;
  std::vector<EdgeFix> edge_fixes_;
  std::vector<ListFix> list_fixes_;
  std::vector<uint64_t> rebuild_, top_up_;
  RepairStats stats_;
};

}  // namespace

RepairStats roll_back_and_repair(const Region& region, std::mt19937& rng) {
  const RepairStats stats =
      Repair(region, rng, rollback_target(region.header()), /*reuse_space=*/false).run();
  set_state_bits(region.header(), 0, kWriteInProgress);
  return stats;
}

RepairStats undo_since(const Region& region, std::mt19937& rng, const RecoveryPoint& before) {
  return Repair(region, rng, before, /*reuse_space=*/true).run();
}

}  // namespace quarnel
