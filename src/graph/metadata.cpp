/*
 * Stores a key's new value by linking a fresh entry in front of the node's chain, so older values
 * stay behind it. Both lookups walk that chain with for_each_metadata: one stops at the first
 * match, the other keeps the first entry met for a key.
 */
#include "graph/metadata.h"

#include <cstring>
#include <stdexcept>
#include <unordered_set>

namespace quarnel {

const MetadataEntry* metadata_entry(const Region& region, uint64_t offset, uint64_t floor) {
  if (offset < floor) return nullptr;
  return region.metadata_entry(offset);
}

void set_metadata(const Region& region, uint64_t offset, std::string_view key,
                  std::string_view value, BeforePublish before_publish) {
  Node node = find_node(region, offset);
  if (!node) throw std::runtime_error("Invalid node offset");
  check_length_fits(key.size(), "Metadata key too long: at most 4294967295 bytes");
  check_length_fits(value.size(), "Metadata value too long: at most 4294967295 bytes");

  const auto [at, e] = region.allocate_record<MetadataEntry>(
      metadata_entry_size(key.size(), value.size()), kBlockAlignment);
  e->key_length = static_cast<uint32_t>(key.size());
  e->value_length = static_cast<uint32_t>(value.size());
  e->next = node.metadata();
  char* out = payload(*e);
  // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (!key.empty()) std::memcpy(out, key.data(), key.size());
  // The value follows the key with no separator: key "lang" and value "en" fill bytes 0-3 and 4-5.
  if (!value.empty()) std::memcpy(out + key.size(), value.data(), value.size());
  before_publish();
  atomic(node.record->metadata).store(at);
}

std::optional<std::string_view> find_metadata(const Region& region, const Node& node,
                                              std::string_view key) {
  std::optional<std::string_view> found;
  for_each_metadata(region, node, [&](std::string_view k, std::string_view v) {
    if (k == key) {
      found = v;
      return false;
    }
    return true;
  });
  return found;
}

std::vector<StringPair> all_metadata(const Region& region, const Node& node) {
  std::vector<StringPair> out;
  std::unordered_set<std::string_view> seen;
  for_each_metadata(region, node, [&](std::string_view k, std::string_view v) {
    // For a chain a=2, b=1, a=1 the last insert fails, giving (a, 2), (b, 1).
    if (seen.insert(k).second) out.emplace_back(k, v);
    return true;
  });
  return out;
}

}  // namespace quarnel
