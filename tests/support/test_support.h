// Helpers shared by the C++ tests: temporary files, the whole-file check
// after each scenario that writes, and seeded data.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "db/engine.h"

namespace quarnel::testing {

// A fresh directory under TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Fails the current test with the check's violations, if any.
void expect_sound(const Engine& engine);

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// n vectors of dim values drawn from `clusters` Gaussian clusters, row-major.
std::vector<float> clustered_vectors(uint32_t n, uint32_t dim, uint32_t clusters, uint32_t seed,
                                     bool normalise = false);

// Exact k nearest rows of data to query under metric (ascending).
std::vector<uint32_t> exact_knn(const std::vector<float>& data, uint32_t dim, const float* query,
                                uint32_t k, DistanceMetric metric);

}  // namespace quarnel::testing
