// Crash images: a scenario of every kind of write runs over a heap buffer;
// at crash points inside the writes (allocations and publications) an image
// of the buffer is kept, as a killed process would leave the file. Each
// image must reopen sound, with every operation that had returned intact,
// and stay usable. And a failed insertion (a full file) is undone whole.
#include <algorithm>
#include <map>
#include <set>

#include "graph/edges.h"
#include "graph/node.h"
#include "index/index_store.h"
#include "file/header.h"
#include "test_support.h"

namespace quarnel::testing {
namespace {

constexpr uint64_t kBuffer = 2 << 20;
constexpr uint32_t kDim = 6;

// What the operations that returned have left, and what the one under way
// may or may not have done.
struct Model {
  struct NodeState {
    std::vector<float> vector;
    std::string text;
    bool indexed = false;
  };
  std::map<uint64_t, NodeState> nodes;
  std::map<std::pair<uint64_t, std::string>, std::string> metadata;
  std::map<uint64_t, std::vector<std::pair<uint64_t, float>>> edges;
  std::set<uint64_t> deleted;
  bool hand_made_links = false;  // init_hnsw and add_hnsw_link can hide nodes from searches
};

struct Image {
  std::vector<uint8_t> bytes;
  size_t ops_returned;
};

class Recorder : public CrashPointObserver {
 public:
  Recorder(const std::vector<uint8_t>& buffer, const Region& region) : buffer_(buffer), region_(region) {}
  void at_crash_point() override {
    if (++calls_ % 3 != 0) return;  // a sample keeps the test quick
    const uint64_t used = std::min<uint64_t>(region_.write_offset() + 4096, buffer_.size());
    images.push_back({std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + used), ops_returned});
  }
  std::vector<Image> images;
  size_t ops_returned = 0;

 private:
  const std::vector<uint8_t>& buffer_;
  const Region& region_;
  size_t calls_ = 0;
};

std::vector<float> random_vector(std::mt19937& rng) {
  std::vector<float> v(kDim);
  for (float& x : v) x = std::uniform_real_distribution<float>(-1, 1)(rng);
  return v;
}

TEST(Crash, EveryImageReopensSoundWithEveryReturnedOperation) {
  std::vector<uint8_t> buffer(kBuffer);
  Engine engine{std::span<uint8_t>(buffer), DistanceMetric::L2, OpenOptions{.seed = 12}};
  Recorder recorder(buffer, engine.region());
  std::mt19937 rng(99);
  Model model;
  std::vector<Model> after;  // model after each returned operation
  std::vector<uint64_t> all;

  auto pick = [&] { return all[rng() % all.size()]; };
  crash_point_observer = &recorder;
  for (int op = 0; op < 160; ++op) {
    int kind = all.size() < 4 ? 1 : static_cast<int>(rng() % 9);
    if (op < 120 && (kind == 6 || kind == 7)) kind = 1;
    switch (kind) {
      case 0: {
        auto v = random_vector(rng);
        const uint64_t n = engine.create_node(op, v, "c" + std::to_string(op));
        model.nodes[n] = {v, "c" + std::to_string(op), false};
        all.push_back(n);
        break;
      }
      case 1: {
        auto v = random_vector(rng);
        const uint64_t n = engine.insert(op, v, op % 2 ? "i" : "");
        model.nodes[n] = {v, op % 2 ? "i" : "", true};
        all.push_back(n);
        break;
      }
      case 2: {
        std::vector<float> rows;
        for (int r = 0; r < 4; ++r) {
          auto v = random_vector(rng);
          rows.insert(rows.end(), v.begin(), v.end());
        }
        std::vector<uint64_t> ids(4, op);
        const auto got = engine.insert_batch(ids.data(), 4, rows.data(), 4, kDim, {"b"});
        for (int r = 0; r < 4; ++r) {
          model.nodes[got[r]] = {std::vector<float>(rows.begin() + r * kDim, rows.begin() + (r + 1) * kDim),
                                 r == 0 ? "b" : "", true};
          all.push_back(got[r]);
        }
        break;
      }
      case 3: {
        const uint64_t s = pick(), t = pick();
        const float w = static_cast<float>(rng() % 100) / 10.0f;
        engine.add_edge(s, t, w);
        model.edges[s].emplace_back(t, w);
        break;
      }
      case 4: {
        const uint64_t n = pick();
        const std::string key = "k" + std::to_string(rng() % 3), value = "v" + std::to_string(op);
        engine.set_metadata(n, key, value);
        model.metadata[{n, key}] = value;
        break;
      }
      case 5: {
        const uint64_t n = pick();
        engine.delete_node(n);
        model.deleted.insert(n);
        break;
      }
      case 6: {
        const uint64_t n = pick();
        engine.init_hnsw(n);
        model.hand_made_links = true;
        break;
      }
      case 7:
        engine.add_hnsw_link(pick(), 0, pick(), 0.5f);
        model.hand_made_links = true;
        break;
      default: {
        const uint64_t old = pick();
        auto v = random_vector(rng);
        const uint64_t n = engine.update_node(old, op, v, "u");
        model.deleted.insert(old);
        model.nodes[n] = {v, "u", true};
        all.push_back(n);
      }
    }
    after.push_back(model);
    recorder.ops_returned = after.size();
  }
  crash_point_observer = nullptr;
  expect_sound(engine);
  ASSERT_GT(recorder.images.size(), 100u);

  for (const Image& image : recorder.images) {
    SCOPED_TRACE("image after " + std::to_string(image.ops_returned) + " returned operations");
    std::vector<uint8_t> file(kBuffer);
    std::copy(image.bytes.begin(), image.bytes.end(), file.begin());
    Engine reopened{std::span<uint8_t>(file), DistanceMetric::L2, OpenOptions{.seed = 1}};
    expect_sound(reopened);
    if (image.ops_returned == 0) continue;
    const Model& m = after[image.ops_returned - 1];
    for (const auto& [offset, state] : m.nodes) {
      const Node node = find_node(reopened.region(), offset);
      ASSERT_TRUE(node) << offset;
      EXPECT_TRUE(std::equal(state.vector.begin(), state.vector.end(), node.values));
      EXPECT_EQ(reopened.get_text(offset), state.text);
      EXPECT_EQ(reopened.is_deleted(offset), m.deleted.count(offset) != 0 || reopened.is_deleted(offset));
      if (m.deleted.count(offset)) EXPECT_TRUE(reopened.is_deleted(offset));
    }
    for (const auto& [source, expected] : m.edges) {
      const auto got = edge_entries(reopened.region(), find_node(reopened.region(), source).edges());
      ASSERT_GE(got.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i].target, expected[i].first);
        EXPECT_EQ(got[i].weight, expected[i].second);
      }
    }
    for (const auto& [key, value] : m.metadata) {
      // The operation under way may have set a newer value.
      const std::string now = reopened.get_metadata(key.first, key.second);
      if (now != value) EXPECT_EQ(now.substr(0, 1), "v");
    }
    // Every live inserted node is found by its own vector.
    for (const auto& [offset, state] : m.nodes) {
      if (m.hand_made_links || !state.indexed || reopened.is_deleted(offset)) continue;
      const auto hits = reopened.search_knn(state.vector.data(), kDim, 1, 200);
      ASSERT_FALSE(hits.empty());
      EXPECT_EQ(hits[0].second, 0.0f);
    }
    reopened.insert(7, std::vector<float>(kDim, 0.25f), "after");
    expect_sound(reopened);
  }
}

}  // namespace
}  // namespace quarnel::testing

