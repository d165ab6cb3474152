// Hostile files: valid databases of every record kind are built in heap
// buffers, copies are damaged (each field of each structure set to boundary
// values, the file cut or lengthened, random bytes changed with fixed seeds),
// and each image is opened over a buffer of its exact size and exercised with
// every operation (tests/fuzz/hostile.h). An image is refused with
// std::runtime_error or opened; no operation may throw anything but
// std::runtime_error (and std::length_error for a negative k), and no access
// may leave the buffer (run under AddressSanitizer to see the overruns).
//
// A crash names its image on stderr. QUARNEL_HOSTILE_ONLY=<part of a name>
// runs only the matching images; QUARNEL_HOSTILE_FORK=1 runs each image in a
// child process, so that one run lists every image that crashes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>

#include "hostile.h"
#include "test_support.h"

extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*)(void));

namespace quarnel::testing {
namespace {

using hostile::Built;
using hostile::Kind;
using hostile::Layout;
using hostile::Recipe;

char current_image[512];

void say_current_image() {
  const char prefix[] = "\nhostile image under test: ";
  (void)!write(2, prefix, sizeof(prefix) - 1);
  (void)!write(2, current_image, strlen(current_image));
  (void)!write(2, "\n", 1);
}

void on_fatal_signal(int sig) {
  say_current_image();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Names the image under test when the process dies: through the sanitizer's
// death callback when a sanitizer runs (its own handlers report the crash),
// through signal handlers otherwise.
void name_images_on_death() {
  static bool done = false;
  if (done) return;
  done = true;
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(say_current_image);
    return;
  }
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, on_fatal_signal);
}

struct Tally {
  size_t tried = 0, opened = 0, refused = 0, crashed = 0;
};

class Runner {
 public:
  explicit Runner(const char* test) : test_(test) {
    name_images_on_death();
    if (const char* only = std::getenv("QUARNEL_HOSTILE_ONLY")) only_ = only;
    const char* fork_each = std::getenv("QUARNEL_HOSTILE_FORK");
    fork_ = fork_each != nullptr && std::string(fork_each) == "1";
  }

  ~Runner() {
    std::cout << "[ hostile  ] " << test_ << ": " << tally_.tried << " images tried, "
              << tally_.opened << " opened, " << tally_.refused << " refused";
    if (fork_) std::cout << ", " << tally_.crashed << " crashed";
    std::cout << std::endl;
    ::testing::Test::RecordProperty("images_tried", static_cast<int>(tally_.tried));
  }

  // Runs one image: src copied into a heap buffer of exactly `size` bytes
  // (cut, or lengthened with zeros).
  void run(const std::string& name, std::span<const uint8_t> src, size_t size,
           const std::function<void(std::span<uint8_t>)>& damage, std::span<const uint64_t> known) {
    if (!only_.empty() && name.find(only_) == std::string::npos) return;
    ++tally_.tried;
    std::vector<uint8_t> image(size);  // allocated at exactly size bytes
    std::memcpy(image.data(), src.data(), std::min(size, src.size()));
    damage(image);
    std::snprintf(current_image, sizeof(current_image), "%s", name.c_str());
    if (fork_) {
      run_in_child(name, image, known);
      return;
    }
    const hostile::Outcome out = hostile::exercise(image, known);
    (out.opened ? tally_.opened : tally_.refused)++;
    for (const std::string& v : out.violations) ADD_FAILURE() << name << ": " << v;
  }

 private:
  void run_in_child(const std::string& name, std::span<uint8_t> image, std::span<const uint64_t> known) {
    std::cout.flush();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const hostile::Outcome out = hostile::exercise(image, known);
      for (const std::string& v : out.violations) std::cerr << name << ": " << v << "\n";
      std::cerr.flush();
      _exit(!out.violations.empty() ? 3 : out.opened ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) <= 1) {
      (WEXITSTATUS(status) == 0 ? tally_.opened : tally_.refused)++;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
      ADD_FAILURE() << name << ": an operation threw what it must not (see stderr)";
    } else {
      ++tally_.crashed;
      ADD_FAILURE() << name << ": crashed ("
                    << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "exit " + std::to_string(WEXITSTATUS(status)))
                    << ")";
    }
  }

  const char* test_;
  std::string only_;
  bool fork_ = false;
  Tally tally_;
};

struct Base {
  const char* metric_name;
  Built built;
  Layout layout;
  std::vector<uint64_t> known;
};

// One database per metric, each with every record kind.
const std::vector<Base>& bases() {
  static const std::vector<Base> all = [] {
    std::vector<Base> out;
    const std::pair<DistanceMetric, const char*> metrics[] = {
        {DistanceMetric::L2, "l2"}, {DistanceMetric::COSINE, "cosine"},
        {DistanceMetric::INNER_PRODUCT, "ip"}};
    uint32_t seed = 11;
    for (auto [metric, name] : metrics) {
      Recipe r;
      r.metric = metric;
      r.seed = seed++;
      Base b{name, hostile::build_database(r), {}, {}};
      b.layout = hostile::scan(b.built.closed);
      b.known = b.layout.all_offsets();
      out.push_back(std::move(b));
    }
    return out;
  }();
  return all;
}

