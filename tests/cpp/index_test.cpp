// The vector index: levels and the two graph primitives, the layer search's
// order and tombstone rules on hand-built graphs, neighbour selection,
// insertion, queries and batches.
#include <algorithm>
#include <set>
#include <thread>

#include "base/cores.h"
#include "graph/node.h"
#include "index/insert.h"
#include "index/levels.h"
#include "index/links.h"
#include "index/reach.h"
#include "index/search_layer.h"
#include "index/selection_memo.h"
#include "test_support.h"

namespace quarnel::testing {
namespace {

constexpr uint64_t kSize = 64 << 20;

// Nodes of dimension 1 placed on a line, in the index, linked by hand on
// level 0 (squared L2: the distance of positions p and q is (p - q)^2).
struct Line {
  TempDir dir;
  Engine e{dir.file("db"), kSize, DistanceMetric::L2, OpenOptions{.seed = 1}};
  std::map<uint64_t, float> position;

  uint64_t node(float p, uint32_t dim = 1) {
    const uint64_t n = e.create_node(0, std::vector<float>(dim, p), "");
    e.init_hnsw(n);
    position[n] = p;
    return n;
  }
  void link(uint64_t a, std::initializer_list<uint64_t> targets) {
    for (uint64_t b : targets) e.add_hnsw_link(a, 0, b, (position[a] - position[b]) * (position[a] - position[b]));
  }
  std::vector<Candidate> search(float q, uint64_t entry, int32_t ef, int32_t level = 0) {
    std::vector<Candidate> out;
    search_layer(e.region(), distance_function(1), &q, 1, entry, level, ef, out);
    return out;
  }
};

std::vector<uint64_t> nodes_of(const std::vector<Candidate>& r) {
  std::vector<uint64_t> out;
  for (const Candidate& c : r) out.push_back(c.node);
  return out;
}

TEST(Levels, DrawFollowsTheDistribution) {
  std::mt19937 rng(5), twin(5);
  constexpr int kDraws = 400000;
  int at_least_1 = 0, at_least_2 = 0, top = 0;
  for (int i = 0; i < kDraws; ++i) {
    const int32_t l = random_level(rng, 16);
    at_least_1 += l >= 1;
    at_least_2 += l >= 2;
    top = std::max(top, l);
  }
  EXPECT_NEAR(at_least_1 / double(kDraws), 1 / 16.0, 0.003);
  EXPECT_NEAR(at_least_2 / double(kDraws), 1 / 256.0, 0.0005);
  EXPECT_LE(top, 13);
  twin.discard(2 * kDraws);
  EXPECT_EQ(rng(), twin());  // two outputs per draw
}

TEST(Levels, InitHnswMakesTheFirstNodeTheEntryAndNeverLowersTheTop) {
  Line g;
  const uint64_t a = g.node(0);
  const DatabaseHeader& h = g.e.region().header();
  EXPECT_EQ(h.entry_point, a);
  const int32_t top = h.max_level;
  EXPECT_EQ(IndexStore(g.e.region()).top_level(find_node(g.e.region(), a)), top);
  for (int i = 0; i < 50; ++i) {
    const int32_t before = h.max_level;
    g.e.init_hnsw(a);
    EXPECT_GE(h.max_level, before);
  }
  const Node node = find_node(g.e.region(), a);
  EXPECT_TRUE(IndexStore(g.e.region()).neighbours(node, 0).empty());
  expect_sound(g.e);
}

TEST(Levels, AddHnswLinkAppendsByCopyThenSubstitutesTheFarthest) {
  Line g;
  const uint64_t hub = g.node(0);
  std::vector<uint64_t> t;
  for (int i = 0; i < 20; ++i) t.push_back(g.node(float(i + 1)));
  const IndexStore store(g.e.region());
  const Node h = store.node(hub);
  uint64_t* slot = store.level_slot(h, 0);
  const float distances[16] = {3, 9, 1, 9, 2, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6};
  uint64_t previous = 0;
  for (int i = 0; i < 16; ++i) {
    g.e.add_hnsw_link(hub, 0, t[i], distances[i]);
    EXPECT_NE(*slot, previous) << "each append publishes a new list";
    previous = *slot;
    EXPECT_EQ(store.list_in(slot)->capacity, 16u);
    EXPECT_EQ(store.list_in(slot)->count, uint32_t(i + 1));
  }
  g.e.add_hnsw_link(hub, 0, t[16], 9);   // equal to the farthest: nothing
  g.e.add_hnsw_link(hub, 0, t[16], 10);  // farther: nothing
  EXPECT_EQ(*slot, previous);
  auto entries = store.neighbours(h, 0);
  EXPECT_EQ(entries[1].node, t[1]);
  g.e.add_hnsw_link(hub, 0, t[17], 0.5f);  // replaces index 1, the first of the two 9s
  EXPECT_EQ(*slot, previous);
  EXPECT_EQ(entries[1].node, t[17]);
  EXPECT_EQ(entries[1].distance, 0.5f);
  EXPECT_EQ(entries[3].node, t[3]);
  // No list for a level outside the node's levels, or a negative one.
  const uint64_t before = g.e.region().write_offset();
  g.e.add_hnsw_link(hub, store.top_level(h) + 1, t[0], 1);
  g.e.add_hnsw_link(hub, -1, t[0], 1);
  EXPECT_EQ(g.e.region().write_offset(), before);
  const uint64_t plain = g.e.create_node(0, std::vector<float>{1}, "");
  g.e.add_hnsw_link(plain, 0, t[0], 1);
  EXPECT_EQ(g.e.region().write_offset(), plain + 64);  // only the plain node's blocks
}

TEST(LayerSearch, EqualDistancesOrderByOffsetAndTheFullSetRejectsTies) {
  Line g;
  const uint64_t far_entry = g.node(5), near_entry = g.node(0.5f);
  const uint64_t b = g.node(-1);  // created first: smaller offset
  const uint64_t a = g.node(1);
  const uint64_t c = g.node(0.1f);
  ASSERT_LT(b, a);
  g.link(far_entry, {a, b});
  g.link(near_entry, {a, b, c});
  // ef 1: a enters and pushes out the far entry; b ties with a and stays out.
  EXPECT_EQ(nodes_of(g.search(0, far_entry, 1)), (std::vector<uint64_t>{a}));
  // ef 3: all three held; the tie comes back by ascending offset.
  EXPECT_EQ(nodes_of(g.search(0, far_entry, 3)), (std::vector<uint64_t>{b, a, far_entry}));
  // a and b tie as the farthest when c arrives: the larger offset goes.
  EXPECT_EQ(nodes_of(g.search(0, near_entry, 3)), (std::vector<uint64_t>{c, near_entry, b}));
  // ef of 0 or less behaves as 1 with a live entry.
  EXPECT_EQ(nodes_of(g.search(0, far_entry, 0)), (std::vector<uint64_t>{a}));
  EXPECT_EQ(g.search(0, far_entry, -5).size(), 1u);
}

TEST(LayerSearch, TombstonesAreWalkedThroughButNeverReturned) {
  Line g;
  const uint64_t entry = g.node(0), dead = g.node(1), far = g.node(2), lonely = g.node(9);
  g.link(entry, {dead});
  g.link(dead, {far});
  g.e.delete_node(dead);
  EXPECT_EQ(nodes_of(g.search(2, entry, 5)), (std::vector<uint64_t>{far, entry}));
  g.e.delete_node(entry);
  EXPECT_EQ(nodes_of(g.search(2, entry, 5)), (std::vector<uint64_t>{far}));  // dead entry expanded
  EXPECT_EQ(g.search(2, entry, 0).size(), 0u);
  g.e.delete_node(lonely);
  EXPECT_TRUE(g.search(9, lonely, 5).empty());
  EXPECT_TRUE(g.search(0, 0, 5).empty());
}

TEST(LayerSearch, OtherDimensionsAreSkippedExceptTheEntry) {
  Line g;
  const uint64_t wide_entry = g.node(0, 3);  // dimension 3
  const uint64_t one = g.node(1), wide = g.node(2, 2), behind = g.node(3);
  g.link(wide_entry, {one, wide});
  g.link(wide, {behind});
  // The entry is compared over the common length; the 2-wide node is neither
  // returned nor expanded, so `behind` is not found.
  const auto r = g.search(0, wide_entry, 10);
  EXPECT_EQ(nodes_of(r), (std::vector<uint64_t>{wide_entry, one}));
  EXPECT_EQ(r[0].distance, 0.0f);
  // A level above the entry's top level: the entry alone.
  const int32_t top = IndexStore(g.e.region()).top_level(find_node(g.e.region(), one));
  EXPECT_EQ(nodes_of(g.search(5, one, 10, top + 1)), (std::vector<uint64_t>{one}));
}

TEST(Selection, HeuristicKeepsTheOtherSideWhereClosestMDoesNot) {
  Line g;
  const uint64_t a = g.node(1.0f), b = g.node(1.1f), c = g.node(-1.2f);
  const std::vector<Candidate> found = {{1.0f, a}, {1.21f, b}, {1.44f, c}};
  std::vector<Candidate> chosen;
  select_neighbors(g.e.region(), distance_function(1), found, 2, chosen);
  EXPECT_EQ(nodes_of(chosen), (std::vector<uint64_t>{a, c}));
}

TEST(Selection, ABackLinkIntoAFullListReselectsIt) {
  Line g;
  const uint64_t hub = g.node(0);
  std::vector<uint64_t> cluster;
  for (int i = 0; i < 16; ++i) cluster.push_back(g.node(1.0f + 0.01f * i));
  for (uint64_t c : cluster) {
    g.link(hub, {c});
    g.link(c, {hub});
  }
  // Entry point: the hub's highest-level peer is irrelevant on level 0, but
  // the search must start on this component.
  ASSERT_NE(g.e.region().header().entry_point, 0u);
  const uint64_t other_side = g.e.insert(0, std::vector<float>{-2.0f}, "");
  const auto list = IndexStore(g.e.region()).neighbours(find_node(g.e.region(), hub), 0);
  std::vector<uint64_t> now;
  for (const LevelEntry& x : list) now.push_back(x.node);
  EXPECT_NE(std::find(now.begin(), now.end(), other_side), now.end())
      << "the substitution rule would have dropped the link: 4 is farther than every 1.x";
  EXPECT_LE(now.size(), 16u);
  expect_sound(g.e);
}

struct Dataset {
  uint32_t n = 3000, dim = 24;
  std::vector<float> data;
};

TEST(Insert, RecallOnClusteredDataForEachMetric) {
  for (DistanceMetric metric : {DistanceMetric::L2, DistanceMetric::COSINE, DistanceMetric::INNER_PRODUCT}) {
    SCOPED_TRACE(static_cast<int>(metric));
    TempDir dir;
    Engine e(dir.file("db"), 256 << 20, metric, OpenOptions{.seed = 9});
    const uint32_t n = 3000, dim = 24;
    const auto data = clustered_vectors(n + 100, dim, 30, 17, metric != DistanceMetric::L2);
    std::vector<uint64_t> ids(n);
    const auto offsets = e.insert_batch(ids.data(), n, data.data(), n, dim, {});
    std::map<uint64_t, uint32_t> row;
    for (uint32_t i = 0; i < n; ++i) row[offsets[i]] = i;
    const std::vector<float> base(data.begin(), data.begin() + size_t{n} * dim);
    size_t hits = 0;
    for (uint32_t qi = 0; qi < 100; ++qi) {
      const float* q = data.data() + size_t{n + qi} * dim;
      const auto truth = exact_knn(base, dim, q, 10, metric);
      const auto got = e.search_knn(q, dim, 10, 100);
      ASSERT_EQ(got.size(), 10u);
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                                 [](auto& x, auto& y) { return x.second < y.second; }));
      for (const auto& [off, d] : got) hits += std::count(truth.begin(), truth.end(), row[off]);
    }
    EXPECT_GE(hits / 1000.0, 0.9);
    expect_sound(e);
  }
}

