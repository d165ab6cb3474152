// The context manager: spreading activation on small graphs, damaged
// targets, and observation beside concurrent edge writers.
#include <thread>

#include "context/context_manager.h"
#include "graph/edges.h"
#include "test_support.h"

namespace quarnel::testing {
namespace {

struct Graph {
  TempDir dir;
  // Declared after dir, so the engine is destroyed before the directory that holds its file.
  Engine e{dir.file("db"), 32 << 20, DistanceMetric::L2};
  std::map<char, uint64_t> node;

  // Creates the node the first time a letter is used and returns the same offset after that.
  uint64_t operator[](char name) {
    auto it = node.find(name);
    if (it == node.end()) it = node.emplace(name, e.create_node(name, std::vector<float>{1}, "")).first;
    return it->second;
  }
  // Keeps the order and the repeats of offsets; an offset that belongs to no named node adds no
  // letter.
  std::string names(const std::vector<uint64_t>& offsets) {
    std::string out;
    for (uint64_t off : offsets) {
      for (auto& [name, at] : node) {
        if (at == off) out += name;
      }
    }
    return out;
  }
};

TEST(Context, SpreadingActivationExamples) {
  struct Case {
    const char* what;
    std::vector<std::tuple<char, char, float>> edges;
    std::string expected;
  };
  // 0.125 has an exact binary form, so rounding does not blur the case that sits on the threshold.
  // With seven edges out of S, the five heaviest are expected, from 0.7 down to 0.3.
  const Case cases[] = {
      {"a node found again through a better path appears twice", {{'S', 'A', 0.5f}, {'S', 'B', 1.0f}, {'B', 'A', 1.0f}}, "BAA"},
      {"two hops and no more", {{'S', 'A', 1}, {'A', 'B', 1}, {'B', 'C', 1}}, "AB"},
      {"below the threshold: not expanded", {{'S', 'A', 0.1f}, {'A', 'B', 1}}, "A"},
      {"exactly the threshold: expanded", {{'S', 'A', 0.125f}, {'A', 'B', 1}}, "AB"},
      {"back to the start above 1.0", {{'S', 'A', 2}, {'A', 'S', 1}}, "AS"},
      {"parallel edges", {{'S', 'A', 0.5f}, {'S', 'A', 1.0f}}, "AA"},
      {"negative weight", {{'S', 'A', -1}}, "A"},
      {"five best of seven",
       {{'S', 'a', 0.1f}, {'S', 'b', 0.7f}, {'S', 'c', 0.3f}, {'S', 'd', 0.6f}, {'S', 'e', 0.2f}, {'S', 'f', 0.5f}, {'S', 'g', 0.4f}},
       "bdfgc"},
      {"no edges", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g;
    g['S'];
    // The two lookups may run in either order, so offsets can differ between builds; the
    // comparison by name hides that.
    for (auto [from, to, w] : c.edges) g.e.add_edge(g[from], g[to], w);
    ContextManager manager(g.e);
    EXPECT_TRUE(manager.get_context().empty());
    manager.observe(g['S']);
    EXPECT_EQ(g.names(manager.get_context()), c.expected);
  }
}

TEST(Context, NonNodesGiveNothingAndDamagedTargetsAreSkipped) {
  Graph g;
  g.e.add_edge(g['S'], g['A'], 1);
  g.e.add_edge(g['S'], g['B'], 0.5f);
  ContextManager manager(g.e);
  for (uint64_t bad : {uint64_t{0}, uint64_t{8}, g['S'] + 64, ~uint64_t{0}}) {
    manager.observe(bad);
    EXPECT_TRUE(manager.get_context().empty());
  }
  // Damage the file: the first edge's target no longer names a node.
  const Region& r = g.e.region();
  auto entries = edge_entries(r, find_node(r, g['S']).edges());
  // Overwrites the stored edge in place, bypassing add_edge and its refusal of non-nodes.
  // entries[0] is S to A, the first edge added.
  const_cast<EdgeEntry&>(entries[0]).target = g['A'] + 8;
  manager.observe(g['S']);
  EXPECT_EQ(g.names(manager.get_context()), "B");
}

TEST(Context, ObservingBesideEdgeWritersSeesWholeLists) {
  Graph g;
  std::vector<uint64_t> nodes;
  // All nodes exist before the thread starts, because g[c] may change the map, which has no lock.
  for (char c = 'a'; c <= 'z'; ++c) nodes.push_back(g[c]);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::mt19937 rng(1);
    for (int i = 0; i < 1000; ++i) {
      // Sources come from the same five nodes that the loop below observes, so lists are replaced
      // while they are being read.
      g.e.add_edge(nodes[rng() % 5], nodes[rng() % nodes.size()], 0.5f + (rng() % 100) / 100.0f);
    }
    done = true;
  });
  ContextManager manager(g.e);
  size_t observed = 0;
  while (!done) {
    manager.observe(nodes[observed++ % 5]);
    for (uint64_t off : manager.get_context()) {
      // A torn entry would show up as an offset outside the 26 created.
      EXPECT_NE(std::find(nodes.begin(), nodes.end(), off), nodes.end());
    }
  }
  writer.join();
  // Keeps the test from passing without a single observation.
  EXPECT_GT(observed, 0u);
  expect_sound(g.e);
}

}  // namespace
}  // namespace quarnel::testing
