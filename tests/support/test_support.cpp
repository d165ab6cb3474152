/*
 * Provides fixtures and reference answers for tests: scratch directories, whole-file byte reads
 * and writes, database check results turned into test failures, and seeded vectors with a
 * brute-force neighbour search. The generated vectors are row-major, the layout the search expects
 * when given the same dim. The random generator is local to each call, so equal arguments repeat
 * the same data within one build.
 */
#include "test_support.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>

namespace quarnel::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/quarnel-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which matters inside a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void expect_sound(const Engine& engine) {
  const CheckReport report = check_database(engine.region());
  // ADD_FAILURE is non-fatal, so one run lists every violation.
  for (const std::string& v : report.violations) ADD_FAILURE() << "check: " << v;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<float> clustered_vectors(uint32_t n, uint32_t dim, uint32_t clusters, uint32_t seed,
                                     bool normalise) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(size_t{clusters} * dim);
  for (float& c : centres) c = normal(rng) * 3.0f;
  std::vector<float> out(size_t{n} * dim);
  for (uint32_t i = 0; i < n; ++i) {
    // clusters must be nonzero here.
    const uint32_t c = rng() % clusters;
    float norm = 0.0f;
    for (uint32_t j = 0; j < dim; ++j) {
      float v = centres[size_t{c} * dim + j] + normal(rng);
      out[size_t{i} * dim + j] = v;
      norm += v * v;
    }
    // An all-zero row stays zero instead of being divided by zero.
    if (normalise && norm > 0.0f) {
      for (uint32_t j = 0; j < dim; ++j) out[size_t{i} * dim + j] /= std::sqrt(norm);
    }
  }
  return out;
}

std::vector<uint32_t> exact_knn(const std::vector<float>& data, uint32_t dim, const float* query,
                                uint32_t k, DistanceMetric metric) {
  const uint32_t n = static_cast<uint32_t>(data.size() / dim);
  std::vector<double> d(n);
  for (uint32_t i = 0; i < n; ++i) {
    double dot = 0.0, l2 = 0.0;
    for (uint32_t j = 0; j < dim; ++j) {
      const double a = query[j], b = data[size_t{i} * dim + j];
      dot += a * b;
      l2 += (a - b) * (a - b);
    }
    // Smaller must mean nearer: a dot product of 0.8 becomes 0.2 for COSINE and -0.8 for the last
    // case. COSINE divides by no norms, so it expects unit-length inputs.
    d[i] = metric == DistanceMetric::L2 ? l2 : metric == DistanceMetric::COSINE ? 1.0 - dot : -dot;
  }
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Only the first min(k, n) places are sorted; tied rows have no guaranteed order.
  std::partial_sort(order.begin(), order.begin() + std::min(k, n), order.end(),
                    [&](uint32_t a, uint32_t b) { return d[a] < d[b]; });
  order.resize(std::min(k, n));
  return order;
}

}  // namespace quarnel::testing