TEST(Insert, FirstNodesAndTheEmptyLevelZeroCase) {
  Line g;
  const uint64_t first = g.e.insert(0, std::vector<float>{0}, "");
  const DatabaseHeader& h = g.e.region().header();
  EXPECT_EQ(h.entry_point, first);
  EXPECT_TRUE(IndexStore(g.e.region()).neighbours(find_node(g.e.region(), first), 0).empty());
  const uint64_t second = g.e.insert(0, std::vector<float>{3}, "");
  const IndexStore store(g.e.region());
  const auto a = store.neighbours(find_node(g.e.region(), first), 0);
  const auto b = store.neighbours(find_node(g.e.region(), second), 0);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].node, second);
  EXPECT_EQ(b[0].node, first);
  EXPECT_EQ(a[0].distance, 9.0f);
  EXPECT_EQ(b[0].distance, 9.0f);
  g.e.delete_node(first);
  g.e.delete_node(second);
  const uint64_t third = g.e.insert(0, std::vector<float>{1}, "");
  EXPECT_EQ(h.entry_point, third);
  EXPECT_EQ(h.max_level, store.top_level(find_node(g.e.region(), third)));
  EXPECT_TRUE(g.e.is_valid());
  expect_sound(g.e);
}

TEST(Insert, ABatchEqualsTheSameSingleInserts) {
  const uint32_t n = 400, dim = 8;
  const auto data = clustered_vectors(n, dim, 5, 23);
  std::vector<uint64_t> ids(n);
  for (uint32_t i = 0; i < n; ++i) ids[i] = 1000 + i;
  const std::vector<std::string> texts = {"first", "", "third"};
  TempDir dir;
  std::vector<uint64_t> single, batch;
  {
    Engine a(dir.file("single"), kSize, DistanceMetric::L2, OpenOptions{.seed = 42});
    for (uint32_t i = 0; i < n; ++i) {
      single.push_back(a.insert(ids[i], std::span(data.data() + i * dim, dim), i < 3 ? texts[i] : ""));
    }
    Engine b(dir.file("batch"), kSize, DistanceMetric::L2, OpenOptions{.seed = 42});
    batch = b.insert_batch(ids.data(), n + 5, data.data(), n, dim, texts);
    expect_sound(b);
    EXPECT_EQ(b.get_text(batch[2]), "third");
  }
  EXPECT_EQ(single, batch);
  const auto x = read_file(dir.file("single")), y = read_file(dir.file("batch"));
  // Same graph, same blocks, byte for byte; the headers differ only in the
  // recovery point's history.
  EXPECT_TRUE(std::equal(x.begin() + 4096, x.end(), y.begin() + 4096));
}

