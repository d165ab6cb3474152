// What an opening refuses, all checked before it writes anything: bytes that
// are not a database, a header that cannot be a database's, a size below
// what the database uses, and damage to the header, the node chain and each
// node's records (edge list, metadata, index links).
//
// Owns: the refusal messages of an opening (beside the file's own, in
// file/mapped_file.h) and one function per check. The checks read only
// inside the bytes they are given, whatever those hold, in O(nodes +
// entries) (bench/open_check.py).
//
// A cleanly closed file must agree with itself: any finding is refused. A
// file that needs the rollback is checked only for what its repair cannot
// mend (db/repair.h): the index options, the state bits and the recovery
// point.
//
// Thread safety: pure functions of their arguments; run by the opening
// before anything else can reach the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file/region.h"
#include "graph/node.h"

namespace quarnel {

// How an opening takes the bytes it found.
enum class Found { kNothing, kDatabase };

// The bytes of a whole file (path) or buffer (path empty). kDatabase when
// they start with the magic; kNothing when they are empty or zeros only.
// Throws std::runtime_error "Not a usable database: the file's first bytes
// are damaged ...; quarnel-check --salvage " + path + " OUT copies what is
// readable" for a header that is a database's without the magic, and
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
// The chain's links, node_count and deleted_count; the nodes walked go to
// *walked when it is given.
std::string damage_in_node_chain(const Region& region, std::vector<Node>* walked = nullptr);
// Each node's edge list, metadata chain, link block and level lists, as a
// cleanly closed file holds them (see open_checks.cpp for the rules), for
// the nodes of the chain (as damage_in_node_chain walked them).
std::string damage_in_node_records(const Region& region, std::span<const Node> chain);
// The recovery point of a file that needs the rollback, against the rules
// its taking keeps (file/header.h) and the node chain (open_checks.cpp).
std::string damage_in_recovery_point(const Region& region);

// Runs the checks that apply to the file in region (see above) and throws
// std::runtime_error "Damaged database: " + the first finding + "; the file
// was not changed; quarnel-check --salvage " + path + " OUT copies what is
// readable" (for a buffer: "; the buffer was not changed").
// Precondition: check_header_bounds passed.
void refuse_damage(const Region& region, std::string_view path);

}  // namespace quarnel
