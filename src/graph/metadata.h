// String metadata of nodes: a chain of entries per node, newest first.
//
// Owns: set_metadata, the reading of chains (layout in file/layout.h), and
// the rule that the first entry of a key met from the head is its current
// value. This metadata is for the callers of the engine; the memory layer
// (python/quarnel/memory) keeps a memory's metadata in its node's text
// instead, so that one insertion keeps a memory whole across a crash
// (set_metadata would be a second write).
//
// Invariants: entries are never changed after they are linked; each entry's
// next is 0 or an older entry of the same node, at a smaller offset above the
// node's record (readers stop at a link that breaks this, so a damaged chain
// cannot loop). The repair at opening may move a node's head back to an
// older entry of its chain.
//
// Thread safety: set_metadata REQUIRES the exclusive engine lock; the readers
// REQUIRE it shared at least. The head field is stored atomically because
// lock-free offset checks read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/node.h"

namespace quarnel {

using StringPair = std::pair<std::string_view, std::string_view>;

// Makes value the current value of key on the node.
// Throws "Invalid node offset", std::length_error for a key or value that does
// not fit 32 bits, "Disk Full: Increase file size".
void set_metadata(const Region& region, uint64_t offset, std::string_view key,
                  std::string_view value, BeforePublish before_publish = {})
    REQUIRES(region.lock());

// Current value of key, or nothing when the node has no entry with that key.
std::optional<std::string_view> find_metadata(const Region& region, const Node& node,
                                              std::string_view key)
    REQUIRES_SHARED(region.lock());

// One (key, current value) pair per distinct key, newest first.
std::vector<StringPair> all_metadata(const Region& region, const Node& node)
    REQUIRES_SHARED(region.lock());

// The entry at offset when it is a sound entry of the chain of a node whose
// record ends at floor; null otherwise.
const MetadataEntry* metadata_entry(const Region& region, uint64_t offset, uint64_t floor);

// Calls visit(key, value) for each sound entry of the node's chain, newest
// first, until visit returns false.
template <class Visit>
void for_each_metadata(const Region& region, const Node& node, Visit&& visit) {
  uint64_t at = node.metadata();
  while (at != 0) {
    const MetadataEntry* e = metadata_entry(region, at, node.end());
    if (e == nullptr) return;
    // An entry of a write not yet committed is passed over.
    if (region.committed(at) && !visit(key(*e), value(*e))) return;
    const uint64_t next = atomic(const_cast<MetadataEntry*>(e)->next).load(std::memory_order_relaxed);
    if (next >= at) return;  // a chain only leads to older entries
    at = next;
  }
}

}  // namespace quarnel