namespace quarnel::testing {
namespace {

// A full file stops an insertion part way; the failed row leaves nothing
// behind, the rows before it stay, and the database stays sound.
TEST(Crash, FailedInsertionLeavesNoPartialNode) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    std::vector<uint8_t> buffer(160 << 10);
    Engine e{std::span<uint8_t>(buffer), DistanceMetric::L2, OpenOptions{.seed = 3}};
    std::mt19937 rng(8);
    std::vector<float> rows;
    for (int i = 0; i < 400 * 8; ++i) rows.push_back(std::uniform_real_distribution<float>(0, 1)(rng));
    std::vector<uint64_t> ids(400, 1);
    uint64_t inserted = 0;
    try {
      if (batch) {
        e.insert_batch(ids.data(), 400, rows.data(), 400, 8, {});
      } else {
        for (; inserted < 400; ++inserted) e.insert(1, std::span(rows.data() + inserted * 8, 8), "");
      }
      FAIL() << "the file never filled up";
    } catch (const std::runtime_error& err) {
      EXPECT_STREQ(err.what(), "Disk Full: Increase file size");
    }
    if (batch) inserted = e.total_count();
    EXPECT_GT(inserted, 10u);
    EXPECT_EQ(e.total_count(), inserted);
    EXPECT_EQ(e.get_all_node_offsets().size(), inserted);
    expect_sound(e);
    // Every stored row is found by its own vector.
    size_t found = 0;
    for (uint64_t i = 0; i < inserted; ++i) {
      const auto hit = e.search_knn(rows.data() + i * 8, 8, 1, 100);
      found += !hit.empty() && hit[0].second == 0.0f;
    }
    EXPECT_EQ(found, inserted);
  }
}

// Undoing a failed insertion once also cleared write_in_progress, so the
// header claimed a finished write over the failure.
TEST(Crash, FailedInsertionLeavesWriteInProgressSet) {
  std::vector<uint8_t> buffer(64 << 10);
  Engine e{std::span<uint8_t>(buffer), DistanceMetric::L2, OpenOptions{.seed = 3}};
  const std::vector<float> v(8, 0.5f);
  EXPECT_THROW(for (int i = 0; i < 1000; ++i) e.insert(1, v, ""), std::runtime_error);
  EXPECT_NE(e.region().header().state_bits & kWriteInProgress, 0u);
  EXPECT_FALSE(e.is_valid());
  expect_sound(e);
}

}  // namespace
}  // namespace quarnel::testing