// A back-link into a full list re-selects it, and the heuristic could drop
// the entry that was some node's last way in on level 0: a node that no
// search from the entry point reaches. These builds left 3, 3, 4 and 5 such
// nodes before insertion guarded the last ways in. Batches of 500 rows stay
// below the size that ends a batch with a walk of level 0, so the guard
// alone is tested.
TEST(Insert, ReselectionKeepsEveryNodeReachableOnLevelZero) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    TempDir dir;
    Engine e(dir.file("db"), 256 << 20, DistanceMetric::L2, OpenOptions{.seed = seed});
    const uint32_t n = 6000, dim = 16, batch = 500;
    const auto data = clustered_vectors(n, dim, 3 + seed, 30 + seed);
    std::vector<uint64_t> ids(batch);
    for (uint32_t at = 0; at < n; at += batch) {
      e.insert_batch(ids.data(), batch, data.data() + size_t{at} * dim, batch, dim, {});
    }
    const CheckReport report = check_database(e.region());
    EXPECT_TRUE(report.ok());
    EXPECT_EQ(report.unreachable_nodes, 0u);
  }
}

// Narrow lists over structureless data cut off groups of nodes that name
// only each other, which the local guard of insertion cannot see: a large
// batch ends with a walk of level 0 that wires them again.
TEST(Insert, ALargeBatchLeavesNoLiveNodeUnreachable) {
  for (const uint32_t max_links : {4u, 8u}) {
    SCOPED_TRACE(max_links);
    TempDir dir;
    Engine e(dir.file("db"), 256 << 20, DistanceMetric::L2,
             OpenOptions{.seed = 6, .max_links = max_links});
    const uint32_t n = 5000, dim = 32;
    std::mt19937 rng(9);
    std::normal_distribution<float> normal;
    std::vector<float> data(size_t{n} * dim);
    for (float& x : data) x = normal(rng);
    std::vector<uint64_t> ids(n);
    e.insert_batch(ids.data(), n, data.data(), n, dim, {});
    const CheckReport report = check_database(e.region());
    EXPECT_TRUE(report.ok());
    EXPECT_EQ(report.unreachable_nodes, 0u);
  }
}

