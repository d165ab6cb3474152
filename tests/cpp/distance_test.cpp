// Distance kernels: every variant this processor runs, against a float64
// reference, and the exact values the metrics promise.
#include <bit>
#include <cmath>

#include "index/distance.h"
#include "test_support.h"

namespace quarnel::testing {
namespace {

std::vector<const KernelSet*> variants() {
  std::vector<const KernelSet*> out = {&portable_kernels()};
  // A null set means this processor cannot run the variant, so the tests skip it instead of
  // failing.
  if (avx2_kernels()) out.push_back(avx2_kernels());
  if (avx512_kernels()) out.push_back(avx512_kernels());
  return out;
}

// Every length up to past the blocks of 32 and the tails, then common ones.
std::vector<uint32_t> dims_to_try() {
  std::vector<uint32_t> dims;
  for (uint32_t d = 0; d <= 40; ++d) dims.push_back(d);
  // 47 is one block of 32 and a tail of 15; 1000 is 31 blocks and a tail of 8.
  for (uint32_t d : {47u, 64u, 100u, 128u, 256u, 384u, 1000u, 1536u}) dims.push_back(d);
  return dims;
}

TEST(Distance, EveryVariantAgreesWithAPlainSum) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (const KernelSet* k : variants()) {
    for (uint32_t dim : dims_to_try()) {
      // Vectors end exactly at the end of their allocation, so an overrun
      // would be caught by the address checker.
      std::vector<float> a(dim), b(dim);
      for (uint32_t i = 0; i < dim; ++i) a[i] = u(rng), b[i] = u(rng);
      double dot = 0, l2 = 0, scale = 0;
      for (uint32_t i = 0; i < dim; ++i) {
        dot += double(a[i]) * b[i];
        l2 += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        // Sums the sizes of the terms, not the terms. A dot product can cancel to nearly 0 while
        // its rounding error still grows with the size of what was added.
        scale += std::abs(double(a[i]) * b[i]) + (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
      }
      // The + 1.0 keeps the tolerance above zero for dim 0, where scale is 0, and allows for the 1
      // in 1 - dot.
      const double tolerance = 1e-6 * (scale + 1.0);
      SCOPED_TRACE(std::string(k->name) + " dim " + std::to_string(dim));
      EXPECT_NEAR(k->dot_product(a.data(), b.data(), dim), dot, tolerance);
      EXPECT_NEAR(k->squared_l2(a.data(), b.data(), dim), l2, tolerance);
      // The table is indexed by metric code: 0 is 1 - dot, 1 the squared L2 distance, 2 the
      // negated dot product.
      EXPECT_NEAR(k->distance[0](a.data(), b.data(), dim), 1.0 - dot, tolerance);
      EXPECT_NEAR(k->distance[1](a.data(), b.data(), dim), l2, tolerance);
      EXPECT_NEAR(k->distance[2](a.data(), b.data(), dim), -dot, tolerance);
    }
  }
}

TEST(Distance, FourAtOnceGivesTheOneAtATimeBits) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (const KernelSet* k : variants()) {
    for (uint32_t dim : dims_to_try()) {
      std::vector<float> a(dim);
      std::vector<std::vector<float>> b(4, std::vector<float>(dim));
      for (uint32_t i = 0; i < dim; ++i) {
        a[i] = u(rng);
        for (auto& v : b) v[i] = u(rng);
      }
      // One NaN in the third vector must reach only four[2]. For dim 1 it lands at index 0; dim 0
      // has no place for it.
      if (dim > 0) b[2][dim / 2] = NAN;
      const float* vectors[4] = {b[0].data(), b[1].data(), b[2].data(), b[3].data()};
      for (int m = 0; m < 3; ++m) {
        SCOPED_TRACE(std::string(k->name) + " dim " + std::to_string(dim) + " metric " +
                     std::to_string(m));
        float four[4];
        k->distance4[m](a.data(), vectors, dim, four);
        for (int j = 0; j < 4; ++j) {
          // Compares bits because NaN never equals itself as a float, and because 0.0 and -0.0
          // would compare equal.
          EXPECT_EQ(std::bit_cast<uint32_t>(four[j]),
                    std::bit_cast<uint32_t>(k->distance[m](a.data(), vectors[j], dim)));
        }
      }
    }
  }
  // The lookup goes from a one-at-a-time function to its partner, so both must come from the
  // active set.
  for (uint32_t m = 0; m < 3; ++m) {
    EXPECT_EQ(four_at_once(distance_function(m)), active_kernels().distance4[m]);
  }
  // The bare dot product is not one of the three metrics and has no partner.
  EXPECT_EQ(four_at_once(portable_kernels().dot_product), nullptr);
}

TEST(Distance, MetricsGiveTheirExactValues) {
  const float zero[2] = {0, 0}, three_four[2] = {3, 4}, one_two[2] = {1, 2}, x[2] = {1, 0},
              y[2] = {0, 1}, ones[4] = {1, 1, 1, 1}, nan[2] = {NAN, 1};
  for (const KernelSet* k : variants()) {
    SCOPED_TRACE(k->name);
    EXPECT_EQ(k->distance[0](zero, zero, 0), 1.0f);
    EXPECT_EQ(k->distance[1](zero, zero, 0), 0.0f);
    // An empty dot product is 0.0 and its negation is -0.0; EXPECT_EQ against 0.0f could not see
    // the sign.
    EXPECT_TRUE(std::signbit(k->distance[2](zero, zero, 0)));
    EXPECT_EQ(k->distance[1](zero, three_four, 2), 25.0f);
    EXPECT_EQ(k->distance[2](one_two, three_four, 2), -11.0f);
    EXPECT_TRUE(std::signbit(k->distance[2](x, y, 2)) && k->distance[2](x, y, 2) == 0.0f);
    // 1 - 4 = -3: the cosine metric does not normalise, so it leaves the usual range for vectors
    // that are not of unit length.
    EXPECT_EQ(k->distance[0](ones, ones, 4), -3.0f);
    EXPECT_EQ(k->distance[0](zero, three_four, 2), 1.0f);
    EXPECT_TRUE(std::isnan(k->distance[1](nan, x, 2)));
  }
  // The inputs tell the metrics apart: cosine gives -3 here, squared L2 would give 0 and the
  // negated dot product -4.
  EXPECT_EQ(compute_distance(7, ones, ones, 4), -3.0f);  // unknown codes are cosine
}

}  // namespace
}  // namespace quarnel::testing
