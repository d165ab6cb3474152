// Hostile database images: building valid databases of every record kind in
// heap buffers, locating their structures, and opening and exercising an
// image whatever it holds. Shared by the hostile-image test
// (tests/cpp/hostile_test.cpp) and the fuzz target (tests/fuzz/fuzz_open.cpp).
//
// The rule checked: whatever the bytes, the engine over a heap buffer of the
// image's exact size either refuses it with std::runtime_error or opens it,
// and then the readers answer without throwing (but vector_of, which refuses
// a non-node with std::runtime_error), the writers return or refuse with
// std::runtime_error ("Invalid node offset", "Disk Full: Increase file
// size"), and a search with a negative k may throw std::length_error. Any
// other exception is a violation; a read or write outside the buffer is
// caught by AddressSanitizer, a crash is a crash.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "context/context_manager.h"
#include "graph/edges.h"
#include "graph/metadata.h"
#include "graph/node.h"
#include "index/levels.h"
#include "db/engine.h"
#include "check.h"

namespace quarnel::hostile {

// --- building ---------------------------------------------------------------

// Three images of one database: closed by the engine; copied while open (the
// opening repairs it); and that copy with the header it had three quarters
// through, as a power loss can leave it (the header page written back last
// then, the record pages since): the opening rolls back to that moment and
// salvages the fields that lead beyond it.
struct Built {
  std::vector<uint8_t> closed, open_copy, rolled_back;
  uint32_t dimension = 0;
};

struct Recipe {
  DistanceMetric metric = DistanceMetric::L2;
  uint32_t dimension = 8;
  uint32_t inserted = 10;  // by insert, before and after the batch
  uint32_t batch = 8;      // by insert_batch
  uint32_t created = 4;    // by create_node, then given hand-made links
  uint32_t edges = 12;
  uint32_t metadata = 10;
  uint32_t seed = 1;
  uint64_t slack = 8192;  // free space left at the end of the file
};

namespace detail {

inline std::vector<float> values(std::mt19937& rng, uint32_t n) {
  std::vector<float> v(n);
  for (float& x : v) x = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
  return v;
}

// Runs the recipe over buffer; returns the header as it was three quarters
// through.
inline DatabaseHeader populate(Engine& e, const Recipe& r) {
  std::mt19937 rng(r.seed);
  std::vector<uint64_t> nodes;
  const uint32_t d = r.dimension;
  const char* texts[] = {"", "plain text", "", "caf\xc3\xa9 \xe2\x82\xac", "x"};
  for (uint32_t i = 0; i < r.inserted / 2; ++i) {
    nodes.push_back(e.insert(i, values(rng, d), texts[i % 5]));
  }
  if (r.batch > 0) {
    std::vector<float> rows = values(rng, r.batch * d);
    std::vector<uint64_t> ids(r.batch);
    for (uint32_t i = 0; i < r.batch; ++i) ids[i] = 100 + i;
    const auto got = e.insert_batch(ids.data(), r.batch, rows.data(), r.batch, d,
                                    {"batch row", "", std::string(100, 'L')});
    nodes.insert(nodes.end(), got.begin(), got.end());
  }
  std::vector<uint64_t> created;
  for (uint32_t i = 0; i < r.created; ++i) {
    created.push_back(e.create_node(200 + i, values(rng, d), i % 2 ? "" : "created"));
  }
  // Nodes of other lengths: three values, and none at all.
  created.push_back(e.create_node(300, values(rng, 3), "short"));
  created.push_back(e.create_node(301, {}, ""));
  for (size_t i = 0; i + 2 < created.size(); ++i) e.init_hnsw(created[i]);
  for (size_t i = 0; i + 2 < created.size(); ++i) {
    const uint64_t from = created[i];
    e.add_hnsw_link(from, 0, created[(i + 1) % (created.size() - 2)], 0.25f * i);
    if (!nodes.empty()) e.add_hnsw_link(from, 0, nodes[i % nodes.size()], 0.5f);
    e.add_hnsw_link(from, 1, created[0], 0.5f);  // beyond most tops: nothing
  }
  nodes.insert(nodes.end(), created.begin(), created.end());
  auto pick = [&] { return nodes[rng() % nodes.size()]; };
  for (uint32_t i = 0; i < r.edges; ++i) e.add_edge(pick(), pick(), 0.25f + (rng() % 8) / 4.0f);
  for (uint32_t i = 0; i < r.metadata; ++i) {
    e.set_metadata(pick(), "k" + std::to_string(i % 4), i % 3 ? "v" + std::to_string(i) : "");
  }
  e.delete_node(nodes[1 % nodes.size()]);
  const DatabaseHeader three_quarters = e.region().header();
  // After the point: more of everything, on old nodes and new ones.
  for (uint32_t i = r.inserted / 2; i < r.inserted; ++i) {
    nodes.push_back(e.insert(i, values(rng, d), texts[i % 5]));
  }
  for (uint32_t i = 0; i < 4; ++i) e.add_edge(pick(), pick(), 1.0f);
  for (uint32_t i = 0; i < 3; ++i) e.set_metadata(pick(), "k1", "late");
  e.init_hnsw(created.back());
  e.add_hnsw_link(created.back(), 0, nodes.front(), 0.75f);
  e.delete_node(nodes.back());
  e.delete_node(created.front());
  return three_quarters;
}

}  // namespace detail

inline Built build_database(const Recipe& r) {
  // Built twice: once to learn the size, then in a buffer of that size plus
  // the slack (the same seed lays out the same bytes).
  uint64_t size = 8 << 20;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint8_t> buffer(size);
    Built b;
    b.dimension = r.dimension;
    DatabaseHeader earlier;
    {
      Engine e(std::span<uint8_t>(buffer), r.metric, OpenOptions{.seed = r.seed});
      earlier = detail::populate(e, r);
      if (pass == 0) {
        size = e.region().write_offset() + r.slack;
        continue;
      }
      b.open_copy = buffer;
    }
    b.closed = buffer;
    b.rolled_back = b.open_copy;
    std::memcpy(b.rolled_back.data(), &earlier, sizeof(earlier));
    return b;
  }
  throw std::logic_error("unreachable");
}

