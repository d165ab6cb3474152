// Crash images: a scenario of every kind of write runs over a heap buffer;
// at crash points inside the writes (allocations and publications) an image
// of the buffer is kept, as a killed process would leave the file. Each
// image must reopen sound, with every operation that had returned intact,
// and stay usable.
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

namespace quarnel::testing {
namespace {

// Images of a database killed in the middle of a batch, then of its
// reopening killed in the middle of the repair.
struct BatchCrash : CrashPointObserver {
  std::vector<uint8_t>* memory = nullptr;
  std::vector<std::vector<uint8_t>> images;
  void at_crash_point() override { images.push_back(*memory); }
};

std::vector<uint8_t> database_with_a_killed_batch(std::vector<uint64_t>& acknowledged) {
  std::vector<uint8_t> memory(4 << 20);
  Engine e{std::span<uint8_t>(memory), DistanceMetric::L2, OpenOptions{.seed = 21}};
  const auto rows = clustered_vectors(400, 4, 6, 31);
  std::vector<uint64_t> ids(400);
  acknowledged = e.insert_batch(ids.data(), 300, rows.data(), 300, 4, {});
  BatchCrash crash;
  crash.memory = &memory;
  crash_point_observer = &crash;
  e.insert_batch(ids.data(), 100, rows.data() + 300 * 4, 100, 4, {});
  crash_point_observer = nullptr;
  return crash.images[crash.images.size() / 2];  // half the batch in place
}

TEST(Crash, RepairKilledMidwayKeepsTheFreeSpace) {
  std::vector<uint64_t> acknowledged;
  std::vector<uint8_t> killed = database_with_a_killed_batch(acknowledged);
  BatchCrash during_repair;
  during_repair.memory = &killed;
  crash_point_observer = &during_repair;
  { Engine reopened{std::span<uint8_t>(killed), DistanceMetric::L2, OpenOptions{.seed = 1}}; }
  crash_point_observer = nullptr;
  ASSERT_GT(during_repair.images.size(), 2u);
  for (auto& image : during_repair.images) {
    Engine again{std::span<uint8_t>(image), DistanceMetric::L2, OpenOptions{.seed = 2}};
    expect_sound(again);
    EXPECT_LT(again.region().header().write_offset, image.size() / 2);
    for (uint64_t n : acknowledged) ASSERT_TRUE(find_node(again.region(), n));
  }
}

// The batch's back-links re-selected full lists in place; rolling it back
// takes its nodes out of those lists, which can leave a node that lost its
// only way in. After the repair every live node is found by its vector.
TEST(Crash, EveryLiveIndexedNodeIsReachableAfterARepair) {
  std::vector<uint64_t> acknowledged;
  std::vector<uint8_t> killed = database_with_a_killed_batch(acknowledged);
  Engine reopened{std::span<uint8_t>(killed), DistanceMetric::L2, OpenOptions{.seed = 1}};
  expect_sound(reopened);
  for (uint64_t n : acknowledged) {
    const std::span<float> v = reopened.vector_of(n);
    const auto hits = reopened.search_knn(v.data(), 4, 1, 400);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].second, 0.0f) << n << " is not reachable";
  }
}

}  // namespace
}  // namespace quarnel::testing

