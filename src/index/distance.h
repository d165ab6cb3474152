// Distances between embeddings under the database's metric.
//
// Owns: DistanceMetric, the two kernels (dot_product, squared_l2) in three
// instruction-set variants with their four-at-once forms, the choice among
// the variants, and compute_distance. Smaller means closer under every metric:
//   COSINE         1 - dot(q, s)   (no normalisation anywhere)
//   L2             sum (q_i - s_i)^2
//   INNER_PRODUCT  -dot(q, s), by flipping the sign bit
// Any other metric code is treated as COSINE.
//
// Invariants: the kernels sum in one blocked order (two accumulators over
// blocks of 16 values, a block of 8, a lane reduction, then the last values
// one by one, multiplied and added separately; AVX-512 uses 16-lane blocks
// and a masked tail), and every variant agrees with a plain float32 sum up
// to rounding. A four-at-once kernel gives each distance bit for bit as its
// one-at-a-time kernel does.
//
// Thread safety: the kernels are stateless; the variant is chosen at the
// first call of active_kernels() (a function-local static, initialised once
// whichever thread calls first) and never changes.
#pragma once

#include <cstdint>

namespace quarnel {

enum class DistanceMetric : uint32_t { COSINE = 0, L2 = 1, INNER_PRODUCT = 2 };

using Kernel = float (*)(const float* a, const float* b, uint32_t dim);
// out[j] = the distance of a to b[j], for j = 0..3.
using Kernel4 = void (*)(const float* a, const float* const* b, uint32_t dim, float* out);

struct KernelSet {
  const char* name;
  Kernel dot_product;
  Kernel squared_l2;
  // Full distances per metric code 0..2, for hot loops.
  Kernel distance[3];
  // The same, four at once.
  Kernel4 distance4[3];
};

// The variants this processor can run, best first; portable is always there.
const KernelSet& portable_kernels();
const KernelSet* avx2_kernels();    // null without AVX2 and FMA
const KernelSet* avx512_kernels();  // null without AVX-512F
const KernelSet& active_kernels();

// The distance function for a metric code (unknown codes give COSINE).
inline Kernel distance_function(uint32_t metric) {
  return active_kernels().distance[metric <= 2 ? metric : 0];
}

// The four-at-once form of a distance of the active variant; null for any
// other function.
inline Kernel4 four_at_once(Kernel distance) {
  const KernelSet& k = active_kernels();
  for (int m = 0; m < 3; ++m) {
    if (k.distance[m] == distance) return k.distance4[m];
  }
  return nullptr;
}

inline float compute_distance(uint32_t metric, const float* query, const float* stored,
                              uint32_t dim) {
  return distance_function(metric)(query, stored, dim);
}

}  // namespace quarnel
