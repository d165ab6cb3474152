// The value types of k-NN queries, as the engine hands them to its callers.
//
// Owns: Filter (a metadata key and the value it must have) and SearchResult
// ((node offset, distance) pairs, ascending). Small on purpose: the engine's
// public header includes it without the index's working parts.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quarnel {

using Filter = std::pair<std::string, std::string>;
using SearchResult = std::vector<std::pair<uint64_t, float>>;

}  // namespace quarnel
