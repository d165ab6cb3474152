// The graph store: node records and the node check, texts and vectors,
// tombstones and enumeration, metadata, edges.
#include <set>

#include "graph/edges.h"
#include "graph/metadata.h"
#include "graph/node.h"
#include "index/levels.h"
#include "test_support.h"

namespace quarnel::testing {
namespace {

constexpr uint64_t kSize = 4 << 20;

// A database holding every kind of block: nodes with and without text,
// metadata, edges, link blocks and level lists.
struct Populated {
  TempDir dir;
  Engine engine{dir.file("db"), kSize, DistanceMetric::L2, OpenOptions{.seed = 7}};
  // Every offset the engine returned for a node; the tests take this set as the truth.
  std::set<uint64_t> nodes;

  // Fixed seeds for both the generator and the engine keep the layout the same from run to run.
  Populated() {
    std::mt19937 rng(3);
    for (int i = 0; i < 60; ++i) {
      std::vector<float> v(1 + rng() % 40);
      for (float& x : v) x = static_cast<float>(rng() % 1000) / 7.0f;
      // About a third of the texts are empty by the first draw, and the second can also give
      // length 0.
      std::string text(rng() % 3 == 0 ? 0 : rng() % 90, 'a' + i % 26);
      // Odd rows go through insert and so get links; even rows are only stored as records.
      nodes.insert(i % 2 ? engine.insert(i, v, text) : engine.create_node(i, v, text));
    }
    std::vector<uint64_t> all(nodes.begin(), nodes.end());
    for (int i = 0; i < 100; ++i) {
      engine.add_edge(all[rng() % all.size()], all[rng() % all.size()], 0.5f);
      // Five keys over random nodes make repeated keys likely, and value lengths run from 0 to 12.
      engine.set_metadata(all[rng() % all.size()], "k" + std::to_string(i % 5), std::string(i % 13, 'v'));
    }
  }
};

TEST(Nodes, OnlyNodeOffsetsAreNodes) {
  Populated db;
  const Region& region = db.engine.region();
  const uint64_t end = region.write_offset();
  size_t accepted = 0;
  // Steps by 8, finer than the 64-byte slots used elsewhere in these tests, so offsets inside
  // records are tried too. The range starts in the header and runs 256 bytes past the last write.
  for (uint64_t offset = 0; offset < end + 256; offset += 8) {
    const bool is_node = db.nodes.count(offset) != 0;
    ASSERT_EQ(static_cast<bool>(find_node(region, offset)), is_node) << "offset " << offset;
    accepted += is_node;
  }
  // Catches a node at an offset the sweep did not visit, which the check inside the loop cannot.
  EXPECT_EQ(accepted, db.nodes.size());
  // 1 and 63 are misaligned. ~0 - 63 is a multiple of 64, but adding 64 to it wraps to 0, so a
  // bounds check that adds first would accept it. kSize - 64 is the last slot of the file, never
  // written, and kSize lies just past the end.
  for (uint64_t wild : {uint64_t{1}, uint64_t{63}, ~uint64_t{0}, ~uint64_t{0} - 63, kSize - 64, kSize}) {
    EXPECT_FALSE(find_node(region, wild)) << wild;
  }
  expect_sound(db.engine);
}

TEST(Nodes, NonNodeOffsetsAreRefusedByWritersAndAnsweredByReaders) {
  Populated db;
  Engine& e = db.engine;
  const uint64_t node = *db.nodes.begin();
  // node + 8 points inside a real record, and node + 64 is aligned like a node but starts none.
  const std::vector<uint64_t> bad = {0, 8, 4096, node + 8, node + 64, ~uint64_t{0}};
  for (uint64_t off : bad) {
    SCOPED_TRACE(off);
    const uint64_t before = e.region().write_offset();
    // Passes only when the call throws a runtime_error with exactly this message; an exception of
    // another kind escapes and fails the test.
    auto refused = [&](auto&& call) {
      try {
        call();
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "Invalid node offset");
      }
    };
    refused([&] { e.delete_node(off); });
    refused([&] { e.set_metadata(off, "k", "v"); });
    refused([&] { e.add_edge(off, node, 1.0f); });
    // Each end of an edge is tried separately, since a check of the source alone would let a bad
    // target into the file.
    refused([&] { e.add_edge(node, off, 1.0f); });
    refused([&] { e.init_hnsw(off); });
    refused([&] { e.add_hnsw_link(off, 0, node, 1.0f); });
    refused([&] { e.add_hnsw_link(node, 0, off, 1.0f); });
    // An unmoved write offset shows that the refusal came before any allocation.
    EXPECT_EQ(e.region().write_offset(), before);
    // vector_of is the one reader here that throws. The others answer as for an empty, deleted
    // node.
    EXPECT_THROW(e.vector_of(off), std::runtime_error);
    EXPECT_EQ(e.get_text(off), "");
    EXPECT_TRUE(e.is_deleted(off));
    EXPECT_EQ(e.get_metadata(off, "k0"), "");
    EXPECT_TRUE(e.get_all_metadata(off).empty());
  }
  expect_sound(e);
}

TEST(Nodes, VectorsAndTextsComeBackAsStored) {
  TempDir dir;
  Engine e(dir.file("db"), kSize, DistanceMetric::COSINE);
  // The explicit length 10 keeps the embedded NUL; built from the literal alone, the string would
  // end after three characters.
  const std::string text("nul\0and \xC3\xA9", 10);
  const uint64_t a = e.create_node(5, std::vector<float>{0.5f, 1.5f}, text);
  const uint64_t empty = e.create_node(6, std::vector<float>{}, "");
  // begin and end come from two calls, which is valid only because both views point at the same
  // stored floats.
  EXPECT_EQ(std::vector<float>(e.vector_of(a).begin(), e.vector_of(a).end()),
            (std::vector<float>{0.5f, 1.5f}));
  EXPECT_EQ(e.get_text(a), text);
  EXPECT_EQ(e.vector_of(empty).size(), 0u);
  EXPECT_EQ(e.get_text(empty), "");
  // The view is writable and refers to the record itself, so the next call sees the new value.
  e.vector_of(a)[0] = 5.0f;
  EXPECT_EQ(e.vector_of(a)[0], 5.0f);
  expect_sound(e);
}

TEST(Nodes, LengthsBeyond32BitsAreRefusedBeforeAllocating) {
  TempDir dir;
  Engine e(dir.file("db"), kSize, DistanceMetric::COSINE);
  const char byte = 'x';
  // 2^32 is one more than a 32-bit length can hold; cut to 32 bits it would become 0 and pass as
  // an empty text.
  const std::string_view huge(&byte, uint64_t{1} << 32);  // never read: refused first
  const uint64_t node = e.create_node(1, std::vector<float>{1.0f}, "");
  const uint64_t before = e.region().write_offset();
  EXPECT_THROW(e.create_node(2, std::vector<float>{1.0f}, huge), std::length_error);
  EXPECT_THROW(e.insert(2, std::vector<float>{1.0f}, huge), std::length_error);
  EXPECT_THROW(e.set_metadata(node, huge, "v"), std::length_error);
  EXPECT_THROW(e.set_metadata(node, "k", huge), std::length_error);
  // Only the length matters here: the pointer leads to a single byte and must not be followed.
  const std::span<const float> long_vector(reinterpret_cast<const float*>(&byte), uint64_t{1} << 32);
  EXPECT_THROW(e.create_node(2, long_vector, ""), std::length_error);
  EXPECT_EQ(e.region().write_offset(), before);
  // No bit may be left set, or the header would report an unfinished write for calls that wrote
  // nothing.
  EXPECT_TRUE(e.region().header().state_bits == 0);
}

TEST(Nodes, DiskFullLeavesTheChainUnchanged) {
  TempDir dir;
  // Leaves 200 bytes beyond the first 4096, enough for one small node but not for two.
  Engine e(dir.file("db"), 4096 + 200, DistanceMetric::COSINE);
  const uint64_t first = e.create_node(1, std::vector<float>{1.0f}, "");
  try {
    e.create_node(2, std::vector<float>{1.0f}, "");
    ADD_FAILURE();
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "Disk Full: Increase file size");
  }
  EXPECT_EQ(e.total_count(), 1u);
  // The walk must still start at the first node: a record linked in before its space was secured
  // would show up here.
  EXPECT_EQ(e.get_all_node_offsets(), std::vector<uint64_t>{first});
}

