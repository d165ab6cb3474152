#include "db/open_checks.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/utf8.h"
#include "db/engine.h"
#include "graph/node.h"
#include "index/index_store.h"

namespace quarnel {

namespace {

std::string subject(std::string_view path) {
  return path.empty() ? std::string("the buffer") : std::string(path);
}

std::string unchanged(std::string_view path) {
  return path.empty() ? "the buffer was not changed" : "the file was not changed";
}

[[noreturn]] void refuse_unusable(const std::string& why) {
  throw std::runtime_error("Not a usable database: " + why);
}

bool zeros_only(std::span<const uint8_t> bytes) {
  return bytes.empty() ||
         (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

// A header that is otherwise a database's had its first bytes damaged:
// making a new header over it would destroy the data. Such a header either
// has a checksum that matches once the magic is put back (a database closed
// or synced since its last write), or holds this version with a write_offset
// and file_size that fit the file's length exactly as a database's do.
bool is_a_database_without_magic(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return false;
  DatabaseHeader h;
  std::memcpy(&h, bytes.data(), sizeof(h));
  h.magic = kMagic;
  const bool checksum_matches = header_checksum(h) == h.checksum;
  const bool shaped_like_one = h.version >= kOldestVersion && h.version <= kVersion &&
                               h.file_size == bytes.size() &&
                               h.write_offset >= kHeaderSize && h.write_offset <= h.file_size &&
                               h.max_links >= kMinMaxLinks && h.max_links <= kMaxMaxLinks &&
                               h.ef_construction >= kMinEfConstruction &&
                               h.ef_construction <= kMaxEfConstruction && h.metric <= 2;
  return checksum_matches || shaped_like_one;
}

std::string figure(uint64_t x) { return std::to_string(x); }

std::string salvage_hint(std::string_view path) {
  return "; quarnel-check --salvage " + std::string(path) + " OUT copies what is readable";
}

// The offsets of the chain's nodes, one bit per 64-byte slot below the
// limit: a list entry that names one is a node without a read of its
// record, which for entries spread over the file would cost a cache miss
// each.
class ChainNodes {
 public:
  explicit ChainNodes(uint64_t limit) : words_((limit >> 12) + 1, 0) {}

  void add(uint64_t offset) {
    if (const uint64_t word = offset >> 12; word < words_.size()) {
      words_[word] |= uint64_t{1} << ((offset >> 6) & 63);
    }
  }

  bool has(uint64_t offset) const {
    const uint64_t word = offset >> 12;
    return (offset & 63) == 0 && word < words_.size() && ((words_[word] >> ((offset >> 6) & 63)) & 1);
  }

 private:
  std::vector<uint64_t> words_;
};

// The bytes of the blocks met so far, one bit per 8 bytes below the limit
// (1/64 of the bytes in use): every block starts 8-aligned, so blocks that
// share a granule overlap. Above 16 GiB in use the bits would take more
// than 256 MiB: overlaps then go unchecked.
class BlocksInUse {
 public:
  static constexpr uint64_t kMaxLimit = uint64_t{16} << 30;

  explicit BlocksInUse(uint64_t limit) : words_(limit <= kMaxLimit ? (limit >> 9) + 1 : 0, 0) {}

  // Marks the block [at, at + size), which lies below the limit; false
  // when a byte of it is marked already.
  bool claim(uint64_t at, uint64_t size) {
    if (words_.empty()) return true;
    const uint64_t first = at >> 3, end = (at + size + 7) >> 3;
    bool clear = true;
    for (uint64_t g = first; g < end;) {
      const uint64_t bit = g & 63, n = std::min<uint64_t>(64 - bit, end - g);
      const uint64_t mask = (n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1)) << bit;
      uint64_t& word = words_[g >> 6];
      clear = clear && (word & mask) == 0;
      word |= mask;
      g += n;
    }
    return clear;
  }

 private:
  std::vector<uint64_t> words_;
};

// What the checks of the nodes' records share: the file, the chain's nodes,
// and the blocks met so far.
struct Seen {
  Seen(const Region& r, uint64_t limit) : region(r), chain(limit), blocks(limit) {}
  const Region& region;
  ChainNodes chain;
  BlocksInUse blocks;
};

// A node of the chain, or any other record find_node takes for a node
// (one that a killed creation left off the chain): what a list entry may
// name.
bool is_node(const Seen& seen, uint64_t offset) {
  return seen.chain.has(offset) || find_node(seen.region, offset);
}

std::string overlapping(const std::string& what) { return what + " overlaps another block in use"; }

// The rules of an edge or level list of a closed file: its head and every
// slot of its capacity lie inside the allocated space, 8-aligned, and it
// holds no more entries than its capacity. `what` names the list.
template <class Entry, class What>
std::string damage_in_list(Seen& seen, uint64_t at, What&& what) {
  const Region& region = seen.region;
  const uint64_t limit = region.write_offset();
  const auto* head = region.block<List<Entry>>(at, sizeof(List<Entry>), kBlockAlignment, limit);
  if (head == nullptr) return what() + " is misaligned or lies outside the allocated space";
  if (head->count > head->capacity) {
    return what() + " holds " + figure(head->count) + " entries, above its capacity " +
           figure(head->capacity);
  }
  if (!region.block(at, list_size<Entry>(head->capacity), kBlockAlignment, limit)) {
    return what() + " with capacity " + figure(head->capacity) +
           " does not fit the allocated space";
  }
  if (!seen.blocks.claim(at, list_size<Entry>(head->capacity))) return overlapping(what());
  return {};
}

// The node's own blocks (vector, text, record, which find_node found back
// to back) overlap no block met before.
std::string damage_in_node_blocks(Seen& seen, const Node& node) {
  const uint64_t vector = node.record->vector;
  if (seen.blocks.claim(vector, node.end() - vector)) return {};
  return overlapping("the node at " + figure(node.offset) + " with its vector block at " +
                     figure(vector));
}

// The edge list, when the node has one: a sound list of at least one entry,
// each naming a node with the flag 1 that every edge is written with.
std::string damage_in_edge_list(Seen& seen, const Node& node) {
  const uint64_t at = node.edges();
  if (at == 0) return {};
  auto what = [&] {
    return "the edge list of the node at " + figure(node.offset) + " (offset " + figure(at) + ")";
  };
  if (std::string found = damage_in_list<EdgeEntry>(seen, at, what); !found.empty()) return found;
  const std::span<const EdgeEntry> edges = entries(*seen.region.edge_list(at));
  if (edges.empty()) return what() + " is empty";
  for (size_t i = 0; i < edges.size(); ++i) {
    if (!is_node(seen, edges[i].target)) {
      return what() + " names in entry " + figure(i) + " the offset " + figure(edges[i].target) +
             ", which is not a node";
    }
    if (edges[i].flag != 1) {
      return what() + " has the flag " + figure(edges[i].flag) + " in entry " + figure(i) +
             " (1 expected)";
    }
  }
  return {};
}

// The metadata chain: entries at or above the node's record end, inside the
// allocated space, with UTF-8 keys and values, each leading to an older one.
std::string damage_in_metadata_chain(Seen& seen, const Node& node) {
  for (uint64_t at = node.metadata(); at != 0;) {
    auto what = [&] {
      return "the metadata entry at offset " + figure(at) + " of the node at " + figure(node.offset);
    };
    if (at < node.end()) return what() + " lies below the node's record end";
    const MetadataEntry* e = seen.region.metadata_entry(at);
    if (e == nullptr) return what() + " is misaligned or does not fit the allocated space";
    if (!seen.blocks.claim(at, metadata_entry_size(e->key_length, e->value_length))) {
      return overlapping(what());
    }
    if (!is_utf8(key(*e)) || !is_utf8(value(*e))) return what() + " holds a key or value that is not UTF-8";
    if (e->next != 0 && e->next >= at) return what() + " leads forward to offset " + figure(e->next);
    at = e->next;
  }
  return {};
}

// The link block, when the node has one: sound (top level 0 to 63, every
// slot inside the allocated space), and each level list in it sound, with
// at most max_links entries, each naming a node.
std::string damage_in_links(Seen& seen, const Node& node) {
  const uint64_t at = node.links();
  if (at == 0) return {};
  LinkBlock* block = seen.region.link_block(at);
  auto named = [&] {
    return "the link block of the node at " + figure(node.offset) + " (offset " + figure(at) + ")";
  };
  if (block == nullptr) {
    return named() + " does not fit the allocated space or has a top level outside 0 to 63";
  }
  if (!seen.blocks.claim(at, link_block_size(block->top_level))) return overlapping(named());
  const uint32_t max_links = seen.region.header().max_links;
  const std::span<const uint64_t> lists = slots(*block);
  for (size_t level = 0; level < lists.size(); ++level) {
    const uint64_t list_at = lists[level];
    if (list_at == 0) continue;
    auto what = [&] {
      return "the level " + figure(level) + " list of the node at " + figure(node.offset) +
             " (offset " + figure(list_at) + ")";
    };
    if (std::string found = damage_in_list<LevelEntry>(seen, list_at, what); !found.empty()) {
      return found;
    }
    const std::span<const LevelEntry> neighbours = entries(*seen.region.level_list(list_at));
    if (neighbours.size() > max_links) {
      return what() + " holds " + figure(neighbours.size()) + " entries, above max_links " +
             figure(max_links);
    }
    for (size_t i = 0; i < neighbours.size(); ++i) {
      if (!is_node(seen, neighbours[i].node)) {
        return what() + " names in entry " + figure(i) + " the offset " +
               figure(neighbours[i].node) + ", which is not a node";
      }
    }
  }
  return {};
}

// The level lists are spread over the file, each a cache miss or more:
// their lines are asked for a few nodes ahead, the link blocks that name
// them a few nodes before that.
void fetch_links_ahead(const Region& region, std::span<const Node> nodes, size_t i) {
  constexpr size_t kBlocksAhead = 16, kListsAhead = 8;
  if (i + kBlocksAhead < nodes.size()) region.prefetch(nodes[i + kBlocksAhead].links(), 64);
  if (i + kListsAhead >= nodes.size()) return;
  const uint64_t at = nodes[i + kListsAhead].links();
  const LinkBlock* block = at == 0 ? nullptr : region.link_block(at);
  if (block == nullptr) return;
  const uint64_t list_bytes = level_list_size(region.header().max_links);
  for (const uint64_t list : slots(*const_cast<LinkBlock*>(block))) {
    if (list != 0) region.prefetch(list, list_bytes);
  }
}

}  // namespace

Found classify(std::span<const uint8_t> bytes, std::string_view path) {
  uint32_t magic = 0;
  if (bytes.size() >= sizeof(magic)) std::memcpy(&magic, bytes.data(), sizeof(magic));
  if (magic == kMagic) return Found::kDatabase;
  // Zeros only are what a creation killed between sizing the file and
  // writing its header leaves: they hold nothing, so such a file becomes a
  // new database as an empty one does.
  if (zeros_only(bytes)) return Found::kNothing;
  if (is_a_database_without_magic(bytes)) {
    std::string why =
        "the file's first bytes are damaged: its header is a database's without the magic (the "
        "file is left as it is)";
    if (!path.empty()) why += salvage_hint(path);
    refuse_unusable(why);
  }
  throw std::runtime_error("Not a database: " + subject(path) +
                           " is not empty and does not start with the database magic; " +
                           unchanged(path));
}

void check_header_bounds(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) refuse_unusable("the file is shorter than its 4096-byte header");
  const auto& h = *reinterpret_cast<const DatabaseHeader*>(bytes.data());
  if (h.file_size < kHeaderSize || h.file_size > bytes.size()) {
    refuse_unusable("the header's file_size does not fit the file");
  }
  const uint64_t write_offset = write_offset_after_recovery(h);
  if (write_offset < kHeaderSize || write_offset > h.file_size) {
    refuse_unusable("the header's write_offset lies outside [4096, file_size]");
  }
}

void check_size_covers_use(uint64_t size_bytes, const DatabaseHeader& h, std::string_view path) {
  const uint64_t used = write_offset_after_recovery(h);
  if (size_bytes == 0 || size_bytes >= used) return;
  throw std::runtime_error("size_bytes " + figure(size_bytes) + " is smaller than the " +
                           figure(used) + " bytes that the database in " + subject(path) +
                           " already uses (its write_offset); " + unchanged(path));
}

std::string damage_in_index_options(const DatabaseHeader& h) {
  if (h.max_links < kMinMaxLinks || h.max_links > kMaxMaxLinks) {
    return "the header's max_links is " + figure(h.max_links) + " (2 to 128 expected)";
  }
  if (h.ef_construction < kMinEfConstruction || h.ef_construction > kMaxEfConstruction) {
    return "the header's ef_construction is " + figure(h.ef_construction) +
           " (1 to 4096 expected)";
  }
  if (h.metric > 2) {
    return "the header's metric is " + figure(h.metric) +
           " (0 COSINE, 1 L2 or 2 INNER_PRODUCT expected)";
  }
  return {};
}

std::string damage_in_state_bits(const DatabaseHeader& h) {
  auto& m = const_cast<DatabaseHeader&>(h);
  const uint32_t bits = atomic(m.state_bits).load();
  if ((bits & ~(kCleanShutdown | kWriteInProgress)) != 0) {
    return "the header's state_bits are " + figure(bits) +
           ": bits beyond clean_shutdown and write_in_progress are set";
  }
  const uint32_t share = atomic(m.share_bits).load();
  if ((share & ~kKnownShareBits) != 0) {
    return "the header's share_bits are " + figure(share) + ": bits beyond retired and scope_writes are set";
  }
  const uint64_t deletion = atomic(m.last_deletion).load();
  if (deletion != 0 && ((deletion & (kBlockAlignment - 1)) != 0 || deletion < kHeaderSize ||
                        deletion >= atomic(m.write_offset).load())) {
    return "the header's last_deletion " + figure(deletion) +
           " is not an 8-aligned offset inside the allocated space";
  }
  return {};
}

std::string damage_in_roots(const Region& region) {
  const DatabaseHeader& h = region.header();
  const uint64_t entry = h.entry_point;
  const int32_t level = h.max_level;
  if (level < -1 || level > kMaxLevel) {
    return "the header's max_level is " + std::to_string(level) + " (-1 to 63 expected)";
  }
  if ((entry == 0) != (level == -1)) {
    return "the header's entry_point " + figure(entry) + " does not agree with its max_level " +
           std::to_string(level);
  }
  if (entry == 0) return {};
  const IndexStore store(region);
  const Node node = store.node(entry);
  if (!node) return "the header's entry_point " + figure(entry) + " is not a node";
  if (store.top_level(node) < 0) {
    return "the header's entry_point " + figure(entry) + " is a node without sound index links";
  }
  return {};
}

std::string damage_in_node_chain(const Region& region, std::vector<Node>* walked) {
  const DatabaseHeader& h = region.header();
  const uint64_t expected = h.node_count;
  uint64_t nodes = 0, tombstones = 0;
  // Each node takes at least 128 bytes of the file: a node_count beyond that
  // is damage, found below.
  if (walked != nullptr) walked->reserve(std::min(expected, region.write_offset() / 128));
  // find_node accepts only a link below the record, so the walk descends
  // strictly and ends.
  for (uint64_t at = h.last_node, from = 0; at != 0;) {
    const Node node = find_node(region, at);
    if (!node) {
      return "the node chain ends after " + figure(nodes) + " of " + figure(expected) +
             " nodes: the record at offset " + figure(at) +
             (from == 0 ? " (the header's last_node)" : " (the link of the node at " + figure(from) + ")") +
             " is not a node";
    }
    ++nodes;
    tombstones += node.tombstoned();
    if (walked != nullptr) walked->push_back(node);
    from = at;
    at = node.record->next;
  }
  if (nodes != expected) {
    return "the node chain holds " + figure(nodes) + " nodes but the header's node_count is " +
           figure(expected);
  }
  if (tombstones != h.deleted_count) {
    return "the node chain holds " + figure(tombstones) +
           " tombstones but the header's deleted_count is " + figure(h.deleted_count);
  }
  return {};
}

std::string damage_in_node_records(const Region& region, std::span<const Node> nodes) {
  Seen seen(region, region.write_offset());
  for (const Node& node : nodes) seen.chain.add(node.offset);
  for (size_t i = 0; i < nodes.size(); ++i) {
    fetch_links_ahead(region, nodes, i);
    const Node& node = nodes[i];
    std::string found = damage_in_node_blocks(seen, node);
    if (found.empty()) found = damage_in_edge_list(seen, node);
    if (found.empty()) found = damage_in_metadata_chain(seen, node);
    if (found.empty()) found = damage_in_links(seen, node);
    if (!found.empty()) return found;
  }
  return {};
}

// What taking the recovery point keeps (file/header.h), with P its
// write_offset and W the header's as found:
//   - 4096 <= P <= W: P is a copy of write_offset, which only grows (a
//     rollback or an undone insertion moves it back to the point, or above
//     it, and a point is taken again before anything else);
//   - max_level lies in -1..63, and is -1 exactly when entry_point is 0 (a
//     point taken while the index was empty holds 0 and -1, whatever hand
//     made links came after: init_hnsw takes the point again after raising
//     the top);
//   - the entry node lies wholly below P: it was indexed before the point
//     was taken. Its link block is sound, and when it lies right after the
//     record (where insertion puts it, so the one the node became the
//     entry with) it lies below P too and its top level is max_level;
//     a block elsewhere was given later by hand (init_hnsw), which keeps
//     the point's max_level;
//   - P never falls inside a node: a node's blocks are allocated back to
//     back with no point taken between them;
//   - the nodes of the chain at or above P were created by the operation
//     the process ended in, after the point. Outside an insertion a writer
//     takes the point after allocating and before publishing (so a node
//     it published lies below P): only an insertion under way
//     (write_in_progress set; end_write and close take the point before
//     they clear it) leaves nodes above P. An insertion's nodes are live,
//     have no edges and no metadata (nothing else writes inside it), and
//     have their link block, if any, right after their record.
// A P that was damaged but still keeps every rule stays undetectable: one
// moved up or down to the end of another block between two nodes, past
// nodes that an insertion could have made (or past none), rolls them back
// or keeps half-written blocks of the interrupted operation, and the file
// opens. Alignment tells nothing: a metadata entry or a text block ends at
// any byte, and set_metadata takes the point right after allocating one.
// A block of a node below the recovery point that ends above it: allocation
// hands out whole blocks, so only a damaged point falls inside one, and the
// rollback would hand its tail out again.
std::string block_across_point(const Region& view, uint64_t point) {
  auto across = [point](uint64_t at, uint64_t size) { return at < point && size > point - at; };
  const std::string inside = "the recovery point's write_offset " + figure(point) + " lies inside ";
  uint64_t at = view.header().last_node;
  for (Node node; at != 0 && (node = find_node(view, at)); at = node.record->next) {
    if (node.offset >= point) continue;
    const std::string of = " of the node at " + figure(node.offset);
    if (const uint64_t edges = node.edges(); edges != 0) {
      const EdgeList* list = view.edge_list(edges);
      if (list && across(edges, list_size<EdgeEntry>(list->capacity))) return inside + "the edge list" + of;
    }
    for (uint64_t m = node.metadata(); m != 0;) {
      const MetadataEntry* e = view.metadata_entry(m);
      if (e == nullptr || e->next >= m) break;
      if (across(m, metadata_entry_size(e->key_length, e->value_length))) {
        return inside + "a metadata entry" + of;
      }
      m = e->next;
    }
    const uint64_t links = node.links();
    const LinkBlock* block = links == 0 ? nullptr : view.link_block(links);
    if (block == nullptr) continue;
    if (across(links, link_block_size(block->top_level))) return inside + "the link block" + of;
    for (const uint64_t list_at : slots(*const_cast<LinkBlock*>(block))) {
      const LevelList* list = list_at == 0 ? nullptr : view.level_list(list_at);
      if (list && across(list_at, list_size<LevelEntry>(list->capacity))) {
        return inside + "a level list" + of;
      }
    }
  }
  return {};
}

std::string damage_in_recovery_point(const Region& region) {
  const DatabaseHeader& h = region.header();
  const uint64_t point = h.checkpoint_write_offset;
  const uint64_t found = atomic(const_cast<DatabaseHeader&>(h).write_offset).load();
  const uint64_t entry = h.checkpoint_entry_point;
  const int32_t level = h.checkpoint_max_level;
  if (point < kHeaderSize || point > found) {
    return "the recovery point's write_offset " + figure(point) + " lies outside [4096, " +
           figure(found) + "] (the header's write_offset)";
  }
  if (level < -1 || level > kMaxLevel) {
    return "the recovery point's max_level is " + std::to_string(level) + " (-1 to 63 expected)";
  }
  if ((entry == 0) != (level == -1)) {
    return "the recovery point's entry_point " + figure(entry) +
           " does not agree with its max_level " + std::to_string(level);
  }
  // Read as the repair reads it: a record may have reached the disk before
  // the header that covers it.
  const Region view = region.with_limit(atomic(const_cast<DatabaseHeader&>(h).file_size).load());
  const std::string at_point = "the recovery point's write_offset " + figure(point);
  if (entry != 0) {
    const Node node = find_node(view, entry);
    const std::string named = "the recovery point's entry_point " + figure(entry);
    if (!node) return named + " is not a node";
    if (node.end() > point) return named + " does not lie below its write_offset " + figure(point);
    const int32_t top = IndexStore(view).top_level(node);
    if (top < 0) return named + " is a node without sound index links";
    if (node.links() == node.end()) {
      if (node.links() + link_block_size(top) > point) {
        return named + " has its link block beyond the recovery point's write_offset " + figure(point);
      }
      if (top != level) {
        return "the recovery point's max_level " + std::to_string(level) +
               " is not the top level " + std::to_string(top) + " of its entry node " + figure(entry);
      }
    }
  }
  const bool inserting = (atomic(const_cast<DatabaseHeader&>(h).state_bits).load() & kWriteInProgress) != 0;
  // A write scope's bracket may link, tag and tombstone the nodes it made.
  const bool scoped = (atomic(const_cast<DatabaseHeader&>(h).share_bits).load() & kScopeWrites) != 0;
  for (uint64_t at = h.last_node; at != 0;) {
    const Node node = find_node(view, at);
    if (!node) break;  // a torn chain: the repair finds its nodes by a scan
    const uint64_t start = node.record->vector;
    if (node.offset < point) {
      if (node.end() > point) return at_point + " lies inside the node at " + figure(node.offset);
      break;  // the rest of the chain lies below
    }
    if (start < point) return at_point + " lies inside the node at " + figure(node.offset);
    const std::string below = at_point + " lies below the node at " + figure(node.offset);
    if (!inserting) return below + ", though no insertion was under way";
    if (node.tombstoned() && !scoped) return below + ", which is deleted (an insertion's nodes are live)";
    if ((node.edges() != 0 || node.metadata() != 0) && !scoped) {
      return below + ", which has edges or metadata (an insertion's nodes have none)";
    }
    if (node.links() != 0 && node.links() != node.end()) {
      return below + ", whose link block is not where insertion puts it";
    }
    at = node.record->next;
  }
  return block_across_point(view, point);
}

void refuse_damage(const Region& region, std::string_view path) {
  const DatabaseHeader& h = region.header();
  std::string found = damage_in_index_options(h);
  if (found.empty()) found = damage_in_state_bits(h);
  // A file closed cleanly must agree with itself; one that needs the
  // rollback gets its roots, chain and counters rebuilt by the repair,
  // from a recovery point that must be sound.
  if (!needs_rollback(h)) {
    std::vector<Node> chain;
    if (found.empty()) found = damage_in_roots(region);
    if (found.empty()) found = damage_in_node_chain(region, &chain);
    if (found.empty()) found = damage_in_node_records(region, chain);
  } else if (found.empty()) {
    found = damage_in_recovery_point(region);
  }
  if (found.empty()) return;
  std::string message = "Damaged database: " + found + "; " + unchanged(path);
  if (!path.empty()) message += salvage_hint(path);
  throw std::runtime_error(message);
}

}  // namespace quarnel
