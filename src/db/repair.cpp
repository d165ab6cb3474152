#include "db/repair.h"

#include <algorithm>
#include <cassert>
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

// A list the repair changes: its surviving entries are copied into
// a new block (salvaged: it lies in the rolled-back space or is unsound) or
// written over it in place (it lies below). Edge lists and level lists share
// this shape.
template <class Entry>
struct ListFix {
  uint64_t* field;         // the record field or level slot that names it
  List<Entry>* in_place;   // the list as found, when it is rewritten in place
  std::vector<Entry> kept;
};

// One word of a record (a field, a level slot, a metadata entry's next) set.
struct FieldStore {
  uint64_t* field;
  uint64_t value;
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
    // The plan reads only.
    walk_chain();
    for (const Node& n : survivors_) {
      plan_edges(n);
      plan_metadata(n);
      plan_links(n);
    }
    // The apply writes, phase by phase.
    store_fields();           // 1. fields cut or resumed, lists rewritten in place
    start_allocation();       // 2.
    salvage_lists();          // 3. salvaged lists into new blocks
    cut_chain();              // 4. rolled-back nodes off the chain, counts
    free_unused_space();      // 5.
    choose_roots();           // 6.
    rewire();                 // 7. nodes whose links were cut or lost
    stats_.nodes_rewired += rewire_unreachable(region_, survivors_);  // 8.
    return stats_;
  }

 private:
  bool alive(uint64_t node) const { return node < rolled_back_ && find_node(planning_, node); }

  // --- the plan --------------------------------------------------------------------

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

  // The fix of the list at `at` named by *field (`list` as read, null when
  // unsound), keeping the entries `keep` accepts: salvaged when it lies in
  // the rolled-back space or has no entries, rewritten in place when it lies
  // below and lost some. True when it needs a fix.
  template <class Entry, class Keep>
  bool plan_list(uint64_t* field, uint64_t at, List<Entry>* list, Keep keep,
                 std::vector<ListFix<Entry>>& fixes) {
    const std::span<const Entry> old = list ? entries(*list) : std::span<const Entry>();
    std::vector<Entry> kept;
    for (const Entry& e : old) {
      if (keep(e, kept.size())) kept.push_back(e);
    }
    stats_.entries_dropped += old.size() - kept.size();
    if (at >= rolled_back_ || old.empty()) {
      fixes.push_back({field, nullptr, std::move(kept)});
      return true;
    }
    if (kept.size() == old.size()) return false;
    fixes.push_back({field, list, std::move(kept)});
    return true;
  }

  // Edges: entries naming nodes that did not survive are dropped, and so are
  // entries without the flag 1 (every edge is written with it).
  void plan_edges(const Node& n) {
    const uint64_t at = n.edges();
    if (at == 0) return;
    plan_list<EdgeEntry>(
        &n.record->edges, at, planning_.edge_list(at),
        [&](const EdgeEntry& e, size_t) { return alive(e.target) && e.flag == 1; },
        edge_fixes_);
  }

  // Metadata: the chain resumes at its newest entry below the rolled-back
  // space, and ends before its first entry that is unsound (outside the
  // node's own space, not UTF-8, or leading forward).
  void plan_metadata(const Node& n) {
    const uint64_t head = resumed_metadata(n);
    end_metadata_at_damage(n, head);
  }

  uint64_t resumed_metadata(const Node& n) {
    uint64_t at = n.metadata();
    if (at < rolled_back_) return at;
    while (at >= rolled_back_) {
      const MetadataEntry* e = metadata_entry(planning_, at, n.end());
      if (e == nullptr || e->next >= at) {
        at = 0;
        break;
      }
      at = e->next;
    }
    if (at != 0 && metadata_entry(region_, at, n.end()) == nullptr) at = 0;
    field_stores_.push_back({&n.record->metadata, at});
    ++stats_.fields_fixed;
    return at;
  }

  static bool sound_metadata(const MetadataEntry* e, uint64_t at) {
    return e != nullptr && is_utf8(key(*e)) && is_utf8(value(*e)) && (e->next == 0 || e->next < at);
  }

  void end_metadata_at_damage(const Node& n, uint64_t head) {
    uint64_t* link = &n.record->metadata;
    for (uint64_t at = head; at != 0;) {
      const MetadataEntry* e = metadata_entry(region_, at, n.end());
      if (!sound_metadata(e, at)) {
        field_stores_.push_back({link, 0});
        ++stats_.fields_fixed;
        return;
      }
      link = &const_cast<MetadataEntry*>(e)->next;
      at = e->next;
    }
  }

  // Index links: a link block in the rolled-back space (or unsound) is cut
  // and the node gets a new one and is wired again; level lists lose their
  // entries naming nodes that did not survive and those beyond max_links
  // (the rest of a longer list is damage), and a node that lost links this
  // way is topped up.
  void plan_links(const Node& n) {
    const uint64_t links = n.links();
    if (links == 0) return;
    const int32_t top = plan_store_.top_level(n);
    if (links >= rolled_back_ || top < 0) {
      field_stores_.push_back({&n.record->links, 0});
      ++stats_.fields_fixed;
      rebuild_.push_back(n.offset);
      return;
    }
    const uint32_t max_links = store_.max_links();
    bool lost = false;
    for (int32_t level = 0; level <= top; ++level) {
      uint64_t* slot = plan_store_.level_slot(n, level);
      const uint64_t list_at = atomic(*slot).load();
      if (list_at == 0) continue;
      lost |= plan_list<LevelEntry>(
          slot, list_at, plan_store_.list_at(list_at),
          [&](const LevelEntry& e, size_t kept) { return alive(e.node) && kept < max_links; },
          level_fixes_);
    }
    if (lost) top_up_.push_back(n.offset);
  }

  // --- the apply -------------------------------------------------------------------

  // 1. Record fields and metadata links are set, and the lists below the
  // rolled-back space rewritten in place (the one time a published edge list
  // or metadata entry is written again). An edge list left empty is cut (an
  // edge list is never empty); a level list may be, and stays.
  void store_fields() {
    for (const FieldStore& f : field_stores_) {
      assert(f.value < rolled_back_);  // a cut (0) or an entry below the rolled-back space
      atomic(*f.field).store(f.value);
    }
    rewrite_in_place(edge_fixes_, /*cut_when_empty=*/true);
    rewrite_in_place(level_fixes_, /*cut_when_empty=*/false);
  }

  template <class Entry>
  static void rewrite_in_place(const std::vector<ListFix<Entry>>& fixes, bool cut_when_empty) {
    for (const ListFix<Entry>& f : fixes) {
      if (f.in_place == nullptr) continue;
      std::copy(f.kept.begin(), f.kept.end(), slots(*f.in_place).begin());
      f.in_place->count = static_cast<uint32_t>(f.kept.size());
      if (cut_when_empty && f.kept.empty()) atomic(*f.field).store(0);
    }
  }

  // 2. Allocation starts from the space found in use (as found, unless that
  // was out of range), so the sources above stay intact. Without a crash to
  // fear, the rolled-back space is handed out again at once: the plan holds
  // copies of what it salvages.
  void start_allocation() {
    crash_point();
    atomic(h_.write_offset).store(reuse_space_ ? rolled_back_ : found_);
    crash_point();
  }

  // 3. Each salvaged list gets a new block of its surviving entries, or is
  // cut when it has none or the file has no room left. Edge lists are as
  // long as their entries; level lists hold max_links.
  void salvage_lists() {
    salvage(edge_fixes_, 0);
    salvage(level_fixes_, store_.max_links());
  }

  template <class Entry>
  void salvage(const std::vector<ListFix<Entry>>& fixes, uint32_t min_capacity) {
    for (const ListFix<Entry>& f : fixes) {
      if (f.in_place != nullptr) continue;
      uint64_t at = 0;
      if (!f.kept.empty()) {
        const uint32_t capacity = std::max<uint32_t>(min_capacity, f.kept.size());
        const auto fresh = allocate_or_none<List<Entry>>(list_size<Entry>(capacity));
        if (fresh.record != nullptr) {
          fresh.record->capacity = capacity;
          std::copy(f.kept.begin(), f.kept.end(), slots(*fresh.record).begin());
          fresh.record->count = static_cast<uint32_t>(f.kept.size());
          at = fresh.offset;
        }
      }
      atomic(*f.field).store(at);
      ++stats_.fields_fixed;
    }
  }

  template <class T>
  Region::Fresh<T> allocate_or_none(uint64_t size) {
    try {
      return region_.allocate_record<T>(size, kBlockAlignment);
    } catch (const std::runtime_error&) {
      return {0, nullptr};
    }
  }

  // 4. The rolled-back nodes are marked and left off the chain (relinked
  // when it was rebuilt from a scan); the counts are those of the chain.
  void cut_chain() {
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

  // 5. Nothing allocated: the rolled-back space is free again.
  void free_unused_space() {
    crash_point();
    if (atomic(h_.write_offset).load() == found_) atomic(h_.write_offset).store(rolled_back_);
  }

  // 6. The roots of the point, unless they are no indexed survivor: then
  // the survivor of the highest top level.
  void choose_roots() {
    store_.set_entry(target_.entry_point, target_.max_level);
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

  // 7. A node whose link block was cut is indexed afresh, one that lost
  // links is wired again. Wiring allocates; on a full file it stops,
  // leaving the rest as repaired.
  void rewire() REQUIRES(region_.lock()) {
    try {
      for (uint64_t offset : rebuild_) {
        // In a damaged file an earlier fix may have landed on this record.
        const Node n = store_.node(offset);
        if (!n) continue;
        index_node(region_, n, random_level(rng_, store_.max_links()));
        ++stats_.nodes_rewired;
      }
      for (uint64_t offset : top_up_) {
        if (!wire_again(region_, offset)) continue;
        ++stats_.nodes_rewired;
        crash_point();
      }
    } catch (const std::runtime_error&) {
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
  std::vector<FieldStore> field_stores_;
  std::vector<ListFix<EdgeEntry>> edge_fixes_;
  std::vector<ListFix<LevelEntry>> level_fixes_;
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
  atomic(region.header().share_bits).fetch_and(~kScopeWrites);
  return stats;
}

RepairStats undo_since(const Region& region, std::mt19937& rng, const RecoveryPoint& before)
    NO_THREAD_SAFETY_ANALYSIS {
  return Repair(region, rng, before, /*reuse_space=*/true).run();
}

}  // namespace quarnel