TEST(Tombstones, DeleteCountAndEnumerate) {
  TempDir dir;
  Engine e(dir.file("db"), kSize, DistanceMetric::COSINE);
  EXPECT_EQ(e.count(), 0u);
  EXPECT_TRUE(e.get_all_node_offsets().empty());
  const std::vector<float> v{1.0f};
  const uint64_t a = e.create_node(1, v, ""), b = e.create_node(2, v, "b"), c = e.create_node(3, v, "");
  // Enumeration runs from the newest node to the oldest.
  EXPECT_EQ(e.get_all_node_offsets(), (std::vector<uint64_t>{c, b, a}));
  e.set_metadata(b, "k", "v");
  e.delete_node(b);
  // The second delete must change nothing; counted twice, it would make count() 1 instead of 2.
  e.delete_node(b);
  EXPECT_EQ(e.get_all_node_offsets(), (std::vector<uint64_t>{c, a}));
  EXPECT_EQ(e.count(), 2u);
  // total_count includes tombstones, so it stays at 3.
  EXPECT_EQ(e.total_count(), 3u);
  EXPECT_TRUE(e.is_deleted(b));
  EXPECT_FALSE(e.is_deleted(a));
  // Deletion only marks the node; its text and metadata stay readable.
  EXPECT_EQ(e.get_text(b), "b");
  EXPECT_EQ(e.get_metadata(b, "k"), "v");
  expect_sound(e);
}