// The walk's seen set: a bit per 64-byte slot below the end, a hash set for
// what a damaged list may hold (misaligned offsets, offsets past the end).
TEST(Reach, SeenOffsetsTellsEveryValueApart) {
  SeenOffsets seen(1 << 20);
  const std::vector<uint64_t> values = {4096, 4160, 64 * 64 * 3, (1 << 20) - 64, 4097,
                                        1 << 20, uint64_t{1} << 40, 0};
  for (uint64_t v : values) EXPECT_FALSE(seen.contains(v)) << v;
  for (uint64_t v : values) EXPECT_TRUE(seen.insert(v)) << v;
  for (uint64_t v : values) EXPECT_FALSE(seen.insert(v)) << v;
  for (uint64_t v : values) EXPECT_TRUE(seen.contains(v)) << v;
  for (uint64_t v : {4032ull, 4224ull, 64ull * 64 * 3 + 64, 4098ull, (1ull << 20) + 64}) {
    EXPECT_FALSE(seen.contains(v)) << v;
  }
  EXPECT_EQ(seen.size(), values.size());
}

// Level 0 keeps max_links links a list, the levels above half as many.
TEST(Insert, ListsAboveLevelZeroHoldHalfTheWidth) {
  TempDir dir;
  Engine e(dir.file("db"), 256 << 20, DistanceMetric::L2, OpenOptions{.seed = 4, .max_links = 8});
  const uint32_t n = 4000, dim = 16;
  const auto data = clustered_vectors(n, dim, 10, 21);
  std::vector<uint64_t> ids(n);
  const auto offsets = e.insert_batch(ids.data(), n, data.data(), n, dim, {});
  const IndexStore store(e.region());
  size_t widest[2] = {0, 0}, upper_lists = 0;
  for (uint64_t offset : offsets) {
    const Node node = store.node(offset);
    for (int32_t level = 0; level <= store.top_level(node); ++level) {
      const size_t count = store.neighbours(node, level).size();
      widest[level > 0] = std::max(widest[level > 0], count);
      upper_lists += level > 0;
    }
  }
  EXPECT_EQ(widest[0], 8u);
  EXPECT_GT(upper_lists, 100u);
  EXPECT_EQ(widest[1], 4u);
  expect_sound(e);
}