namespace quarnel::testing {
namespace {

// Offsets that a walk of the level-0 lists from the entry point reaches.
std::set<uint64_t> level0_reach(const Engine& e) {
  const IndexStore store(e.region());
  std::set<uint64_t> seen{store.entry_point()};
  std::vector<uint64_t> todo{store.entry_point()};
  while (!todo.empty()) {
    const Node n = store.node(todo.back());
    todo.pop_back();
    if (!n || store.top_level(n) < 0) continue;
    for (const LevelEntry& entry : store.neighbours(n, 0)) {
      if (seen.insert(entry.node).second) todo.push_back(entry.node);
    }
  }
  return seen;
}

struct LastImage : CrashPointObserver {
  std::vector<uint8_t>* memory = nullptr;
  std::vector<uint8_t> header;
  void at_crash_point() override { header.assign(memory->begin(), memory->begin() + kHeaderSize); }
};

// Inserts row and returns the header as a kill at the insertion's last step
// leaves it: the recovery point before the insertion, write_in_progress set.
std::vector<uint8_t> header_of_killed_insertion(std::vector<uint8_t>& memory, Engine& e,
                                                std::span<const float> row, uint64_t& added) {
  LastImage kill;
  kill.memory = &memory;
  crash_point_observer = &kill;
  added = e.insert(9, row, "");
  crash_point_observer = nullptr;
  return kill.header;
}

// A repair after a killed insertion left a node that had lost its last
// level-0 way in (re-selected away) out of every search: its links on level 1
// made a walk over all levels find it, so it was not wired again.
TEST(Crash, NodeReachableOnlyAboveLevelZeroIsWiredAgain) {
  std::vector<uint8_t> memory(4 << 20), image;
  uint64_t lost = 0, added = 0;
  {
    Engine e{std::span<uint8_t>(memory), DistanceMetric::L2, OpenOptions{.seed = 5}};
    const auto rows = clustered_vectors(301, 4, 6, 17);
    std::vector<uint64_t> ids(301);
    e.insert_batch(ids.data(), 300, rows.data(), 300, 4, {});
    const IndexStore store(e.region());
    for (uint64_t n : e.get_all_node_offsets()) {
      if (n != store.entry_point() && store.top_level(store.node(n)) >= 1) lost = n;
    }
    ASSERT_NE(lost, 0u);
    const auto header =
        header_of_killed_insertion(memory, e, std::span<const float>(rows.data() + 300 * 4, 4), added);
    // Re-selections (this one's or earlier ones') took every level-0 link
    // to `lost` away; its links on level 1 stay.
    for (uint64_t n : e.get_all_node_offsets()) {
      LevelList* list = store.list_in(store.level_slot(store.node(n), 0));
      if (list == nullptr) continue;
      const std::span<LevelEntry> entries = slots(*list);
      for (uint32_t i = 0; i < list->count; ++i) {
        if (entries[i].node == lost) entries[i--] = entries[--list->count];
      }
    }
    ASSERT_FALSE(level0_reach(e).count(lost));
    image = memory;
    std::copy(header.begin(), header.end(), image.begin());
  }
  Engine reopened{std::span<uint8_t>(image), DistanceMetric::L2, OpenOptions{.seed = 1}};
  expect_sound(reopened);
  EXPECT_FALSE(find_node(reopened.region(), added));
  EXPECT_TRUE(level0_reach(reopened).count(lost));
}

// A node far from all others keeps only its nearest neighbour, whose full
// list re-selects it away again: the repair wired such a node again and left
// it without a way in. Here the neighbour is the centre of a star of 16
// nodes that each link to the centre alone, so the centre's list keeps all
// 16 and drops the far node whenever it is re-selected. The way in is a
// free slot in a star's list or, with every star's list filled with the
// other stars, the place of a star that other lists also name.
TEST(Crash, FarNodeWhoseBackLinksAreReselectedAwayGetsAWayIn) {
  constexpr uint32_t kWide = 24;
  for (const bool full_lists : {false, true}) {
    SCOPED_TRACE(full_lists ? "every list full" : "stars with free slots");
    std::vector<uint8_t> memory(1 << 20), image;
    uint64_t far = 0, added = 0;
    {
      Engine e{std::span<uint8_t>(memory), DistanceMetric::L2, OpenOptions{.seed = 3}};
      std::vector<float> point(kWide, 0.0f);
      const uint64_t centre = e.insert(1, point, "");
      std::vector<uint64_t> stars;
      for (uint32_t i = 0; i < 16; ++i) {
        std::vector<float> star(kWide, 0.0f);
        star[i] = 0.1f;
        stars.push_back(e.insert(2, star, ""));
      }
      point[20] = 30.0f;
      far = e.insert(3, point, "");
      ASSERT_FALSE(level0_reach(e).count(far)) << "the insertion itself left a way in";
      const IndexStore store(e.region());
      for (uint64_t s : full_lists ? stars : std::vector<uint64_t>{}) {
        LevelList* list = store.list_in(store.level_slot(store.node(s), 0));
        ASSERT_NE(list, nullptr);
        const std::span<LevelEntry> entries = slots(*list);
        ASSERT_EQ(list->capacity, 16u);
        list->count = 0;
        for (uint64_t other : stars) {
          if (other != s) entries[list->count++] = {other, 0.02f, 0};
        }
        entries[list->count++] = {centre, 0.01f, 0};
      }
      point[20] = 0.0f;
      point[22] = 0.5f;
      const auto header = header_of_killed_insertion(memory, e, point, added);
      image = memory;
      std::copy(header.begin(), header.end(), image.begin());
    }
    Engine reopened{std::span<uint8_t>(image), DistanceMetric::L2, OpenOptions{.seed = 1}};
    expect_sound(reopened);
    const std::set<uint64_t> reach = level0_reach(reopened);
    for (uint64_t n : reopened.get_all_node_offsets()) EXPECT_TRUE(reach.count(n)) << n;
    EXPECT_TRUE(reach.count(far));
  }
}

}  // namespace
}  // namespace quarnel::testing
