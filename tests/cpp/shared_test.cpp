// Engines sharing one file, in one process: writer threads on one engine,
// reader threads on another (two mappings, the cross-process protocol) or
// on the same one (one mapping, without the in-process reader lock: the
// variant that ThreadSanitizer can follow).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/engine.h"
#include "test_support.h"

namespace quarnel {
namespace {

using testing::TempDir;

constexpr uint64_t kSize = 8 << 20;
constexpr uint32_t kDim = 16;
constexpr int kWriters = 2, kReaders = 3, kRowsPerWriter = 150;

OpenOptions shared_options() {
  OpenOptions o;
  o.shared = true;
  o.seed = 7;
  return o;
}

std::vector<float> row(uint64_t id) {
  std::mt19937 rng(static_cast<uint32_t>(id));
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  return v;
}

// The acknowledged writes, in the order their calls returned.
struct Acknowledged {
  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint64_t>> nodes;  // offset, id
  void add(uint64_t offset, uint64_t id) {
    std::lock_guard guard(mutex);
    nodes.emplace_back(offset, id);
  }
  std::vector<std::pair<uint64_t, uint64_t>> snapshot() {
    std::lock_guard guard(mutex);
    return nodes;
  }
};

// Writers insert, tag, link and delete on `writing`; readers search,
// enumerate and read on `reading` and check that everything they meet is a
// whole node (its id names its text and its vector) and that every node
// acknowledged before
// a read began is found by it.
void run_writers_and_readers(Engine& writing, const Engine& reading) {
  Acknowledged acked;
  std::atomic<int> writers_left{kWriters};
  std::atomic<uint64_t> faults{0}, missed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRowsPerWriter; ++i) {
        const uint64_t id = uint64_t(w) * 100000 + i + 1;
        const uint64_t at = writing.insert(id, row(id), "t" + std::to_string(id));
        writing.set_metadata(at, "writer", std::to_string(w));
        if (i % 10 == 0) {
          writing.begin_scope();
          const uint64_t other = writing.insert(id + 50000, row(id + 50000), "");
          writing.add_edge(at, other, 0.5f);
          writing.delete_node(other);
          writing.end_scope();
        }
        acked.add(at, id);
      }
      writers_left.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (writers_left.load() > 0) {
        const auto before = acked.snapshot();
        const std::vector<uint64_t> all = reading.get_all_node_offsets();
        const std::set<uint64_t> seen(all.begin(), all.end());
        for (const auto& [offset, id] : before) {
          if (!seen.count(offset)) missed.fetch_add(1);
        }
        for (uint64_t offset : all) {
          const uint64_t id = reading.get_id(offset);
          const std::string_view text = reading.get_text(offset);
          if (!text.empty() && text != "t" + std::to_string(id)) faults.fetch_add(1);
        }
        if (!before.empty()) {
          const auto& [offset, id] = before.back();
          // Every hit is a whole node of an acknowledged or a committed write.
          const SearchResult found = reading.search_knn(row(id).data(), kDim, 10, 64);
          if (found.empty()) missed.fetch_add(1);
          for (const auto& [hit, distance] : found) {
            const uint64_t hit_id = reading.get_id(hit);
            if (reading.vector_of(hit)[0] != row(hit_id)[0]) faults.fetch_add(1);
          }
          if (reading.get_metadata(offset, "writer").empty()) missed.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0u);
  EXPECT_EQ(missed.load(), 0u);
  EXPECT_EQ(reading.count(), uint64_t{kWriters} * kRowsPerWriter);
}

TEST(SharedFile, TwoEnginesOfOneProcessWriteAndReadAtOnce) {
  TempDir dir;
  const std::string path = dir.file("db");
  Engine writing(path, kSize, DistanceMetric::L2, shared_options());
  Engine reading(path, kSize, DistanceMetric::L2, shared_options());
  run_writers_and_readers(writing, reading);
  writing.close();
  testing::expect_sound(reading);
  reading.close();
  Engine reopened(path, kSize, DistanceMetric::L2);
  EXPECT_EQ(reopened.last_repair().nodes_cut, 0u);  // the last closer marked it clean
  testing::expect_sound(reopened);
}

TEST(SharedFile, OneEngineWritesAndReadsWithoutTheReaderLock) {
  TempDir dir;
  Engine engine(dir.file("db"), kSize, DistanceMetric::L2, shared_options());
  run_writers_and_readers(engine, engine);
  testing::expect_sound(engine);
}

TEST(SharedFile, ChangesSinceReportCommitsOfTheOtherEngine) {
  TempDir dir;
  const std::string path = dir.file("db");
  Engine a(path, kSize, DistanceMetric::L2, shared_options());
  Engine b(path, kSize, DistanceMetric::L2, shared_options());
  const uint64_t first = a.insert(1, row(1), "");
  const CommitToken token = b.commit_token();
  a.begin_scope();
  const uint64_t second = a.insert(2, row(2), "");
  a.delete_node(first);
  const Changes during = b.changes_since(token);  // nothing committed yet
  a.end_scope();
  const Changes after = b.changes_since(token);
  a.close();
  ASSERT_TRUE(during.next.has_value());
  EXPECT_TRUE(during.created.empty());
  EXPECT_TRUE(during.deleted.empty());
  ASSERT_TRUE(after.next.has_value());
  EXPECT_EQ(after.created, std::vector<uint64_t>{second});
  EXPECT_EQ(after.deleted, std::vector<uint64_t>{first});
  const Changes none = b.changes_since(*after.next);
  EXPECT_TRUE(none.created.empty() && none.deleted.empty() && none.next.has_value());
}

}  // namespace
}  // namespace quarnel