TEST(Queries, BreadthAndCountRules) {
  TempDir dir;
  Engine e(dir.file("db"), kSize, DistanceMetric::L2, OpenOptions{.seed = 3});
  const float zero = 0;
  EXPECT_TRUE(e.search_knn(&zero, 1, 5, 50).empty());
  EXPECT_TRUE(e.search_knn_filtered(&zero, 1, 5, 50, {}).empty());
  const uint32_t n = 300, dim = 4;
  const auto data = clustered_vectors(n, dim, 3, 8);
  std::vector<uint64_t> ids(n);
  const auto offsets = e.insert_batch(ids.data(), n, data.data(), n, dim, {});
  for (uint32_t i = 0; i < n; i += 3) e.set_metadata(offsets[i], "kind", i % 2 ? "odd" : "even");
  e.set_metadata(offsets[0], "kind", "changed");
  const float* q = data.data();
  EXPECT_TRUE(e.search_knn(q, dim, 0, 50).empty());
  EXPECT_EQ(e.search_knn(q, dim, 10, 5).size(), 5u);
  EXPECT_THROW(e.search_knn(q, dim, -1, 50), std::length_error);
  // No filter: the first k of a search of breadth max(ef, 4k).
  EXPECT_EQ(e.search_knn_filtered(q, dim, 20, 50, {}), e.search_knn(q, dim, 20, 80));
  EXPECT_EQ(e.search_knn_filtered(q, dim, 2, 50, {}), e.search_knn(q, dim, 2, 50));
  // k of 0 or less still keeps the first match.
  const std::vector<Filter> even = {{"kind", "even"}};
  EXPECT_EQ(e.search_knn_filtered(q, dim, 0, 50, even).size(), 1u);
  EXPECT_EQ(e.search_knn_filtered(q, dim, -3, 50, even).size(), 1u);
  for (const auto& [off, d] : e.search_knn_filtered(q, dim, 10, 200, even)) {
    EXPECT_EQ(e.get_metadata(off, "kind"), "even");
  }
  const auto changed = e.search_knn_filtered(q, dim, 10, 400, {{"kind", "changed"}});
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].first, offsets[0]);
  EXPECT_TRUE(e.search_knn_filtered(q, dim, 10, 400, {{"kind", "even"}, {"kind", "odd"}}).empty());
  // A query shorter than the stored vectors reaches at most the entry node.
  EXPECT_LE(e.search_knn(q, 2, 10, 50).size(), 1u);
}