TEST(Metadata, NewestValueWinsAndEachKeyListsOnce) {
  TempDir dir;
  Engine e(dir.file("db"), kSize, DistanceMetric::COSINE);
  const uint64_t n = e.create_node(1, std::vector<float>{1.0f}, "");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(e.get_metadata(n, "k"), "");
  EXPECT_TRUE(e.get_all_metadata(n).empty());
  e.set_metadata(n, "a", "1");
  e.set_metadata(n, "b", "2");
  EXPECT_EQ(e.get_all_metadata(n), (Pairs{{"b", "2"}, {"a", "1"}}));
  e.set_metadata(n, "a", "3");
  EXPECT_EQ(e.get_metadata(n, "a"), "3");
  // Setting a again moves it to the front, and its older value 1 is no longer listed.
  EXPECT_EQ(e.get_all_metadata(n), (Pairs{{"a", "3"}, {"b", "2"}}));
  // The empty string is a key like the others, and A is a different key from a.
  e.set_metadata(n, "", "x");
  e.set_metadata(n, "A", std::string("n\0l", 3));
  EXPECT_EQ(e.get_metadata(n, ""), "x");
  EXPECT_EQ(e.get_metadata(n, "A"), std::string("n\0l", 3));
  // A missing key must not match a stored key that is only its prefix.
  EXPECT_EQ(e.get_metadata(n, "aa"), "");
  expect_sound(e);
}

TEST(Edges, ListsGrowByCopyWithTheirCapacities) {
  TempDir dir;
  Engine e(dir.file("db"), kSize, DistanceMetric::COSINE);
  const std::vector<float> v{1.0f};
  const uint64_t s = e.create_node(1, v, ""), t = e.create_node(2, v, "");
  const Region& r = e.region();
  // The first list has room for 4. Each later one is a copy with room for twice the entries before
  // it: 1 gives 2, 2 gives 4, 3 gives 6, 4 gives 8.
  const uint32_t expected_capacity[] = {4, 2, 4, 6, 8};
  for (int k = 0; k < 5; ++k) {
    const uint64_t before = r.write_offset();
    // Targets alternate between t and s, so edges from a node to itself and repeated targets are
    // covered.
    e.add_edge(s, k % 2 ? s : t, 0.1f * k);
    const uint64_t list = find_node(r, s).edges();
    // Each edge moves the list to fresh space, even when the old one had room. The start is
    // rounded up to a multiple of 8: 4100 would become 4104.
    EXPECT_EQ(list, (before + 7) & ~uint64_t{7});
    EXPECT_EQ(r.edge_list(list)->capacity, expected_capacity[k]);
    const auto entries = edge_entries(r, list);
    ASSERT_EQ(entries.size(), static_cast<size_t>(k + 1));
    // Rereads all earlier entries after each growth, so a copy that loses or reorders one is
    // caught at once.
    for (int j = 0; j <= k; ++j) {
      EXPECT_EQ(entries[j].target, j % 2 ? s : t);
      // Exact equality holds because the stored weight came from the same float product.
      EXPECT_EQ(entries[j].weight, 0.1f * j);
      EXPECT_EQ(entries[j].flag, 1u);
    }
  }
  expect_sound(e);
}

}  // namespace
}  // namespace quarnel::testing

