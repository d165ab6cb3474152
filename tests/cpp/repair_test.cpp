// Repair after a rollback: a reopening killed inside its repair is repaired
// again without losing the free space, and every live indexed node stays
// reachable on level 0 (index/reach.h), including the cases that once broke
// it.
#include <set>

#include "graph/node.h"
#include "index/index_store.h"
#include "index/reach.h"
#include "test_support.h"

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


// Offsets that a walk of the level-0 lists from the entry point reaches.
std::set<uint64_t> level0_reach(const Engine& e) {
  const Reach reach = walk_level0(e.region());
  return {reach.nodes.begin(), reach.nodes.end()};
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

namespace quarnel::testing {
namespace {

// The figures of the repair at an opening stay readable from the engine;
// a clean opening repairs nothing.
TEST(Crash, RepairFiguresAreKeptByTheEngine) {
  std::vector<uint64_t> acknowledged;
  std::vector<uint8_t> killed = database_with_a_killed_batch(acknowledged);
  {
    Engine reopened{std::span<uint8_t>(killed), DistanceMetric::L2, OpenOptions{.seed = 1}};
    const RepairStats& stats = reopened.last_repair();
    EXPECT_GT(stats.nodes_cut, 0u);
    EXPECT_GT(stats.fields_fixed + stats.entries_dropped, 0u);
  }
  Engine clean{std::span<uint8_t>(killed), DistanceMetric::L2, OpenOptions{.seed = 2}};
  const RepairStats& none = clean.last_repair();
  EXPECT_EQ(none.nodes_cut + none.fields_fixed + none.entries_dropped + none.nodes_rewired, 0u);
}

}  // namespace
}  // namespace quarnel::testing