TEST(Queries, DeletedNodesAreNeverReturned) {
  TempDir dir;
  Engine e(dir.file("db"), kSize, DistanceMetric::COSINE, OpenOptions{.seed = 4});
  const uint32_t n = 1500, dim = 16;
  const auto data = clustered_vectors(n, dim, 10, 2, true);
  std::vector<uint64_t> ids(n);
  const auto offsets = e.insert_batch(ids.data(), n, data.data(), n, dim, {});
  std::set<uint64_t> deleted;
  for (uint32_t i = 0; i < n; i += 3) {
    e.delete_node(offsets[i]);
    deleted.insert(offsets[i]);
  }
  for (uint32_t i = 0; i < n; i += 50) {
    for (const auto& [off, d] : e.search_knn(data.data() + i * dim, dim, 10, 64)) {
      EXPECT_EQ(deleted.count(off), 0u);
    }
    for (const auto& [off, d] : e.search_knn_filtered(data.data() + i * dim, dim, 10, 64, {})) {
      EXPECT_EQ(deleted.count(off), 0u);
    }
  }
  const uint64_t replacement = e.update_node(offsets[1], 7, std::span(data.data() + dim, dim), "new");
  EXPECT_TRUE(e.is_deleted(offsets[1]));
  EXPECT_EQ(e.search_knn(data.data() + dim, dim, 1, 64)[0].first, replacement);
  expect_sound(e);
}

TEST(Concurrency, SearchesRunBesideInsertions) {
  TempDir dir;
  Engine e(dir.file("db"), 256 << 20, DistanceMetric::L2, OpenOptions{.seed = 5});
  const uint32_t n = 2000, dim = 16;
  const auto data = clustered_vectors(n, dim, 8, 6);
  std::vector<uint64_t> ids(n);
  e.insert_batch(ids.data(), n / 2, data.data(), n / 2, dim, {});
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<size_t> searches{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      for (uint32_t i = t; !done; i = (i + 7) % n) {
        const auto r = e.search_knn(data.data() + size_t{i} * dim, dim, 5, 32);
        EXPECT_TRUE(std::is_sorted(r.begin(), r.end(), [](auto& x, auto& y) { return x.second < y.second; }));
        for (const auto& [off, d] : r) EXPECT_EQ(e.vector_of(off).size(), dim);
        ++searches;
      }
    });
  }
  // A batch search spreads its rows over threads of its own.
  readers.emplace_back([&] {
    for (uint32_t i = 0; !done; i = (i + 11) % (n - 8)) {
      const BatchResult r = e.search_batch(data.data() + size_t{i} * dim, 8, dim, 5, 32, 3);
      for (uint32_t row = 0; row < 8; ++row) {
        EXPECT_TRUE(std::is_sorted(r.distances.begin() + row * 5, r.distances.begin() + row * 5 + 5));
      }
      ++searches;
    }
  });
  for (uint32_t i = n / 2; i < n; ++i) {
    e.insert(i, std::span(data.data() + size_t{i} * dim, dim), "");
    if (i % 97 == 0) e.delete_node(e.get_all_node_offsets().back());
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(searches.load(), 0u);
  EXPECT_EQ(e.total_count(), n);
  expect_sound(e);
}

// A batch linked on several threads: sound, no live node unreachable on
// level 0, the recall of a one-thread build (within 0.03), and the rows'
// blocks where any thread count above one puts them (they are all made before the linking starts).
// Cases: into an empty index, and into one that already holds rows of which
// some are deleted; narrow and default widths.
TEST(Concurrency, ABatchLinkedOnSeveralThreadsIsSoundAndSearchable) {
  struct Case {
    uint32_t max_links;
    uint32_t before;  // rows inserted one thread first, every 7th deleted
  };
  for (const Case c : {Case{16, 0}, Case{8, 0}, Case{16, 600}}) {
    SCOPED_TRACE(c.max_links * 10000 + c.before);
    const uint32_t n = 3000, dim = 16;
    const auto data = clustered_vectors(c.before + n + 100, dim, 20, 31);
    std::vector<uint64_t> ids(c.before + n);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    std::vector<std::vector<uint64_t>> offsets;
    std::vector<double> recall;
    for (const uint32_t threads : {1u, 2u, 5u}) {
      SCOPED_TRACE(threads);
      TempDir dir;
      Engine e(dir.file("db"), 256 << 20, DistanceMetric::L2,
               OpenOptions{.seed = 8, .max_links = c.max_links});
      if (c.before > 0) {
        const auto first = e.insert_batch(ids.data(), c.before, data.data(), c.before, dim, {});
        for (size_t i = 0; i < first.size(); i += 7) e.delete_node(first[i]);
      }
      const float* rows = data.data() + size_t{c.before} * dim;
      offsets.push_back(e.insert_batch(ids.data() + c.before, n, rows, n, dim, {}, threads));
      const CheckReport report = check_database(e.region());
      EXPECT_TRUE(report.ok());
      EXPECT_EQ(report.unreachable_nodes, 0u);
      EXPECT_TRUE(e.is_valid());
      std::map<uint64_t, uint32_t> row;
      for (uint32_t i = 0; i < n; ++i) row[offsets.back()[i]] = i;
      const std::vector<float> base(rows, rows + size_t{n} * dim);
      size_t hits = 0;
      for (uint32_t qi = 0; qi < 100; ++qi) {
        const float* q = data.data() + size_t{c.before + n + qi} * dim;
        const auto truth = exact_knn(base, dim, q, 10, DistanceMetric::L2);
        for (const auto& [off, d] : e.search_knn(q, dim, 10, 100)) {
          if (row.contains(off)) hits += std::count(truth.begin(), truth.end(), row[off]);
        }
      }
      recall.push_back(hits / 1000.0);
      for (uint32_t i = 0; i < n; i += 97) EXPECT_EQ(e.get_id(offsets.back()[i]), c.before + i);
    }
    EXPECT_GE(recall[1], recall[0] - 0.03);
    EXPECT_GE(recall[2], recall[0] - 0.03);
    EXPECT_EQ(offsets[1], offsets[2]);
  }
}

