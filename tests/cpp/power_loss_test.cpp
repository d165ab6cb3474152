// Power-loss images: between two flushes the disk holds the last flushed
// file plus any subset of the pages written since. At crash points inside
// a scenario of every kind of write, images are made of the flushed file
// plus random subsets of the changed pages; each must reopen sound, keep
// every node whose creation had been flushed, and stay usable.
#include <algorithm>
#include <map>

#include "graph/node.h"
#include "test_support.h"

namespace quarnel::testing {
namespace {

constexpr uint64_t kBuffer = 1 << 20;
constexpr uint64_t kPage = 4096;
constexpr uint32_t kDim = 5;

struct Image {
  std::vector<uint8_t> bytes;
  std::map<uint64_t, std::vector<float>> durable;  // nodes flushed before the image
};

class Disk : public CrashPointObserver {
 public:
  explicit Disk(const std::vector<uint8_t>& memory) : memory_(memory), flushed_(memory) {}

  // Flushing writes every changed page: the file's buffers are flushed whole.
  void at_flush() override {
    flushed_ = memory_;
    durable_ = nodes;
  }

  void at_crash_point() override {
    if (++calls_ % 4 != 0) return;
    std::vector<uint64_t> dirty;
    for (uint64_t p = 0; p < kBuffer; p += kPage) {
      if (!std::equal(memory_.begin() + p, memory_.begin() + p + kPage, flushed_.begin() + p)) {
        dirty.push_back(p);
      }
    }
    for (int subset = 0; subset < 3; ++subset) {
      Image image{flushed_, durable_};
      for (uint64_t p : dirty) {
        const bool written = subset == 0 ? false : subset == 1 ? true : (rng_() & 1) != 0;
        if (written) std::copy(memory_.begin() + p, memory_.begin() + p + kPage, image.bytes.begin() + p);
      }
      images.push_back(std::move(image));
    }
  }

  std::map<uint64_t, std::vector<float>> nodes;  // every node created so far
  std::vector<Image> images;

 private:
  const std::vector<uint8_t>& memory_;
  std::vector<uint8_t> flushed_;
  std::map<uint64_t, std::vector<float>> durable_;
  std::mt19937 rng_{5};
  size_t calls_ = 0;
};

TEST(PowerLoss, ImagesOfFlushedFilePlusAnySubsetOfPagesReopenSound) {
  std::vector<uint8_t> memory(kBuffer);
  auto engine = std::make_unique<Engine>(std::span<uint8_t>(memory), DistanceMetric::COSINE,
                                         OpenOptions{.seed = 2});
  Disk disk(memory);
  crash_point_observer = &disk;
  std::mt19937 rng(17);
  std::vector<uint64_t> all;
  auto vec = [&] {
    std::vector<float> v(kDim);
    for (float& x : v) x = std::uniform_real_distribution<float>(-1, 1)(rng);
    return v;
  };
  for (int op = 0; op < 90; ++op) {
    const int kind = all.size() < 3 ? 0 : static_cast<int>(rng() % 6);
    if (kind == 0 || kind == 1) {
      const auto v = vec();
      const uint64_t n = kind == 0 ? engine->insert(op, v, "t") : engine->create_node(op, v, "");
      disk.nodes[n] = v;
      all.push_back(n);
    } else if (kind == 2) {
      engine->add_edge(all[rng() % all.size()], all[rng() % all.size()], 0.5f);
    } else if (kind == 3) {
      engine->set_metadata(all[rng() % all.size()], "k", std::to_string(op));
    } else if (kind == 4) {
      engine->delete_node(all[rng() % all.size()]);
    } else {
      std::vector<float> rows;
      for (int r = 0; r < 3; ++r) {
        const auto v = vec();
        rows.insert(rows.end(), v.begin(), v.end());
      }
      std::vector<uint64_t> ids(3, op);
      const auto got = engine->insert_batch(ids.data(), 3, rows.data(), 3, kDim, {});
      for (int r = 0; r < 3; ++r) {
        disk.nodes[got[r]] = std::vector<float>(rows.begin() + r * kDim, rows.begin() + (r + 1) * kDim);
        all.push_back(got[r]);
      }
    }
  }
  engine.reset();
  crash_point_observer = nullptr;
  ASSERT_GT(disk.images.size(), 100u);

  for (size_t i = 0; i < disk.images.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    Image& image = disk.images[i];
    Engine reopened{std::span<uint8_t>(image.bytes), DistanceMetric::COSINE, OpenOptions{.seed = 1}};
    expect_sound(reopened);
    for (const auto& [offset, v] : image.durable) {
      const Node node = find_node(reopened.region(), offset);
      ASSERT_TRUE(node) << "flushed node " << offset << " lost";
      EXPECT_TRUE(std::equal(v.begin(), v.end(), node.values));
    }
    reopened.insert(1, std::vector<float>(kDim, 0.5f), "after");
    expect_sound(reopened);
  }
}

}  // namespace
}  // namespace quarnel::testing
