#include "db/open_checks.h"

#include <cstring>
#include <stdexcept>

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
  const bool shaped_like_one = h.version == kVersion && h.file_size == bytes.size() &&
                               h.write_offset >= kHeaderSize && h.write_offset <= h.file_size &&
                               h.max_links >= kMinMaxLinks && h.max_links <= kMaxMaxLinks &&
                               h.ef_construction >= kMinEfConstruction &&
                               h.ef_construction <= kMaxEfConstruction && h.metric <= 2;
  return checksum_matches || shaped_like_one;
}

std::string figure(uint64_t x) { return std::to_string(x); }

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
    refuse_unusable("the file's first bytes are damaged: its header is a database's without the "
                    "magic (the file is left as it is)");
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
  const uint32_t bits = atomic(const_cast<DatabaseHeader&>(h).state_bits).load();
  if ((bits & ~(kCleanShutdown | kWriteInProgress)) == 0) return {};
  return "the header's state_bits are " + figure(bits) +
         ": bits beyond clean_shutdown and write_in_progress are set";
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

std::string damage_in_node_chain(const Region& region) {
  const DatabaseHeader& h = region.header();
  const uint64_t expected = h.node_count;
  uint64_t nodes = 0, tombstones = 0;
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

void refuse_damage(const Region& region, std::string_view path) {
  const DatabaseHeader& h = region.header();
  std::string found = damage_in_index_options(h);
  if (found.empty()) found = damage_in_state_bits(h);
  // A file closed cleanly must agree with itself; one that needs the
  // rollback gets its roots, chain and counters rebuilt by the repair.
  if (!needs_rollback(h)) {
    if (found.empty()) found = damage_in_roots(region);
    if (found.empty()) found = damage_in_node_chain(region);
  }
  if (found.empty()) return;
  std::string message = "Damaged database: " + found + "; " + unchanged(path);
  if (!path.empty()) {
    message += "; quarnel-check --salvage " + std::string(path) + " OUT copies what is readable";
  }
  throw std::runtime_error(message);
}

}  // namespace quarnel