namespace quarnel::testing {
namespace {

// The marks the engine keeps as it goes must be the marks a rebuild from the
// records gives, and both what the records say at every slot: plain nodes of
// the index's dimension only, tombstones mirrored, nothing left of an undone
// insertion or a rolled-back one, no slot of a granule taken for another.
void expect_marks_as_rebuilt(const Engine& e) {
  NodeMarks fresh;
  const Region& r = e.region();
  // A second Region over the same bytes sends the rebuilt marks into fresh and leaves the engine's
  // own marks alone.
  rebuild_node_marks(Region(r.base(), r.size(), nullptr, &fresh));
  ASSERT_NE(r.marks(), nullptr);
  EXPECT_EQ(r.marks()->dimension(), fresh.dimension());
  for (uint64_t at = kHeaderSize; at < r.write_offset(); at += 64) {
    ASSERT_EQ(r.marks()->state(at), fresh.state(at)) << "offset " << at;
    const Node node = find_node(r, at);
    // The test of node comes first, because record may be read only for a real node.
    const bool plain = node && node.record->text == 0 && node.dimension == fresh.dimension();
    const uint32_t expected =
        !plain ? NodeMarks::kUnmarked
               : (node.tombstoned() ? NodeMarks::kDead : NodeMarks::kLive);
    // Checks against the record as well, since kept and rebuilt marks could agree on the same
    // mistake.
    ASSERT_EQ(fresh.state(at), expected) << "offset " << at;
  }
}

TEST(NodeMarks, KeptAsARebuildFromTheRecordsWouldMakeThem) {
  // Dimensions whose nodes share a granule with other blocks: two slots a
  // granule (8), eight (100), sixteen (256).
  for (const uint32_t dim : {8u, 100u, 256u}) {
    SCOPED_TRACE(dim);
    // Room for the vectors of 300 rows plus 64 KiB. At dimension 100 that is 185,536 bytes, far
    // less than the 800,000 that 2000 rows need, so the loop below must run out of space.
    std::vector<uint8_t> buffer(dim * 4 * 300 + (64 << 10));
    std::vector<uint8_t> image;
    {
      Engine e{std::span<uint8_t>(buffer), DistanceMetric::L2, OpenOptions{.seed = 2}};
      std::mt19937 rng(4);
      auto v = [&](uint32_t d) {
        std::vector<float> out(d);
        for (float& x : out) x = std::uniform_real_distribution<float>(-1, 1)(rng);
        return out;
      };
      std::vector<uint64_t> nodes;
      // Rows 0, 3, 6 and so on carry text and must stay unmarked; the others are plain.
      for (int i = 0; i < 30; ++i) nodes.push_back(e.insert(i, v(dim), i % 3 ? "" : "with text"));
      nodes.push_back(e.create_node(99, v(5), ""));  // another dimension: never marked
      nodes.push_back(e.create_node(98, v(dim), ""));
      // Row 4 is plain, so its mark must turn from live to dead; row 3 below must stay unmarked
      // although it is deleted.
      e.delete_node(nodes[4]);
      e.delete_node(nodes[3]);  // with text
      // Replaces a plain row, which should leave one dead mark and add one live mark.
      nodes.push_back(e.update_node(nodes[7], 77, v(dim), ""));
      expect_marks_as_rebuilt(e);
      // A failed insertion is undone: its node is neither a node nor marked.
      EXPECT_THROW(for (int i = 0; i < 2000; ++i) e.insert(1, v(dim), ""), std::runtime_error);
      expect_marks_as_rebuilt(e);
      // Copied while the engine is still alive, so nothing its destructor may write gets into the
      // image.
      image = buffer;  // as a killed process leaves it: the next opening rolls back
    }
    Engine reopened{std::span<uint8_t>(image), DistanceMetric::L2, OpenOptions{.seed = 3}};
    // The new engine starts without the old one's marks, so they must come out right from the
    // rolled-back file alone.
    expect_marks_as_rebuilt(reopened);
    expect_sound(reopened);
  }
}

}  // namespace
}  // namespace quarnel::testing