// num_threads 1 is the one-after-another insertion, byte for byte.
TEST(Insert, OneThreadIsTheRowByRowBatch) {
  const uint32_t n = 1200, dim = 8;
  const auto data = clustered_vectors(n, dim, 6, 3);
  std::vector<uint64_t> ids(n);
  TempDir dir;
  {
    Engine a(dir.file("default"), kSize, DistanceMetric::L2, OpenOptions{.seed = 7});
    a.insert_batch(ids.data(), n, data.data(), n, dim, {});
    Engine b(dir.file("one"), kSize, DistanceMetric::L2, OpenOptions{.seed = 7});
    b.insert_batch(ids.data(), n, data.data(), n, dim, {}, 1);
  }
  EXPECT_EQ(read_file(dir.file("default")), read_file(dir.file("one")));
}

// A file that fills up while the rows are being created: the rows made
// before are linked, the one that did not fit is undone, and the error is
// the allocator's.
TEST(Concurrency, AFullFileEndsABatchOnSeveralThreadsWithItsFirstRowsLinked) {
  TempDir dir;
  Engine e(dir.file("db"), 1 << 20, DistanceMetric::L2, OpenOptions{.seed = 2});
  const uint32_t n = 20000, dim = 32;
  const auto data = clustered_vectors(n, dim, 4, 5);
  std::vector<uint64_t> ids(n);
  try {
    e.insert_batch(ids.data(), n, data.data(), n, dim, {}, 4);
    ADD_FAILURE();
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "Disk Full: Increase file size");
  }
  EXPECT_GT(e.total_count(), 100u);
  EXPECT_LT(e.total_count(), n);
  const CheckReport report = check_database(e.region());
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(report.unreachable_nodes, 0u);
}


// A thread pinned to fewer processors than the machine has (taskset, a
// container's CPU set) counts those; the batch search's "every core" is
// that count, not the machine's.
TEST(Concurrency, UsableCoresFollowTheThreadsAffinity) {
  std::thread([] {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(usable_cores(), 1u);
  }).join();
}

}  // namespace
}  // namespace quarnel::testing