TEST(Hostile, BuiltDatabasesAreSoundAndHoldEveryRecordKind) {
  for (const Base& b : bases()) {
    SCOPED_TRACE(b.metric_name);
    std::vector<uint8_t> copy = b.built.closed;
    Engine e(std::span<uint8_t>(copy), DistanceMetric::COSINE, OpenOptions{.seed = 1});
    expect_sound(e);
    const Layout& l = b.layout;
    EXPECT_GE(l.nodes.size(), 20u);
    EXPECT_FALSE(l.texts.empty());
    EXPECT_FALSE(l.edge_lists.empty());
    EXPECT_FALSE(l.link_blocks.empty());
    EXPECT_FALSE(l.level_lists.empty());
    EXPECT_FALSE(l.metadata.empty());
    EXPECT_LT(e.count(), e.total_count());  // tombstones
    // The images that open with a repair are sound after it.
    for (const auto* image : {&b.built.open_copy, &b.built.rolled_back}) {
      std::vector<uint8_t> repaired = *image;
      Engine r(std::span<uint8_t>(repaired), DistanceMetric::COSINE, OpenOptions{.seed = 1});
      expect_sound(r);
      EXPECT_GT(r.count(), 0u);
    }
  }
}

// Every located field set to every boundary value of its kind. Each pair is
// tried twice: on the closed image with the header checksum stored again (the
// opening trusts the damage), and on an image taken while open or rolled back
// (the opening repairs around it). The metrics share the pairs out.
TEST(Hostile, EveryFieldAtEveryBoundaryValue) {
  Runner runner("fields");
  for (size_t m = 0; m < bases().size(); ++m) {
    const Base& b = bases()[m];
    const Layout& l = b.layout;
    for (size_t fi = 0; fi < l.fields.size(); ++fi) {
      const hostile::Field& f = l.fields[fi];
      const auto values = hostile::boundary_values(f.kind, l, f.at, b.built.closed.size());
      for (size_t vi = 0; vi < values.size(); ++vi) {
        if ((fi + vi) % bases().size() != m) continue;
        const uint64_t value = values[vi];
        const std::string what = std::string(b.metric_name) + " " + f.name + "=" + std::to_string(value);
        const bool is_checksum = f.name == "header.checksum";
        runner.run(what + " (closed, resealed)", b.built.closed, b.built.closed.size(),
                   [&](std::span<uint8_t> img) {
                     hostile::put(img, f.at, f.width, value);
                     if (!is_checksum) hostile::reseal(img);
                   },
                   b.known);
        const bool rolled = vi % 2 != 0;
        const auto& repaired = rolled ? b.built.rolled_back : b.built.open_copy;
        runner.run(what + (rolled ? " (rolled back)" : " (open copy)"), repaired, repaired.size(),
                   [&](std::span<uint8_t> img) { hostile::put(img, f.at, f.width, value); }, b.known);
      }
    }
  }
}

// The file cut short or lengthened, and bytes that are no database at all.
TEST(Hostile, FileLengths) {
  Runner runner("lengths");
  for (const Base& b : bases()) {
    const uint64_t wo = b.layout.write_offset, fs = b.layout.file_size;
    for (const auto* image : {&b.built.closed, &b.built.rolled_back}) {
      const char* state = image == &b.built.closed ? "closed" : "rolled back";
      for (uint64_t size : {uint64_t{4095}, uint64_t{4096}, uint64_t{4097}, wo - 1, wo, wo + 1, fs - 1,
                            fs + 1, fs + 64, fs + 4096}) {
        runner.run(std::string(b.metric_name) + " " + state + " length " + std::to_string(size), *image,
                   size, [](std::span<uint8_t>) {}, b.known);
      }
      // file_size in the header reaching exactly to the end of a longer file.
      runner.run(std::string(b.metric_name) + " " + state + " length+4096 file_size=length", *image,
                 fs + 4096,
                 [&](std::span<uint8_t> img) {
                   hostile::put(img, 16, 8, img.size());
                   hostile::reseal(img);
                 },
                 b.known);
    }
  }
  std::mt19937 rng(5);
  std::vector<uint8_t> noise(3 * 4096);
  for (uint8_t& byte : noise) byte = static_cast<uint8_t>(rng());
  runner.run("noise without magic", noise, noise.size(), [](std::span<uint8_t>) {}, {});
  runner.run("noise with magic", noise, noise.size(),
             [](std::span<uint8_t> img) { hostile::put(img, 0, 4, kMagic); }, {});
  runner.run("zeros", noise, 8192, [](std::span<uint8_t> img) { std::fill(img.begin(), img.end(), 0); }, {});
}

// Random damage with fixed seeds on each image of each base.
TEST(Hostile, RandomDamage) {
  Runner runner("random");
  constexpr uint32_t kSeedsPerImage = 120;
  uint32_t seed = 1000;
  for (const Base& b : bases()) {
    for (const auto* image : {&b.built.closed, &b.built.open_copy, &b.built.rolled_back}) {
      const char* state = image == &b.built.closed      ? "closed"
                          : image == &b.built.open_copy ? "open copy"
                                                        : "rolled back";
      for (uint32_t i = 0; i < kSeedsPerImage; ++i, ++seed) {
        runner.run(std::string(b.metric_name) + " " + state + " scramble seed " + std::to_string(seed),
                   *image, image->size(),
                   [&](std::span<uint8_t> img) { hostile::scramble(img, b.layout.write_offset, seed); },
                   b.known);
      }
    }
  }
}

}  // namespace
}  // namespace quarnel::testing