// --- locating structures ----------------------------------------------------

// A field of the file: where it is, how wide, and what it holds.
// CountPair: a list's count and capacity together (one 8-byte word).
enum class Kind { Offset, Count, Level, Real, CountPair };

struct Field {
  std::string name;
  uint64_t at;
  int width;  // 4 or 8
  Kind kind;
};

// Offsets of the structures of an image, found by walking it as the engine
// does (node chain, then each node's blocks).
struct Layout {
  std::vector<uint64_t> nodes, vectors, texts, edge_lists, link_blocks, level_lists, metadata;
  std::vector<Field> fields;  // every field worth damaging, header first
  uint64_t write_offset = 0, file_size = 0;

  std::vector<uint64_t> all_offsets() const {
    std::vector<uint64_t> out;
    for (const auto* v : {&nodes, &vectors, &texts, &edge_lists, &link_blocks, &level_lists, &metadata}) {
      out.insert(out.end(), v->begin(), v->end());
    }
    return out;
  }
};

inline Layout scan(std::span<uint8_t> image) {
  Layout l;
  const Region region(image.data(), image.size());
  const DatabaseHeader& h = region.header();
  l.write_offset = h.write_offset;
  l.file_size = h.file_size;
  auto add = [&](std::string name, uint64_t at, int width, Kind kind) {
    l.fields.push_back({std::move(name), at, width, kind});
  };
#define QUARNEL_HEADER_FIELD(field, kind) \
  add("header." #field, offsetof(DatabaseHeader, field), sizeof(DatabaseHeader::field), Kind::kind)
  QUARNEL_HEADER_FIELD(magic, Count);
  QUARNEL_HEADER_FIELD(version, Count);
  QUARNEL_HEADER_FIELD(write_offset, Offset);
  QUARNEL_HEADER_FIELD(file_size, Offset);
  QUARNEL_HEADER_FIELD(entry_point, Offset);
  QUARNEL_HEADER_FIELD(max_level, Level);
  QUARNEL_HEADER_FIELD(max_links, Count);
  QUARNEL_HEADER_FIELD(ef_construction, Count);
  QUARNEL_HEADER_FIELD(state_bits, Count);
  QUARNEL_HEADER_FIELD(checksum, Count);
  QUARNEL_HEADER_FIELD(checkpoint_write_offset, Offset);
  QUARNEL_HEADER_FIELD(checkpoint_entry_point, Offset);
  QUARNEL_HEADER_FIELD(checkpoint_max_level, Level);
  QUARNEL_HEADER_FIELD(metric, Count);
  QUARNEL_HEADER_FIELD(node_count, Offset);
  QUARNEL_HEADER_FIELD(deleted_count, Offset);
  QUARNEL_HEADER_FIELD(last_node, Offset);
#undef QUARNEL_HEADER_FIELD

  for (uint64_t at = h.last_node; at != 0;) {
    const Node n = find_node(region, at);
    if (!n) break;
    const NodeRecord& rec = *n.record;
    l.nodes.push_back(at);
    l.vectors.push_back(rec.vector);
    if (rec.text) l.texts.push_back(rec.text);
    if (rec.edges) l.edge_lists.push_back(rec.edges);
    if (LinkBlock* block = rec.links ? region.link_block(rec.links) : nullptr) {
      l.link_blocks.push_back(rec.links);
      for (uint64_t list : slots(*block)) {
        if (list) l.level_lists.push_back(list);
      }
    }
    for (uint64_t m = rec.metadata; m != 0;) {
      const MetadataEntry* e = metadata_entry(region, m, n.end());
      if (e == nullptr) break;
      l.metadata.push_back(m);
      m = e->next < m ? e->next : 0;
    }
    at = rec.next;
  }

  // A few instances of each record kind: the newest, the oldest and one
  // between, so that fields near both ends of the file are damaged.
  auto some = [](const std::vector<uint64_t>& v) {
    std::vector<uint64_t> out;
    if (v.empty()) return out;
    for (size_t i : {size_t{0}, v.size() / 2, v.size() - 1}) {
      if (std::find(out.begin(), out.end(), v[i]) == out.end()) out.push_back(v[i]);
    }
    return out;
  };
  auto name = [](const char* kind, uint64_t at, const char* field) {
    return std::string(kind) + "@" + std::to_string(at) + "." + field;
  };
  // Every field of a record, named, at its offset, of its width.
#define QUARNEL_FIELD(kind_name, Record, at, field, kind)                                  \
  add(name(kind_name, at, #field), at + offsetof(Record, field), sizeof(Record::field), \
      Kind::kind)
  for (uint64_t n : some(l.nodes)) {
    QUARNEL_FIELD("node", NodeRecord, n, id, Offset);
    QUARNEL_FIELD("node", NodeRecord, n, next, Offset);
    QUARNEL_FIELD("node", NodeRecord, n, edges, Offset);
    QUARNEL_FIELD("node", NodeRecord, n, vector, Offset);
    QUARNEL_FIELD("node", NodeRecord, n, links, Offset);
    QUARNEL_FIELD("node", NodeRecord, n, text, Offset);
    QUARNEL_FIELD("node", NodeRecord, n, metadata, Offset);
    QUARNEL_FIELD("node", NodeRecord, n, flags, Count);
    QUARNEL_FIELD("node", NodeRecord, n, reserved, Count);
  }
  for (uint64_t v : some(l.vectors)) QUARNEL_FIELD("vector", VectorBlock, v, dimension, Count);
  for (uint64_t t : some(l.texts)) QUARNEL_FIELD("text", TextBlock, t, length, Count);
  // A list head's count and capacity together, as one 8-byte word.
  static_assert(offsetof(EdgeList, capacity) == offsetof(EdgeList, count) + 4);
  static_assert(offsetof(LevelList, capacity) == offsetof(LevelList, count) + 4);
  for (uint64_t e : some(l.edge_lists)) {
    QUARNEL_FIELD("edges", EdgeList, e, count, Count);
    QUARNEL_FIELD("edges", EdgeList, e, capacity, Count);
    add(name("edges", e, "count+capacity"), e + offsetof(EdgeList, count), 8, Kind::CountPair);
    const uint64_t first = edge_entry_offset(e, 0);
    QUARNEL_FIELD("edges.entry0", EdgeEntry, first, target, Offset);
    QUARNEL_FIELD("edges.entry0", EdgeEntry, first, weight, Real);
  }
  for (uint64_t b : some(l.link_blocks)) {
    QUARNEL_FIELD("links", LinkBlock, b, top_level, Level);
    add(name("links", b, "slot0"), level_slot_offset(b, 0), 8, Kind::Offset);
  }
  for (uint64_t s : some(l.level_lists)) {
    QUARNEL_FIELD("level_list", LevelList, s, count, Count);
    QUARNEL_FIELD("level_list", LevelList, s, capacity, Count);
    add(name("level_list", s, "count+capacity"), s + offsetof(LevelList, count), 8, Kind::CountPair);
    const uint64_t first = level_entry_offset(s, 0);
    QUARNEL_FIELD("level_list.entry0", LevelEntry, first, node, Offset);
    QUARNEL_FIELD("level_list.entry0", LevelEntry, first, distance, Real);
  }
  for (uint64_t m : some(l.metadata)) {
    QUARNEL_FIELD("metadata", MetadataEntry, m, next, Offset);
    QUARNEL_FIELD("metadata", MetadataEntry, m, key_length, Count);
    QUARNEL_FIELD("metadata", MetadataEntry, m, value_length, Count);
  }
#undef QUARNEL_FIELD
  return l;
}

// The boundary values a field of each kind is set to, for this layout.
inline std::vector<uint64_t> boundary_values(Kind kind, const Layout& l, uint64_t field_at,
                                             uint64_t image_size) {
  const uint64_t wo = l.write_offset, fs = l.file_size;
  switch (kind) {
    case Kind::Offset: {
      std::vector<uint64_t> v = {0, 1, 8, 64, 4096, 4096 + 64, wo - 64, wo - 8, wo - 1, wo, wo + 8,
                                 wo + 64, fs - 64, fs - 8, fs, fs + 64, image_size + 4096,
                                 (1ull << 31) - 1, (1ull << 32) - 1, 1ull << 32, 1ull << 63,
                                 ~0ull, ~0ull - 63, field_at & ~63ull, (field_at & ~63ull) + 64};
      // Offsets of other records.
      for (const auto* kinds : {&l.nodes, &l.vectors, &l.texts, &l.edge_lists, &l.link_blocks,
                                &l.level_lists, &l.metadata}) {
        if (!kinds->empty()) v.push_back(kinds->front());
        if (kinds->size() > 1) v.push_back(kinds->back());
      }
      return v;
    }
    case Kind::Count:
      return {0, 1, 2, 3, 4, 8, 16, 17, 64, 255, 4096, wo / 16, (1ull << 31) - 1, 1ull << 31,
              (1ull << 32) - 1};
    case Kind::Level:
      return {uint32_t(-2), uint32_t(-1), 0, 1, 2, 15, 16, 31, 32, 63, 64, 1000, wo / 8,
              (1ull << 31) - 1, 1ull << 31};
    case Kind::CountPair: {
      std::vector<uint64_t> v;
      const uint64_t counts[] = {0, 1, 16, 17, 255, 4096, wo / 16, 1ull << 31, (1ull << 32) - 1};
      for (uint64_t n : counts) {
        v.push_back(n | n << 32);
      }
      return v;
    }
    case Kind::Real: {
      auto bits = [](float f) { uint32_t b; std::memcpy(&b, &f, 4); return uint64_t{b}; };
      return {0x7FC00000u, 0xFFC00000u, 0x7F800000u, 0xFF800000u, 0x80000000u, 1,
              bits(3.4e38f), bits(-3.4e38f), bits(1e-30f)};
    }
  }
  return {};
}

inline void put(std::span<uint8_t> image, uint64_t at, int width, uint64_t value) {
  if (at + width > image.size()) return;
  if (width == 4) {
    const uint32_t v = static_cast<uint32_t>(value);
    std::memcpy(image.data() + at, &v, 4);
  } else {
    std::memcpy(image.data() + at, &value, 8);
  }
}

// Stores the header checksum of the image as it is now, so the header looks
// intact and the opening trusts it (no repair when clean_shutdown is set).
inline void reseal(std::span<uint8_t> image) {
  if (image.size() >= kHeaderSize) store_checksum(*reinterpret_cast<DatabaseHeader*>(image.data()));
}

// Random damage with a fixed seed: bit flips, random bytes, interesting
// words and words copied from elsewhere, mostly inside the allocated space.
inline void scramble(std::span<uint8_t> image, uint64_t limit, uint32_t seed) {
  std::mt19937_64 rng(seed);
  if (limit > image.size()) limit = image.size();
  if (limit < 128) return;
  const int edits = 1 + static_cast<int>(rng() % 8);
  const uint64_t interesting[] = {0, 1, 4096, limit, limit - 64, ~0ull, 1ull << 63, 0xFFFFFFFF,
                                  0x7FFFFFFF, 64, 16};
  for (int i = 0; i < edits; ++i) {
    const bool header = rng() % 8 == 0;
    const uint64_t at = header ? rng() % 120 : kHeaderSize + rng() % (limit - kHeaderSize);
    switch (rng() % 4) {
      case 0: image[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      case 1: image[at] = static_cast<uint8_t>(rng()); break;
      case 2: put(image, at & ~7ull, rng() % 2 ? 8 : 4, interesting[rng() % std::size(interesting)]); break;
      default: {
        const uint64_t from = (kHeaderSize + rng() % (limit - kHeaderSize)) & ~7ull;
        if (from + 8 <= image.size()) put(image, at & ~7ull, 8, *reinterpret_cast<uint64_t*>(image.data() + from));
      }
    }
  }
  if (rng() % 2) reseal(image);
}

// --- exercising -------------------------------------------------------------

struct Outcome {
  bool opened = false;
  size_t nodes = 0;  // live nodes enumerated at opening
  std::vector<std::string> violations;
};

namespace detail {

inline volatile uint64_t sink;

// Reads every byte, so an overrun is an access the sanitizer sees.
inline void touch(std::string_view s) {
  uint64_t x = 0;
  for (unsigned char c : s) x = x * 131 + c;
  sink = sink + x;
}
inline void touch(std::span<const float> v) {
  uint64_t x = 0;
  for (float f : v) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    x = x * 131 + b;
  }
  sink = sink + x;
}

class Exerciser {
 public:
  explicit Exerciser(Outcome& out) : out_(out) {}

  // Runs f. Readers answer any offset on any file without throwing
  // (vector_of, get_id and get_edges refuse a non-node with
  // std::runtime_error); writers may refuse with std::runtime_error; a
  // search may throw std::length_error or std::invalid_argument where bad
  // arguments (a negative k) were passed. Anything else is a violation.
  template <class F>
  void call(const char* what, F&& f, bool bad_arguments = false) {
    try {
      f();
    } catch (const std::runtime_error& e) {
      if (is_reader(what)) violation(what, "std::runtime_error", e.what());
    } catch (const std::length_error& e) {
      if (!bad_arguments) violation(what, "std::length_error", e.what());
    } catch (const std::invalid_argument& e) {
      if (!bad_arguments) violation(what, "std::invalid_argument", e.what());
    } catch (const std::exception& e) {
      violation(what, typeid(e).name(), e.what());
    } catch (...) {
      violation(what, "a non-standard exception", "");
    }
  }

  static bool is_reader(std::string_view what) {
    for (std::string_view reader :
         {"get_text", "get_metadata", "get_all_metadata", "is_deleted", "get_all_node_offsets",
          "count", "search_knn", "search_knn_filtered", "search_batch", "search_exact",
          "search_knn_allowed", "stats", "ContextManager::observe", "check_database",
          "check_database (unopened)"}) {
      if (what == reader) return true;
    }
    return false;
  }

  void violation(const char* what, const char* type, const char* message) {
    out_.violations.push_back(std::string(what) + " threw " + type + ": " + message);
  }

 private:
  Outcome& out_;
};

inline void read_node(Engine& e, Exerciser& x, uint64_t o) {
  x.call("get_text", [&] { touch(e.get_text(o)); });
  x.call("vector_of", [&] { touch(e.vector_of(o)); });
  x.call("get_metadata", [&] {
    touch(e.get_metadata(o, "k0"));
    touch(e.get_metadata(o, "k1"));
    touch(e.get_metadata(o, ""));
  });
  x.call("get_all_metadata", [&] {
    for (const auto& [k, v] : e.get_all_metadata(o)) touch(k), touch(v);
  });
  x.call("is_deleted", [&] { sink = sink + e.is_deleted(o); });
  x.call("get_id", [&] { sink = sink + e.get_id(o); });
  x.call("get_edges", [&] {
    for (const auto& [t, w] : e.get_edges(o)) sink = sink + t + (w > 0);
  });
}

inline void check(Engine& e, Exerciser& x) {
  x.call("check_database", [&] {
    const CheckReport r = check_database(e.region());
    for (const std::string& v : r.violations) touch(v);
    touch(r.summary());
  });
}

inline void query(Engine& e, Exerciser& x, uint32_t dimension) {
  struct Q {
    uint32_t dim;
    int32_t k, ef;
  };
  const Q table[] = {{dimension, 1, 1},   {dimension, 5, 50},  {dimension, 10, 0},
                     {dimension, 0, 10},  {dimension, -1, 10}, {dimension, 3, -5},
                     {dimension, 100, 400}, {dimension, INT32_MAX, 16}, {0, 5, 10},
                     {1, 5, 10},          {3, 2, 20},          {dimension + 1, 5, 10},
                     {64, 4, 8}};
  const std::vector<Filter> filters[] = {{}, {{"k0", "v3"}}, {{"k1", ""}, {"k2", "x"}}};
  std::vector<float> q(2 * (64 + dimension + 1));  // two rows of a batch
  for (size_t i = 0; i < q.size(); ++i) q[i] = 0.125f * static_cast<float>(i % 7) - 0.3f;
  int n = 0;
  std::vector<uint64_t> candidates = e.get_all_node_offsets();
  candidates.insert(candidates.end(), {0, 1, 64, kHeaderSize, kHeaderSize + 64, ~0ull, 1ull << 40});
  for (const Q& t : table) {
    x.call("search_knn", [&] {
      for (const auto& [o, d] : e.search_knn(q.data(), t.dim, t.k, t.ef)) sink = sink + o + (d > 0);
    }, t.k < 0);
    // A batch of two rows on two threads; rows of another length than the
    // index's, k < 1 and ef < 1 are refused as bad arguments.
    x.call("search_batch", [&] {
      const BatchResult r = e.search_batch(q.data(), 2, t.dim, std::min(t.k, 64), t.ef, 2);
      for (uint64_t o : r.offsets) sink = sink + o;
    }, true);
    x.call("search_exact", [&] {
      for (const auto& [o, d] : e.search_exact(q.data(), t.dim, candidates, t.k)) sink = sink + o + (d > 0);
    }, t.k < 1);
    x.call("search_knn_allowed", [&] {
      const auto r = e.search_knn_allowed(q.data(), t.dim, t.k, t.ef, candidates);
      for (const auto& [o, d] : r) sink = sink + o + (d > 0);
    }, t.k < 1 || t.ef < 1);
    x.call("search_knn_filtered", [&] {
      const auto r = e.search_knn_filtered(q.data(), t.dim, t.k, t.ef, filters[n++ % 3]);
      for (const auto& [o, d] : r) sink = sink + o + (d > 0);
    }, t.k < 0);
  }
}

inline void observe(Engine& e, Exerciser& x, const std::vector<uint64_t>& from) {
  ContextManager m(e);
  for (uint64_t o : from) {
    x.call("ContextManager::observe", [&] {
      m.observe(o);
      for (uint64_t c : m.get_context()) sink = sink + c;
    });
  }
}

inline void write(Engine& e, Exerciser& x, const std::vector<uint64_t>& live,
                  const std::vector<uint64_t>& wild, uint32_t dimension) {
  const uint64_t a = live.empty() ? kHeaderSize + 64 : live.front();
  const uint64_t b = live.size() > 1 ? live[1] : a;
  const uint64_t z = live.empty() ? a : live.back();
  std::vector<float> vd(dimension, 0.5f), v3 = {0.1f, -0.2f, 0.3f};
  // An insertion first, as on a file just opened; more of them at the end.
  x.call("insert", [&] { e.insert(9000, vd, "first"); });
  uint64_t created = a;
  x.call("create_node", [&] { created = e.create_node(9006, vd, "created"); });
  x.call("create_node", [&] { e.create_node(9007, {}, ""); });

  std::vector<std::pair<uint64_t, uint64_t>> pairs = {{a, b}, {b, a}, {a, a}, {created, b}};
  for (size_t i = 0; i < wild.size(); i += 3) {
    pairs.push_back({a, wild[i]});
    pairs.push_back({wild[i], a});
  }
  const float weights[] = {0.5f, 1.0f, 2.5f, -1.0f, __builtin_nanf("")};
  int w = 0;
  for (auto [s, t] : pairs) {
    x.call("add_edge", [&, s = s, t = t] { e.add_edge(s, t, weights[w++ % 5]); });
    x.call("set_metadata", [&, s = s] { e.set_metadata(s, "k0", "v" + std::to_string(w)); });
  }
  for (uint64_t n : {a, created, wild.empty() ? a : wild.front()}) {
    x.call("init_hnsw", [&] { e.init_hnsw(n); });
  }
  for (int32_t level : {0, 1, 2, -1, 64, INT32_MAX, INT32_MIN}) {
    for (auto [s, t] : pairs) {
      x.call("add_hnsw_link", [&, s = s, t = t] { e.add_hnsw_link(s, level, t, 0.01f * level); });
    }
  }
  x.call("delete_node", [&] { e.delete_node(b); });
  for (uint64_t n : wild) x.call("delete_node", [&] { e.delete_node(n); });

  // Insertions last: they walk everything the writers above have left.
  uint64_t made = a;
  x.call("insert", [&] { made = e.insert(9001, vd, "hostile"); });
  x.call("insert", [&] { e.insert(9002, v3, ""); });
  x.call("insert", [&] { e.insert(9003, {}, "no vector"); });
  x.call("insert_batch", [&] {
    std::vector<float> rows(2 * size_t{dimension}, -0.25f);
    const uint64_t ids[] = {9004, 9005};
    for (uint64_t o : e.insert_batch(ids, 2, rows.data(), 2, dimension, {"row"})) sink = sink + o;
  });
  x.call("update_node", [&] { e.update_node(z, 9008, vd, "updated"); });
  x.call("add_edge", [&] { e.add_edge(made, a, 0.5f); });
  x.call("add_hnsw_link", [&] { e.add_hnsw_link(made, 0, a, 0.5f); });
}

}  // namespace detail

// Opens image (a heap buffer of exactly the file's size, changed in place),
// runs every operation, closes, and reopens what the engine left.
inline Outcome exercise(std::span<uint8_t> image, std::span<const uint64_t> known = {},
                        uint32_t seed = 1) {
  using namespace detail;
  Outcome out;
  Exerciser x(out);
  // The checker reads any image whose header it can read.
  if (image.size() >= kHeaderSize) {
    x.call("check_database (unopened)", [&] {
      const CheckReport r = check_database(Region(image.data(), image.size()));
      touch(r.summary());
    });
  }
  {
    std::unique_ptr<Engine> opened;
    try {
      opened = std::make_unique<Engine>(image, DistanceMetric::COSINE, OpenOptions{.seed = seed});
    } catch (const std::runtime_error&) {
      return out;
    } catch (const std::exception& e) {
      x.violation("opening", typeid(e).name(), e.what());
      return out;
    }
    out.opened = true;
    Engine& e = *opened;
    check(e, x);
    std::vector<uint64_t> live;
    x.call("get_all_node_offsets", [&] { live = e.get_all_node_offsets(); });
    out.nodes = live.size();
    uint32_t dimension = 8;
    if (!live.empty()) x.call("vector_of", [&] { dimension = e.vector_of(live.front()).size(); });
    if (dimension > 4096) dimension = 4096;

    // Offsets to try: enumerated nodes (spread out), the structures of the
    // image as built, and wild ones.
    std::vector<uint64_t> offsets;
    const size_t step = live.size() / 24 + 1;
    for (size_t i = 0; i < live.size(); i += step) offsets.push_back(live[i]);
    const size_t known_step = known.size() / 32 + 1;
    for (size_t i = 0; i < known.size(); i += known_step) offsets.push_back(known[i]);
    const DatabaseHeader& h = e.region().header();
    const uint64_t wo = e.region().write_offset(), size = image.size();
    std::vector<uint64_t> wild = {0,        1,         8,         63,         64,
                                  4096,     4096 + 64, wo - 64,   wo,         size - 64,
                                  size,     size + 64, 1ull << 31, 1ull << 32, 1ull << 63,
                                  ~0ull,    ~0ull - 63, h.entry_point, h.last_node};
    if (!live.empty()) {
      wild.push_back(live.front() + 8);
      wild.push_back(live.front() + 64);
      wild.push_back(live.front() - 64);
    }
    offsets.insert(offsets.end(), wild.begin(), wild.end());

    for (uint64_t o : offsets) read_node(e, x, o);
    observe(e, x, std::vector<uint64_t>(offsets.begin(), offsets.begin() + std::min<size_t>(offsets.size(), 16)));
    query(e, x, dimension);
    write(e, x, live, wild, dimension);

    // What the writers left, read again.
    x.call("get_all_node_offsets", [&] { live = e.get_all_node_offsets(); });
    for (size_t i = 0; i < live.size(); i += step) read_node(e, x, live[i]);
    observe(e, x, {live.empty() ? 0 : live.front(), live.empty() ? 0 : live.back()});
    x.call("search_knn", [&] {
      std::vector<float> q(dimension, 0.25f);
      for (const auto& [o, d] : e.search_knn(q.data(), dimension, 8, 64)) sink = sink + o + (d > 0);
    });
    x.call("count", [&] { sink = sink + e.count() + e.total_count() + e.is_valid(); });
    x.call("stats", [&] { sink = sink + e.stats().used_bytes; });
    check(e, x);
    // Closed: everything is refused, nothing is read.
    e.close();
    try {
      e.count();
      x.violation("count after close", "nothing", "");
    } catch (const std::runtime_error&) {
    }
  }
  // A file the engine has closed opens again, unless the damage that the
  // first opening could not see (in a file it repaired, a block overlapping
  // another) was spread by the writers: then the reopening refuses it as
  // damaged, and the whole-file check must agree that it is.
  try {
    Engine again(image, DistanceMetric::COSINE, OpenOptions{.seed = seed + 1});
    check(again, x);
    std::vector<uint64_t> live;
    x.call("get_all_node_offsets", [&] { live = again.get_all_node_offsets(); });
    for (uint64_t o : live) read_node(again, x, o);
    query(again, x, 8);
  } catch (const std::runtime_error& err) {
    const bool damaged = std::string_view(err.what()).starts_with("Damaged database: ");
    if (!damaged || check_database(Region(image.data(), image.size())).ok()) {
      x.violation("reopening after a close", "std::runtime_error", err.what());
    }
  } catch (const std::exception& err) {
    x.violation("reopening after a close", typeid(err).name(), err.what());
  }
  return out;
}

}  // namespace quarnel::hostile