namespace quarnel::testing {
namespace {

// Equal vectors tie on every distance; the selection must not then cut a
// node's links down to its twin, which left pairs of twins unreachable.
TEST(Selection, DuplicateVectorsDoNotIsolateEachOther) {
  TempDir dir;
  Engine e(dir.file("db"), 64 << 20, DistanceMetric::L2, OpenOptions{.seed = 6});
  const uint32_t n = 300, dim = 8;
  const auto data = clustered_vectors(n, dim, 4, 12);
  std::vector<uint64_t> ids(2 * n);
  std::vector<float> twice(data);
  twice.insert(twice.end(), data.begin(), data.end());
  e.insert_batch(ids.data(), 2 * n, twice.data(), 2 * n, dim, {});
  for (uint32_t i = 0; i < n; ++i) {
    const auto hits = e.search_knn(data.data() + size_t{i} * dim, dim, 10, 40);
    ASSERT_EQ(hits.size(), 10u) << "query " << i;
    EXPECT_EQ(hits[0].second, 0.0f);
    EXPECT_EQ(hits[1].second, 0.0f);
  }
  expect_sound(e);
}

// A claim counts while the list's first entries are what was remembered:
// entries appended after them leave it, a changed one or another mapping
// ends it.
TEST(Selection, TheMemoHoldsAClaimWhileTheListStartsWithIt) {
  std::vector<uint8_t> image(1 << 16);
  const Region region(image.data(), image.size()), other(image.data(), image.size());
  std::vector<LevelEntry> list = {{4096, 1, 0}, {4160, 2, 0}, {4224, 3, 0}};
  SelectionMemo memo;
  EXPECT_EQ(memo.known_prefix(region, 8192, list), 0u);
  memo.remember(region, 8192, list);
  EXPECT_EQ(memo.known_prefix(region, 8192, list), 3u);
  EXPECT_EQ(memo.known_prefix(region, 8256, list), 0u) << "another list";
  EXPECT_EQ(memo.known_prefix(other, 8192, list), 0u) << "another mapping";
  list.push_back({4288, 0.5f, 0});
  EXPECT_EQ(memo.known_prefix(region, 8192, list), 3u) << "an appended entry stays outside";
  list[1].node = 4352;
  EXPECT_EQ(memo.known_prefix(region, 8192, list), 0u) << "a replaced entry ends it";
  list[1].node = 4160;
  memo.forget(region, 8192);
  EXPECT_EQ(memo.known_prefix(region, 8192, list), 0u);
  memo.remember(region, 8192, list);
  memo.remember(other, 8192, list);
  EXPECT_EQ(memo.known_prefix(region, 8192, list), 0u) << "claims of the last mapping only";
  EXPECT_EQ(memo.known_prefix(other, 8192, list), 4u);
  memo.set_enabled(false);
  memo.remember(other, 8192, list);
  EXPECT_EQ(memo.known_prefix(other, 8192, list), 0u);
}

// Re-selections that skip the comparisons among remembered entries choose
// what the whole heuristic chooses: the same rows built with the memo on and
// off give the same file, byte for byte, on data where the heuristic drops
// few candidates (Gaussian) and where it drops many (clusters), with hand-made
// links and single insertions changing lists between batches.
TEST(Selection, RememberedSelectionsChooseAsTheWholeHeuristic) {
  struct Case {
    DistanceMetric metric;
    bool clustered;
  };
  for (const Case c : {Case{DistanceMetric::L2, false}, Case{DistanceMetric::COSINE, true},
                       Case{DistanceMetric::INNER_PRODUCT, true}}) {
    SCOPED_TRACE(static_cast<int>(c.metric));
    const uint32_t n = 3000, dim = 24;
    std::vector<float> data;
    if (c.clustered) {
      data = clustered_vectors(n, dim, 20, 31, /*normalise=*/true);
    } else {
      std::mt19937 rng(8);
      std::normal_distribution<float> normal;
      data.resize(size_t{n} * dim);
      for (float& x : data) x = normal(rng);
    }
    TempDir dir;
    size_t claimed = 0;
    for (const bool on : {true, false}) {
      SelectionMemo& memo = thread_scratch().selections;
      memo.set_enabled(on);
      Engine e(dir.file(on ? "on" : "off"), 128 << 20, c.metric,
               OpenOptions{.seed = 3, .max_links = 8});
      std::vector<uint64_t> ids(n);
      const uint32_t first = 2000;
      const auto offsets = e.insert_batch(ids.data(), first, data.data(), first, dim, {});
      for (uint32_t i = 0; i < 50; ++i) {  // full lists substitute in place
        e.add_hnsw_link(offsets[i], 0, offsets[first - 1 - i], 0.0f);
      }
      for (uint32_t i = first; i < first + 200; ++i) {
        e.insert(0, std::span(data.data() + size_t{i} * dim, dim), "");
      }
      e.insert_batch(ids.data(), n - first - 200, data.data() + size_t{first + 200} * dim,
                     n - first - 200, dim, {});
      if (on) {
        const IndexStore store(e.region());
        for (const uint64_t o : offsets) {
          const Node node = find_node(e.region(), o);
          const uint64_t* slot = store.level_slot(node, 0);
          claimed += slot != nullptr &&
                     memo.known_prefix(e.region(), *slot, store.neighbours(node, 0)) > 0;
        }
      }
      expect_sound(e);
      memo.set_enabled(true);
    }
    EXPECT_GT(claimed, 200u) << "the memo was hardly used";
    const auto x = read_file(dir.file("on")), y = read_file(dir.file("off"));
    ASSERT_EQ(x.size(), y.size());
    EXPECT_TRUE(std::equal(x.begin() + 4096, x.end(), y.begin() + 4096));
  }
}

}  // namespace
}  // namespace quarnel::testing
