#include "db/repair.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/utf8.h"
#include "graph/edges.h"
#include "graph/metadata.h"
#include "graph/node.h"
#include "index/index_store.h"
#include "index/insert.h"
#include "index/levels.h"
#include "index/reach.h"

namespace quarnel {

namespace {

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

  RepairStats run() REQUIRES(region_.lock()) {
    walk_chain();
    for (const Node& n : survivors_) {
      plan_edges(n);
      plan_metadata(n);
      plan_links(n);
    }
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
    stats_.nodes_rewired += rewire_unreachable(region_, survivors_);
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
    // A chain that ends before the counter says (a link damaged to 0) would
    // leave its older nodes behind: they are found by the scan too. A scan
    // finds every node the chain holds, so it loses nothing either way.
    if (!relink_ && chain.size() != atomic(h_.node_count).load()) {
      chain = scan_for_nodes();
      relink_ = true;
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
    for (uint64_t at = found_ & ~(kNodeAlignment - 1); at >= kHeaderSize + kNodeAlignment;
         at -= kNodeAlignment) {
      if (const Node n = find_node(planning_, at)) found.push_back(n);
    }
    return found;
  }

  // Edges: entries naming nodes that did not survive are dropped; a list in
  // the rolled-back space (or unsound) is salvaged into a new block, one
  // below it is rewritten in place.
  void plan_edges(const Node& n) {
    const uint64_t at = n.edges();
    if (at == 0) return;
    EdgeList* list = planning_.edge_list(at);
    const std::span<const EdgeEntry> old = list ? entries(*list) : std::span<const EdgeEntry>();
    std::vector<EdgeEntry> kept;
    for (const EdgeEntry& e : old) {
      // Every edge is written with the flag 1: another is not an entry.
      if (alive(e.target) && e.flag == 1) kept.push_back(e);
    }
    stats_.entries_dropped += old.size() - kept.size();
    if (at >= rolled_back_ || old.empty()) {
      edge_fixes_.push_back({&n.record->edges, std::move(kept)});
    } else if (kept.size() != old.size()) {
      std::copy(kept.begin(), kept.end(), slots(*list).begin());
      list->count = static_cast<uint32_t>(kept.size());
      // An empty list is not a list: the owner loses the field instead.
      if (kept.empty()) atomic(n.record->edges).store(0);
    }
  }

  // Metadata: the chain resumes at its newest entry below the rolled-back
  // space, and ends before its first entry that is unsound (outside the
  // node's own space, not UTF-8, or leading forward).
  void plan_metadata(const Node& n) {
    resume_metadata(n);
    end_metadata_at_damage(n);
  }

  static bool sound_metadata(const MetadataEntry* e, uint64_t at) {
    return e != nullptr && is_utf8(key(*e)) && is_utf8(value(*e)) && (e->next == 0 || e->next < at);
  }

  void end_metadata_at_damage(const Node& n) {
    uint64_t* link = &n.record->metadata;
    for (uint64_t at = atomic(*link).load(); at != 0;) {
      const MetadataEntry* e = metadata_entry(region_, at, n.end());
      if (!sound_metadata(e, at)) {
        atomic(*link).store(0);
        ++stats_.fields_fixed;
        return;
      }
      link = &const_cast<MetadataEntry*>(e)->next;
      at = e->next;
    }
  }

  void resume_metadata(const Node& n) {
    uint64_t at = n.metadata();
    if (at < rolled_back_) return;
    while (at >= rolled_back_) {
      const MetadataEntry* e = metadata_entry(planning_, at, n.end());
      if (e == nullptr || e->next >= at) {
        at = 0;
        break;
      }
      at = e->next;
    }
    if (at != 0 && metadata_entry(region_, at, n.end()) == nullptr) at = 0;
    atomic(n.record->metadata).store(at);
    ++stats_.fields_fixed;
  }

  // Index links: a link block in the rolled-back space (or unsound) is cut
  // and the node gets a new one and is wired again; level lists lose their
  // entries naming nodes that did not survive (salvaged or rewritten as the
  // edges are), and a node that lost links this way is topped up.
  void plan_links(const Node& n) {
    const uint64_t links = n.links();
    if (links == 0) return;
    const int32_t top = plan_store_.top_level(n);
    if (links >= rolled_back_ || top < 0) {
      atomic(n.record->links).store(0);
      ++stats_.fields_fixed;
      rebuild_.push_back(n.offset);
      return;
    }
    bool lost = false;
    for (int32_t level = 0; level <= top; ++level) {
      uint64_t* slot = plan_store_.level_slot(n, level);
      const uint64_t list_at = atomic(*slot).load();
      if (list_at == 0) continue;
      LevelList* list = plan_store_.list_at(list_at);
      const std::span<LevelEntry> old = list ? entries(*list) : std::span<LevelEntry>();
      std::vector<LevelEntry> kept;
      for (const LevelEntry& e : old) {
        // A list holds at most max_links: the rest of a longer one is damage.
        if (alive(e.node) && kept.size() < store_.max_links()) kept.push_back(e);
      }
      stats_.entries_dropped += old.size() - kept.size();
      if (list_at >= rolled_back_ || old.empty()) {
        list_fixes_.push_back({slot, std::move(kept)});
        lost = true;
      } else if (kept.size() != old.size()) {
        std::copy(kept.begin(), kept.end(), slots(*list).begin());
        list->count = static_cast<uint32_t>(kept.size());
        lost = true;
      }
    }
    if (lost) top_up_.push_back(n.offset);
  }

  // A block for a salvaged list, or nothing when the file has no room left:
  // the field is then cut rather than salvaged.
  template <class T>
  Region::Fresh<T> allocate_or_none(uint64_t size) {
    try {
      return region_.allocate_record<T>(size, kBlockAlignment);
    } catch (const std::runtime_error&) {
      return {0, nullptr};
    }
  }

  void apply() {
    // Allocations start at found_: the sources above stay intact.
    for (EdgeFix& f : edge_fixes_) {
      uint64_t at = 0;
      if (!f.kept.empty()) {
        const auto fresh = allocate_or_none<EdgeList>(edge_list_size(f.kept.size()));
        if (fresh.record != nullptr) {
          fresh.record->capacity = static_cast<uint32_t>(f.kept.size());
          std::copy(f.kept.begin(), f.kept.end(), slots(*fresh.record).begin());
          fresh.record->count = fresh.record->capacity;
          at = fresh.offset;
        }
      }
      atomic(*f.field).store(at);
      ++stats_.fields_fixed;
    }
    for (ListFix& f : list_fixes_) {
      uint64_t at = 0;
      if (!f.kept.empty()) {
        const uint32_t capacity = std::max<uint32_t>(store_.max_links(), f.kept.size());
        const auto fresh = allocate_or_none<LevelList>(level_list_size(capacity));
        if (fresh.record != nullptr) {
          fresh.record->capacity = capacity;
          std::copy(f.kept.begin(), f.kept.end(), slots(*fresh.record).begin());
          fresh.record->count = static_cast<uint32_t>(f.kept.size());
          at = fresh.offset;
        }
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

  // Wiring allocates; on a full file it stops, leaving the rest as repaired.
  void rewire() REQUIRES(region_.lock()) {
    try {
      rewire_all();
    } catch (const std::runtime_error&) {
    }
  }

  void rewire_all() REQUIRES(region_.lock()) {
    for (uint64_t offset : rebuild_) {
      // In a damaged file an earlier fix may have landed on this record.
      const Node n = store_.node(offset);
      if (!n) continue;
      const int32_t level = random_level(rng_, store_.max_links());
      store_.give_link_block(n, level);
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

// The Repair object works on `region`, whose lock these functions REQUIRE;
// the analysis cannot see through its reference member.
RepairStats roll_back_and_repair(const Region& region, std::mt19937& rng)
    NO_THREAD_SAFETY_ANALYSIS {
  const RepairStats stats =
      Repair(region, rng, rollback_target(region.header()), /*reuse_space=*/false).run();
  set_state_bits(region.header(), 0, kWriteInProgress);
  return stats;
}

RepairStats undo_since(const Region& region, std::mt19937& rng, const RecoveryPoint& before)
    NO_THREAD_SAFETY_ANALYSIS {
  return Repair(region, rng, before, /*reuse_space=*/true).run();
}

}  // namespace quarnel
