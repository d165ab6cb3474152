// Fuzz target: the input bytes are a database file. They are padded with
// zeros to at least the 4096-byte header, or cut to kMaxImage (an input whose
// length is a multiple of 8 also gets kRoom zeros after it), and copied into
// a heap buffer of exactly that size; the engine opens it (or refuses it
// with std::runtime_error) and every operation runs on it
// (hostile::exercise). Any other exception aborts; an access outside the
// buffer is caught by AddressSanitizer.
//
// Seed corpus: `quarnel_fuzz --write-corpus=DIR` writes valid databases of
// every record kind (closed, copied while open, and rolled back) into DIR
// and exits; tests/fuzz/corpus holds its output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "hostile.h"

namespace {

constexpr size_t kMaxImage = 256 * 1024;
constexpr size_t kRoom = 16 * 1024;

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void write_corpus(const std::string& dir) {
  using quarnel::DistanceMetric;
  using quarnel::hostile::Recipe;
  struct Seed {
    const char* name;
    Recipe recipe;
    bool variants;  // also the copy taken while open and the rolled-back one
  };
  const Seed seeds[] = {
      {"tiny-l2", {DistanceMetric::L2, 2, 2, 2, 1, 2, 2, 21, 512}, true},
      {"small-cosine", {DistanceMetric::COSINE, 4, 6, 4, 2, 6, 6, 22, 1024}, true},
      {"small-ip", {DistanceMetric::INNER_PRODUCT, 3, 4, 4, 3, 8, 8, 23, 1024}, false},
      {"mixed-l2", {DistanceMetric::L2, 8, 10, 8, 4, 12, 10, 24, 4096}, true},
      {"wide-cosine", {DistanceMetric::COSINE, 24, 16, 16, 4, 20, 16, 25, 4096}, false},
      {"large-l2", {DistanceMetric::L2, 32, 40, 48, 6, 40, 30, 26, 8192}, false},
  };
  size_t written = 0;
  for (const Seed& s : seeds) {
    const auto built = quarnel::hostile::build_database(s.recipe);
    write_file(dir + "/" + s.name + ".db", built.closed);
    ++written;
    if (s.variants) {
      write_file(dir + "/" + s.name + "-open.db", built.open_copy);
      write_file(dir + "/" + s.name + "-rolled-back.db", built.rolled_back);
      written += 2;
    }
  }
  // A database with nothing in it yet.
  std::vector<uint8_t> empty(8192);
  { quarnel::Engine e(std::span<uint8_t>(empty), DistanceMetric::L2, {}); }
  write_file(dir + "/empty.db", empty);
  std::printf("wrote %zu databases into %s\n", written + 1, dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string flag = "--write-corpus=";
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = (*argv)[i];
    if (arg.rfind(flag, 0) == 0) {
      write_corpus(arg.substr(flag.size()));
      std::exit(0);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t n = size < quarnel::kHeaderSize ? quarnel::kHeaderSize : size > kMaxImage ? kMaxImage : size;
  // A file whose length is a multiple of 8 (as every file the engine writes)
  // gets room to grow: the engine takes a file longer than its header's
  // file_size as allocatable space, so the writers get past "Disk Full".
  if (size % 8 == 0) n += kRoom;
  std::unique_ptr<uint8_t[]> image(new uint8_t[n]);  // exactly n bytes: overruns are seen
  const size_t copied = size < n ? size : n;
  if (copied != 0) std::memcpy(image.get(), data, copied);
  std::memset(image.get() + copied, 0, n - copied);
  const auto out = quarnel::hostile::exercise(std::span<uint8_t>(image.get(), n));
  if (!out.violations.empty()) {
    for (const std::string& v : out.violations) std::fprintf(stderr, "violation: %s\n", v.c_str());
    std::abort();
  }
  return 0;
}
