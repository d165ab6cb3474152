// What an opening refuses, all checked before it writes anything: bytes that
// are not a database, a header that cannot be a database's, a size below
// what the database uses, and damage to the header fields and the node chain
// that the recovery, the index and the enumeration rely on.
//
// Owns: the refusal messages of an opening (beside the file's own, in
// file/mapped_file.h) and one function per check. The checks read only
// inside the bytes they are given (a Region over the file as it is, before
// it is resized), whatever those bytes hold, and cost O(nodes): one walk of
// the node chain, each link checked by find_node.
//
// A cleanly closed file (clean_shutdown set and a valid checksum) must agree
// with itself: every check below applies and any finding is refused. A file
// that needs the rollback is checked for what its repair cannot mend (the
// index options, the state bits); the repair rebuilds its chain and counters
// (db/repair.h).
//
// Thread safety: pure functions of their arguments; run by the opening
// before anything else can reach the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "file/region.h"

namespace quarnel {

// How an opening takes the bytes it found.
enum class Found { kNothing, kDatabase };

// The bytes of a whole file (path) or buffer (path empty). kDatabase when
// they start with the magic; kNothing when they are empty or zeros only.
// Throws std::runtime_error "Not a usable database: the file's first bytes
// are damaged ..." for a header that is a database's without the magic, and
// "Not a database: " + path + " is not empty and does not start with the
// database magic; the file was not changed" for anything else.
Found classify(std::span<const uint8_t> bytes, std::string_view path);

// The header of bytes that start with the magic can be a database's: the
// bytes hold the whole header, file_size lies in [4096, length] and the
// write_offset after recovery in [4096, file_size]. Throws
// std::runtime_error "Not a usable database: ..." otherwise.
void check_header_bounds(std::span<const uint8_t> bytes);

// Throws std::runtime_error unless size_bytes is 0 or holds every byte the
// database uses (its write_offset after recovery).
void check_size_covers_use(uint64_t size_bytes, const DatabaseHeader& h, std::string_view path);

// The checks, each returning what is wrong with its figures, or "" when
// nothing is.
std::string damage_in_index_options(const DatabaseHeader& h);  // max_links, ef_construction, metric
std::string damage_in_state_bits(const DatabaseHeader& h);
std::string damage_in_roots(const Region& region);       // entry_point and max_level
std::string damage_in_node_chain(const Region& region);  // links, node_count, deleted_count

// Runs the checks that apply to the file in region (see above) and throws
// std::runtime_error "Damaged database: " + the first finding + "; the file
// was not changed; quarnel-check --salvage " + path + " OUT copies what is
// readable" (for a buffer: "; the buffer was not changed").
// Precondition: check_header_bounds passed.
void refuse_damage(const Region& region, std::string_view path);

}  // namespace quarnel
