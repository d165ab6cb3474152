// String metadata of nodes: a chain of entries per node, newest first.
//
// Owns: MetadataEntry (16 + key_length + value_length bytes, 8-aligned) and
// the rule that the first entry of a key met from the head is its current
// value.
//
// Invariants: entries are never changed after they are linked; each entry's
// next is 0 or an older entry of the same node, at a smaller offset above the
// node's record (readers stop at a link that breaks this, so a damaged chain
// cannot loop).
//
// Thread safety: set_metadata requires the exclusive engine lock; the readers
// require the engine lock, shared at least. The head field is stored
// atomically because lock-free offset checks read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/node.h"

namespace quarnel {

struct MetadataEntry {
  uint64_t next;
  uint32_t key_length;
  uint32_t value_length;
  // key bytes, then value bytes.
};
static_assert(sizeof(MetadataEntry) == 16);
static_assert(offsetof(MetadataEntry, next) == 0);
static_assert(offsetof(MetadataEntry, key_length) == 8);
static_assert(offsetof(MetadataEntry, value_length) == 12);

using StringPair = std::pair<std::string_view, std::string_view>;

// Makes value the current value of key on the node.
// Throws "Invalid node offset", std::length_error for a key or value that does
// not fit 32 bits, "Disk Full: Increase file size".
// REQUIRES: the exclusive engine lock.
void set_metadata(const Region& region, uint64_t offset, std::string_view key,
                  std::string_view value, BeforePublish before_publish = {});

// Calls visit(key, value) for each sound entry of the node's chain, newest
// first, until visit returns false.
template <class Visit>
void for_each_metadata(const Region& region, const Node& node, Visit&& visit);

// Current value of key, or nothing when the node has no entry with that key.
std::optional<std::string_view> find_metadata(const Region& region, const Node& node,
                                              std::string_view key);

// One (key, current value) pair per distinct key, newest first.
std::vector<StringPair> all_metadata(const Region& region, const Node& node);

// --- implementation ---------------------------------------------------------

// The entry at offset when it is a sound entry of the chain of the node whose
// record ends at floor; null otherwise.
const MetadataEntry* metadata_entry(const Region& region, uint64_t offset, uint64_t floor);

template <class Visit>
void for_each_metadata(const Region& region, const Node& node, Visit&& visit) {
  const uint64_t floor = node.offset + sizeof(NodeRecord);
  uint64_t at = atomic(node.record->metadata).load();
  while (at != 0) {
    const MetadataEntry* e = metadata_entry(region, at, floor);
    if (e == nullptr) return;
    const char* key = reinterpret_cast<const char*>(e + 1);
    if (!visit(std::string_view(key, e->key_length),
               std::string_view(key + e->key_length, e->value_length))) {
      return;
    }
    if (e->next >= at) return;  // a chain only leads to older entries
    at = e->next;
  }
}

}  // namespace quarnel
