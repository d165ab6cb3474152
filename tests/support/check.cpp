/*
 * Walks a database from its header through the deletion log, node chain, edges, metadata and index
 * links, and collects what breaks the format as text in a CheckReport. The header bounds are
 * checked first, because the other steps read offsets that depend on them. The walks record each
 * block they meet, and the last check sorts these blocks to find overlaps and blocks ending beyond
 * write_offset. The nodes gathered from the chain are also compared with a walk over level 0 of
 * the index to count those it does not reach.
 */
#include "check.h"

#include <algorithm>
#include <sstream>

#include "base/utf8.h"
#include "graph/edges.h"
#include "graph/metadata.h"
#include "graph/node.h"
#include "index/index_store.h"
#include "index/reach.h"

namespace quarnel {

namespace {

// A half-open range: end is the first byte after the block. The kind is a string literal, so the
// pointer stays valid.
struct Block {
  uint64_t start, end;
  const char* kind;
};

// Good for one run: run() moves the report out, and blocks_ and chain_ are never cleared.
class Checker {
 public:
  explicit Checker(const Region& region) : region_(region), store_(region) {}

  CheckReport run() {
    // Only broken bounds make the rest unreadable.
    if (!check_header()) return std::move(report_);
    // Goes before the reachability count, which needs chain_. The overlap check follows the steps
    // that call add_block, or it would miss their blocks.
    check_chain();
    check_deletion_log();
    check_roots();
    check_overlaps();
    // Reported as a number and not as a violation.
    report_.unreachable_nodes = unreached(region_, walk_level0(region_), chain_).size();
    return std::move(report_);
  }

 private:
  // Records and returns, so one run can list many faults. Callers decide whether the walk can go
  // on.
  template <class... Parts>
  void fail(const Parts&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    report_.violations.push_back(out.str());
  }

  // Returns false only when file_size or write_offset is out of bounds. A wrong magic, version or
  // unknown bit is reported, but the rest is still read.
  bool check_header() {
    const DatabaseHeader& h = region_.header();
    bool readable = true;
    if (h.magic != kMagic) fail("header: magic is not QRNL");
    if (h.file_size < kHeaderSize || h.file_size > region_.size()) {
      fail("header: file_size ", h.file_size, " outside [4096, ", region_.size(), "]");
      readable = false;
    }
    if (h.write_offset < kHeaderSize || h.write_offset > h.file_size) {
      fail("header: write_offset ", h.write_offset, " outside [4096, file_size]");
      readable = false;
    }
    if ((h.state_bits & ~(kCleanShutdown | kWriteInProgress)) != 0) {
      fail("header: unknown state bits ", h.state_bits);
    }
    if (h.version < kOldestVersion || h.version > kVersion) fail("header: version ", h.version);
    if ((h.share_bits & ~kKnownShareBits) != 0) fail("header: unknown share bits ", h.share_bits);
    if (h.max_level < -1) fail("header: max_level ", h.max_level, " below -1");
    // Computed only with sound bounds, since the unsigned subtraction would wrap for a
    // write_offset below 4096.
    if (readable) report_.bytes_allocated = h.write_offset - kHeaderSize;
    return readable;
  }

  // Bytes are added per visit, so a block reached by two paths counts twice here and also shows up
  // as an overlap.
  void add_block(uint64_t start, uint64_t size, const char* kind) {
    blocks_.push_back({start, start + size, kind});
    report_.bytes_reachable += size;
  }

  // The deletion log: entries inside the allocated space, each naming a
  // tombstoned node, leading to smaller offsets.
  void check_deletion_log() {
    const DatabaseHeader& h = region_.header();
    for (uint64_t at = h.last_deletion; at != 0;) {
      const auto* e = region_.allocated_block<DeletionEntry>(at, sizeof(DeletionEntry),
                                                             kBlockAlignment);
      if (e == nullptr) {
        fail("deletion log: entry at ", at, " outside the allocated space or misaligned");
        return;
      }
      add_block(at, sizeof(DeletionEntry), "deletion entry");
      const Node node = find_node(region_, e->node);
      if (!node || !node.tombstoned()) fail("deletion log: entry at ", at, " names no deleted node");
      // Offsets must strictly fall, which ends the walk even on a log that loops; an entry naming
      // itself stops here too.
      if (e->next >= at) {
        fail("deletion log: entry at ", at, " leads to a larger offset");
        return;
      }
      at = e->next;
    }
  }

  // A broken offset ends the walk, and the totals then cover just the nodes read so far. The count
  // checks below may therefore report a mismatch as well.
  void check_chain() {
    const DatabaseHeader& h = region_.header();
    uint64_t at = h.last_node;
    uint64_t nodes = 0, deleted = 0;
    while (at != 0) {
      const Node node = find_node(region_, at);
      if (!node) {
        fail("chain: offset ", at, " is not a node");
        break;
      }
      ++nodes;
      if (node.tombstoned()) ++deleted;
      chain_.push_back(node);
      check_node(node);
      at = node.record->next;
    }
    if (nodes != h.node_count) fail("header: node_count ", h.node_count, " but chain holds ", nodes);
    if (deleted != h.deleted_count) {
      fail("header: deleted_count ", h.deleted_count, " but chain holds ", deleted, " tombstones");
    }
    report_.live_nodes = nodes - deleted;
    report_.deleted_nodes = deleted;
  }

  void check_node(const Node& node) {
    const NodeRecord& rec = *node.record;
    add_block(node.offset, sizeof(NodeRecord), "node record");
    add_block(rec.vector, vector_block_size(node.dimension), "vector block");
    if (rec.text != 0) {
      add_block(rec.text, text_block_size(node_text(region_, node).size()), "text block");
    }
    check_edges(node);
    check_metadata(node);
    check_links(node);
  }

