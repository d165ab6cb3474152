// Writes python/quarnel/_layout.py, the file layout for Python readers
// (quarnel.check, the tests, the benchmarks), from src/file/layout.h: every
// size, offset and struct format comes from the compiled structs, so the
// Python side is never a hand copy. The field lists below name each struct's
// fields in order; the program refuses to write anything unless they tile
// the struct exactly (no gap, no overlap, the struct's whole size).
//
// Usage: quarnel_layout_py > python/quarnel/_layout.py (the test command
// regenerates it and fails when the committed file differs).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "file/layout.h"

namespace quarnel {
namespace {

struct Field {
  const char* name;
  size_t offset;
  size_t size;
  char code;  // struct module format character
};

template <class T>
constexpr char code_of() {
  if constexpr (std::is_same_v<T, uint64_t>) return 'Q';
  if constexpr (std::is_same_v<T, uint32_t>) return 'I';
  if constexpr (std::is_same_v<T, int32_t>) return 'i';
  if constexpr (std::is_same_v<T, float>) return 'f';
  return '?';
}

#define FIELD(S, f) \
  Field { #f, offsetof(S, f), sizeof(S::f), code_of<std::remove_cvref_t<decltype(S::f)>>() }

struct Record {
  const char* python_name;  // the struct.Struct's name in Python
  const char* comment;
  size_t size;  // bytes the fields must tile
  std::vector<Field> fields;
};

bool tiles(const Record& r) {
  size_t at = 0;
  for (const Field& f : r.fields) {
    if (f.offset != at || f.code == '?') return false;
    at += f.size;
  }
  return at == r.size;
}

void emit_record(const Record& r) {
  std::string format = "<";
  for (const Field& f : r.fields) format += f.code;
  std::printf("# %s\n", r.comment);
  std::printf("%s = struct.Struct(\"%s\")\n", r.python_name, format.c_str());
  std::printf("%s_OFFSETS = {\n", r.python_name);
  for (const Field& f : r.fields) std::printf("    \"%s\": %zu,\n", f.name, f.offset);
  std::printf("}\n%s_FIELDS = tuple(%s_OFFSETS)\n\n", r.python_name, r.python_name);
}

int run() {
  const std::vector<Record> records = {
      {"HEADER", "Database header, bytes 0..151 (the rest of the 4096 bytes is reserved).",
       offsetof(DatabaseHeader, reserved_tail),
       {FIELD(DatabaseHeader, magic), FIELD(DatabaseHeader, version),
        FIELD(DatabaseHeader, write_offset), FIELD(DatabaseHeader, file_size),
        FIELD(DatabaseHeader, reserved0), FIELD(DatabaseHeader, entry_point),
        FIELD(DatabaseHeader, max_level), FIELD(DatabaseHeader, max_links),
        FIELD(DatabaseHeader, ef_construction), FIELD(DatabaseHeader, state_bits),
        FIELD(DatabaseHeader, checksum), FIELD(DatabaseHeader, reserved1),
        FIELD(DatabaseHeader, checkpoint_write_offset),
        FIELD(DatabaseHeader, checkpoint_entry_point),
        FIELD(DatabaseHeader, checkpoint_max_level), FIELD(DatabaseHeader, reserved2),
        FIELD(DatabaseHeader, metric), FIELD(DatabaseHeader, reserved3),
        FIELD(DatabaseHeader, node_count), FIELD(DatabaseHeader, deleted_count),
        FIELD(DatabaseHeader, last_node), FIELD(DatabaseHeader, commit_seq),
        FIELD(DatabaseHeader, repair_gen), FIELD(DatabaseHeader, last_deletion),
        FIELD(DatabaseHeader, lock_seq), FIELD(DatabaseHeader, share_bits)}},
      {"NODE_RECORD", "Node record, 64-aligned.", sizeof(NodeRecord),
       {FIELD(NodeRecord, id), FIELD(NodeRecord, next), FIELD(NodeRecord, edges),
        FIELD(NodeRecord, vector), FIELD(NodeRecord, links), FIELD(NodeRecord, flags),
        FIELD(NodeRecord, reserved), FIELD(NodeRecord, text), FIELD(NodeRecord, metadata)}},
      {"VECTOR_HEAD", "Vector block head, 64-aligned; dimension float32 values follow.",
       sizeof(VectorBlock), {FIELD(VectorBlock, dimension), FIELD(VectorBlock, reserved)}},
      {"TEXT_HEAD", "Text block head, 8-aligned; length bytes and one 0 byte follow.",
       sizeof(TextBlock), {FIELD(TextBlock, length), FIELD(TextBlock, reserved)}},
      {"EDGE_LIST_HEAD", "Edge list head, 8-aligned; capacity edge entries follow.",
       sizeof(EdgeList), {FIELD(EdgeList, count), FIELD(EdgeList, capacity)}},
      {"EDGE_ENTRY", "Edge entry.", sizeof(EdgeEntry),
       {FIELD(EdgeEntry, target), FIELD(EdgeEntry, weight), FIELD(EdgeEntry, flag)}},
      {"METADATA_HEAD", "Metadata entry head, 8-aligned; the key and value bytes follow.",
       sizeof(MetadataEntry),
       {FIELD(MetadataEntry, next), FIELD(MetadataEntry, key_length),
        FIELD(MetadataEntry, value_length)}},
      {"LINK_HEAD", "Link block head, 8-aligned; top_level + 1 u64 level-list offsets follow.",
       sizeof(LinkBlock), {FIELD(LinkBlock, top_level), FIELD(LinkBlock, reserved)}},
      {"LEVEL_LIST_HEAD", "Level list head, 8-aligned; capacity level entries follow.",
       sizeof(LevelList), {FIELD(LevelList, count), FIELD(LevelList, capacity)}},
      {"LEVEL_ENTRY", "Level entry.", sizeof(LevelEntry),
       {FIELD(LevelEntry, node), FIELD(LevelEntry, distance), FIELD(LevelEntry, reserved)}},
      {"DELETION_ENTRY", "Deletion log entry, 8-aligned, chained from the header's last_deletion.",
       sizeof(DeletionEntry), {FIELD(DeletionEntry, node), FIELD(DeletionEntry, next)}},
  };
  for (const Record& r : records) {
    if (!tiles(r)) {
      std::fprintf(stderr, "layout_py: the fields listed for %s do not tile the struct\n",
                   r.python_name);
      return 1;
    }
  }

  std::printf(
      "\"\"\"The database file layout, generated from src/file/layout.h by tools/layout_py.cpp.\n"
      "\n"
      "Do not edit: the test command regenerates this file and fails when it differs.\n"
      "Little-endian; offsets in bytes from the start of the file, 0 meaning none.\n"
      "\"\"\"\n\n"
      "import struct\n\n");
  std::printf("HEADER_SIZE = %llu\n", static_cast<unsigned long long>(kHeaderSize));
  std::printf("MAGIC = 0x%08X\n", kMagic);
  std::printf("VERSION = %u\n", kVersion);
  std::printf("OLDEST_VERSION = %u\n", kOldestVersion);
  std::printf("RETIRED = 0x%X\n", kRetired);
  std::printf("SCOPE_WRITES = 0x%X\n", kScopeWrites);
  std::printf("DEFAULT_MAX_LINKS = %u\n", kDefaultMaxLinks);
  std::printf("DEFAULT_EF_CONSTRUCTION = %u\n", kDefaultEfConstruction);
  std::printf("CLEAN_SHUTDOWN = %u\n", kCleanShutdown);
  std::printf("WRITE_IN_PROGRESS = %u\n", kWriteInProgress);
  std::printf("CHECKSUMMED_BYTES = %zu\n", kChecksummedBytes);
  std::printf("TOMBSTONE = %u\n", kTombstone);
  std::printf("ROLLED_BACK = 0x%08X\n", kRolledBack);
  std::printf("MAX_LEVEL = %d\n", kMaxLevel);
  std::printf("NODE_ALIGNMENT = %llu\n", static_cast<unsigned long long>(kNodeAlignment));
  std::printf("VECTOR_ALIGNMENT = %llu\n", static_cast<unsigned long long>(kVectorAlignment));
  std::printf("BLOCK_ALIGNMENT = %llu\n\n", static_cast<unsigned long long>(kBlockAlignment));
  for (const Record& r : records) emit_record(r);

  // The size formulas, as their constant parts.
  const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf(
      "\ndef align_up(value: int, alignment: int) -> int:\n"
      "    return (value + alignment - 1) & ~(alignment - 1)\n\n\n"
      "def vector_block_size(dimension: int) -> int:\n"
      "    return %llu + %llu * dimension\n\n\n"
      "def text_block_size(length: int) -> int:\n"
      "    return %llu + length\n\n\n"
      "def edge_list_size(capacity: int) -> int:\n"
      "    return %llu + %llu * capacity\n\n\n"
      "def level_list_size(capacity: int) -> int:\n"
      "    return %llu + %llu * capacity\n\n\n"
      "def link_block_size(top_level: int) -> int:\n"
      "    return %llu + %llu * (top_level + 1)\n\n\n"
      "def metadata_entry_size(key_length: int, value_length: int) -> int:\n"
      "    return %llu + key_length + value_length\n\n\n",
      u(vector_block_size(0)), u(vector_block_size(1) - vector_block_size(0)),
      u(text_block_size(0)), u(edge_list_size(0)), u(edge_list_size(1) - edge_list_size(0)),
      u(level_list_size(0)), u(level_list_size(1) - level_list_size(0)), u(link_block_size(-1)),
      u(link_block_size(0) - link_block_size(-1)), u(metadata_entry_size(0, 0)));
  std::printf(
      "def values_offset(vector: int) -> int:\n"
      "    \"\"\"File offset of the values of the vector block at ``vector``.\"\"\"\n"
      "    return vector + %llu\n\n\n"
      "def text_bytes_offset(text: int) -> int:\n"
      "    return text + %llu\n\n\n"
      "def edge_entry_offset(list_at: int, i: int) -> int:\n"
      "    return list_at + %llu + %llu * i\n\n\n"
      "def level_entry_offset(list_at: int, i: int) -> int:\n"
      "    return list_at + %llu + %llu * i\n\n\n"
      "def level_slot_offset(block: int, level: int) -> int:\n"
      "    return block + %llu + %llu * level\n\n\n"
      "def metadata_bytes_offset(entry: int) -> int:\n"
      "    return entry + %llu\n\n\n",
      u(values_offset(0)), u(sizeof(TextBlock)), u(edge_entry_offset(0, 0)),
      u(edge_entry_offset(0, 1) - edge_entry_offset(0, 0)), u(level_entry_offset(0, 0)),
      u(level_entry_offset(0, 1) - level_entry_offset(0, 0)), u(level_slot_offset(0, 0)),
      u(level_slot_offset(0, 1) - level_slot_offset(0, 0)), u(sizeof(MetadataEntry)));
  // Where node creation places a node's blocks (see layout.h).
  std::printf(
      "def text_after_vector(vector: int, dimension: int) -> int:\n"
      "    return align_up(vector + vector_block_size(dimension), BLOCK_ALIGNMENT)\n\n\n"
      "def record_after_vector(vector: int, dimension: int) -> int:\n"
      "    return align_up(vector + vector_block_size(dimension), NODE_ALIGNMENT)\n\n\n"
      "def record_after_text(text: int, length: int) -> int:\n"
      "    return align_up(text + text_block_size(length), NODE_ALIGNMENT)\n");
  return 0;
}

}  // namespace
}  // namespace quarnel

int main() { return quarnel::run(); }