  void check_edges(const Node& node) {
    const uint64_t at = node.edges();
    if (at == 0) return;
    // The result is empty both for a list that cannot be read and for one without entries. A node
    // without edges must have offset 0 instead. Returning here also keeps edge_list(at) below from
    // being used on an unsound list.
    const auto entries = edge_entries(region_, at);
    if (entries.empty()) {
      fail("node ", node.offset, ": edge list at ", at, " is unsound or empty");
      return;
    }
    // Sized by capacity, not by the entries in use, because the whole block is taken from the
    // file.
    add_block(at, edge_list_size(region_.edge_list(at)->capacity), "edge list");
    for (const EdgeEntry& e : entries) {
      if (!find_node(region_, e.target)) fail("node ", node.offset, ": edge target ", e.target, " is not a node");
      if (e.flag != 1) fail("node ", node.offset, ": edge to ", e.target, " has flag ", e.flag, ", not 1");
    }
  }

  void check_metadata(const Node& node) {
    uint64_t at = node.metadata();
    while (at != 0) {
      const MetadataEntry* e = metadata_entry(region_, at, node.end());
      if (e == nullptr) {
        fail("node ", node.offset, ": metadata entry ", at, " is unsound");
        return;
      }
      add_block(at, metadata_entry_size(e->key_length, e->value_length), "metadata entry");
      if (!is_utf8(key(*e)) || !is_utf8(value(*e))) {
        fail("node ", node.offset, ": metadata entry ", at, " has a key or value that is not UTF-8");
      }
      // As in the deletion log, falling offsets guarantee an end. Bad UTF-8 above does not stop
      // the walk, since the entry's lengths and next are still usable.
      if (e->next != 0 && e->next >= at) {
        fail("node ", node.offset, ": metadata entry ", at, " leads forward to ", e->next);
        return;
      }
      at = e->next;
    }
  }

  void check_links(const Node& node) {
    const uint64_t at = node.links();
    if (at == 0) return;
    const int32_t top = store_.top_level(node);
    if (top < 0) {
      fail("node ", node.offset, ": link block at ", at, " is unsound");
      return;
    }
    // Nodes without a link block returned earlier, so the table counts indexed nodes only.
    ++report_.nodes_per_top_level[top];
    add_block(at, link_block_size(top), "link block");
    const DatabaseHeader& h = region_.header();
    for (int32_t level = 0; level <= top; ++level) {
      const uint64_t list_at = atomic(*store_.level_slot(node, level)).load();
      if (list_at == 0) continue;
      const LevelList* list = region_.level_list(list_at);
      if (list == nullptr) {
        fail("node ", node.offset, ": level list ", list_at, " on level ", level, " is unsound");
        // Goes on with the next level, so one unsound list does not hide faults in the others.
        continue;
      }
      add_block(list_at, level_list_size(list->capacity), "level list");
      if (list->count > h.max_links) {
        fail("node ", node.offset, ": level ", level, " holds ", list->count, " links, above max_links");
      }
      // The const_cast is there because entries() takes a mutable list; the loop only reads.
      for (const LevelEntry& e : entries(const_cast<LevelList&>(*list))) {
        if (!find_node(region_, e.node)) {
          fail("node ", node.offset, ": level ", level, " links to ", e.node, ", not a node");
        }
      }
    }
  }

  // An empty index has entry_point 0 and a negative max_level, and a filled one has neither. Entry
  // point 0 with max_level 0 is reported.
  void check_roots() {
    const DatabaseHeader& h = region_.header();
    if ((h.entry_point == 0) != (h.max_level < 0)) {
      fail("header: entry_point ", h.entry_point, " does not agree with max_level ", h.max_level);
      return;
    }
    if (h.entry_point == 0) return;
    const Node entry = find_node(region_, h.entry_point);
    if (!entry || store_.top_level(entry) < 0) {
      fail("header: entry_point ", h.entry_point, " is not an indexed node");
    }
  }

  // Each block is compared with the one reaching furthest, not with its neighbour: after [100,
  // 300) and [120, 150), a block at 200 starts beyond its neighbour's end but still overlaps the
  // first. Blocks that merely touch pass.
  void check_overlaps() {
    std::sort(blocks_.begin(), blocks_.end(),
              [](const Block& a, const Block& b) { return a.start < b.start; });
    const uint64_t write_offset = region_.header().write_offset;
    const Block* cover = nullptr;  // the block reaching furthest so far
    for (const Block& b : blocks_) {
      if (cover != nullptr && b.start < cover->end) {
        fail(cover->kind, " at ", cover->start, " overlaps ", b.kind, " at ", b.start);
      }
      if (b.end > write_offset) fail(b.kind, " at ", b.start, " ends beyond write_offset");
      if (cover == nullptr || b.end > cover->end) cover = &b;
    }
  }

  const Region& region_;
  IndexStore store_;
  CheckReport report_;
  std::vector<Block> blocks_;
  std::vector<Node> chain_;
};

}  // namespace

std::string CheckReport::summary() const {
  std::ostringstream out;
  out << "live nodes " << live_nodes << ", deleted " << deleted_nodes << ", levels";
  for (const auto& [level, n] : nodes_per_top_level) out << " " << level << ":" << n;
  // Clamped because blocks counted twice can push the reachable bytes above the allocated ones:
  // 1200 of 1000 gives 0 lost instead of a wrapped number.
  out << ", bytes in use " << bytes_reachable << " of " << bytes_allocated << " allocated, lost "
      << (bytes_allocated - std::min(bytes_allocated, bytes_reachable))
      << ", unreachable on level 0 " << unreachable_nodes;
  return out.str();
}

CheckReport check_database(const Region& region) { return Checker(region).run(); }

}  // namespace quarnel
