/*
 * Computes dot products and squared L2 sums of float vectors in portable, AVX2 and AVX-512 code
 * and turns them into metric distances. In each variant a blocked kernel, templated on kL2, does
 * the summing; thin wrappers templated on metric code M pass M == 1 as kL2, so codes 0 and 2 share
 * the dot kernel, and finish<M> maps the sum afterwards. The wrappers are collected as function
 * pointers in one constant KernelSet per variant. Callers get a set through the CPU checks below,
 * which must pass before an AVX kernel is called.
 */
#include "index/distance.h"

// GCC warns about an undefined lane inside its own AVX-512 reduction helpers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <bit>
#include <cstring>

// The tail of every kernel multiplies and adds separately; the library is
// built with -ffp-contract=off so that the compiler does not fuse them.

namespace quarnel {

namespace {

// Flipping the bit turns 0.0 into -0.0, where 0.0f - x would give 0.0. Applied twice it restores
// the original bits, which the dot_product entries rely on.
inline float negate(float x) { return std::bit_cast<float>(std::bit_cast<uint32_t>(x) ^ 0x80000000u); }

// The distance of metric code M from a dot or squared-L2 kernel.
template <int M>
inline float finish(float kernel_value) {
  // Vectors that are not of unit length can give a negative result: a dot of 3 becomes -2.
  if constexpr (M == 0) return 1.0f - kernel_value;
  if constexpr (M == 2) return negate(kernel_value);
  // Reached for M == 1: the squared sum is returned without a square root, which keeps the order
  // of distances.
  return kernel_value;
}

// --- portable: the blocked order in scalar code -----------------------------

template <bool kL2>
float blocked_portable(const float* a, const float* b, uint32_t dim) {
  // With dim 0 no term is added and the sum stays 0, so metric code 0 then reports a distance of
  // 1.
  float acc_a[8] = {}, acc_b[8] = {};
  uint32_t i = 0;
  auto term = [&](uint32_t j) {
    if constexpr (kL2) {
      float d = a[j] - b[j];
      return d * d;
    } else {
      return a[j] * b[j];
    }
  };
  // i never passes dim, so the unsigned difference cannot wrap, whereas i + 16 could for a huge
  // dim. For dim 29 this runs once (i = 16), the block of 8 takes i to 24, and the last loop adds
  // 5 values.
  for (; dim - i >= 16; i += 16) {
    for (int l = 0; l < 8; ++l) acc_a[l] += term(i + l);
    for (int l = 0; l < 8; ++l) acc_b[l] += term(i + 8 + l);
  }
  if (dim - i >= 8) {
    for (int l = 0; l < 8; ++l) acc_a[l] += term(i + l);
    i += 8;
  }
  float lanes[8];
  // Float addition is not associative, so this folding order (b + a, low half + high half,
  // neighbouring pairs) is kept the same as in reduce_avx2.
  for (int l = 0; l < 8; ++l) lanes[l] = acc_b[l] + acc_a[l];
  float four[4];
  for (int l = 0; l < 4; ++l) four[l] = lanes[l] + lanes[l + 4];
  float sum = (four[0] + four[1]) + (four[2] + four[3]);
  for (; i < dim; ++i) sum += term(i);
  return sum;
}

template <int M>
float distance_portable(const float* a, const float* b, uint32_t dim) {
  return finish<M>(blocked_portable<M == 1>(a, b, dim));
}

// Each vector goes through the single kernel, which makes the results identical to it by
// construction.
template <int M>
void distance4_portable(const float* a, const float* const* b, uint32_t dim, float* out) {
  for (int j = 0; j < 4; ++j) out[j] = distance_portable<M>(a, b[j], dim);
}

// --- AVX2 + FMA: 8 lanes -----------------------------------------------------

template <bool kL2>
__attribute__((target("avx2,fma"))) inline __m256 step8(__m256 acc, const float* a,
                                                        const float* b) {
  // Unaligned loads, so neither vector needs 32-byte alignment.
  __m256 x = _mm256_loadu_ps(a), y = _mm256_loadu_ps(b);
  if constexpr (kL2) {
    __m256 d = _mm256_sub_ps(x, y);
    // The fused form rounds once where the portable term rounds the product and then the sum, so
    // the two variants may differ in the last bits.
    return _mm256_fmadd_ps(d, d, acc);
  } else {
    return _mm256_fmadd_ps(x, y, acc);
  }
}

// The lane reduction and the last values one by one, from index i on.
template <bool kL2>
__attribute__((target("avx2,fma"))) inline float reduce_avx2(__m256 acc_a, __m256 acc_b,
                                                             const float* a, const float* b,
                                                             uint32_t i, uint32_t dim) {
  __m256 lanes = _mm256_add_ps(acc_b, acc_a);
  __m128 four = _mm_add_ps(_mm256_castps256_ps128(lanes), _mm256_extractf128_ps(lanes, 1));
  // Two horizontal adds fold four lanes into lane 0: {1, 2, 3, 4} becomes {3, 7, 3, 7}, then 10.
  four = _mm_hadd_ps(four, four);
  four = _mm_hadd_ps(four, four);
  float sum = _mm_cvtss_f32(four);
  // At most 7 values are left here, since the callers have consumed every whole block of 8.
  for (; i < dim; ++i) {
    if constexpr (kL2) {
      float d = a[i] - b[i];
      sum += d * d;
    } else {
      sum += a[i] * b[i];
    }
  }
  return sum;
}

template <bool kL2>
__attribute__((target("avx2,fma"))) inline float blocked_avx2(const float* a, const float* b,
                                                              uint32_t dim) {
  __m256 acc_a = _mm256_setzero_ps(), acc_b = _mm256_setzero_ps();
  uint32_t i = 0;
  for (; dim - i >= 16; i += 16) {
    acc_a = step8<kL2>(acc_a, a + i, b + i);
    acc_b = step8<kL2>(acc_b, a + i + 8, b + i + 8);
  }
  if (dim - i >= 8) {
    acc_a = step8<kL2>(acc_a, a + i, b + i);
    i += 8;
  }
  return reduce_avx2<kL2>(acc_a, acc_b, a, b, i, dim);
}

// blocked_avx2 of four vectors, interleaved block by block.
template <bool kL2>
__attribute__((target("avx2,fma"))) inline void blocked4_avx2(const float* a,
                                                              const float* const* b,
                                                              uint32_t dim, float* out) {
  // All four pointers are read on every call, so a caller with fewer vectors has to use the single
  // form.
  const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  __m256 c0 = a0, c1 = a0, c2 = a0, c3 = a0;
  uint32_t i = 0;
  // Each vector keeps its own accumulator pair (a0 with c0, and so on) and sees the same steps in
  // the same order as in blocked_avx2; interleaving changes no rounding.
  for (; dim - i >= 16; i += 16) {
    a0 = step8<kL2>(a0, a + i, b0 + i);
    a1 = step8<kL2>(a1, a + i, b1 + i);
    a2 = step8<kL2>(a2, a + i, b2 + i);
    a3 = step8<kL2>(a3, a + i, b3 + i);
    c0 = step8<kL2>(c0, a + i + 8, b0 + i + 8);
    c1 = step8<kL2>(c1, a + i + 8, b1 + i + 8);
    c2 = step8<kL2>(c2, a + i + 8, b2 + i + 8);
    c3 = step8<kL2>(c3, a + i + 8, b3 + i + 8);
  }
  if (dim - i >= 8) {
    a0 = step8<kL2>(a0, a + i, b0 + i);
    a1 = step8<kL2>(a1, a + i, b1 + i);
    a2 = step8<kL2>(a2, a + i, b2 + i);
    a3 = step8<kL2>(a3, a + i, b3 + i);
    i += 8;
  }
  out[0] = reduce_avx2<kL2>(a0, c0, a, b0, i, dim);
  out[1] = reduce_avx2<kL2>(a1, c1, a, b1, i, dim);
  out[2] = reduce_avx2<kL2>(a2, c2, a, b2, i, dim);
  out[3] = reduce_avx2<kL2>(a3, c3, a, b3, i, dim);
}

template <int M>
__attribute__((target("avx2,fma"))) float distance_avx2(const float* a, const float* b,
                                                        uint32_t dim) {
  return finish<M>(blocked_avx2<M == 1>(a, b, dim));
}

template <int M>
__attribute__((target("avx2,fma"))) void distance4_avx2(const float* a, const float* const* b,
                                                         uint32_t dim, float* out) {
  // out first receives the raw kernel sums and is then converted in place.
  blocked4_avx2<M == 1>(a, b, dim, out);
  for (int j = 0; j < 4; ++j) out[j] = finish<M>(out[j]);
}

// --- AVX-512: 16 lanes, masked tail -----------------------------------------

template <bool kL2>
__attribute__((target("avx512f"))) inline __m512 step16(__m512 acc, __m512 x, __m512 y) {
  if constexpr (kL2) {
    __m512 d = _mm512_sub_ps(x, y);
    return _mm512_fmadd_ps(d, d, acc);
  } else {
    return _mm512_fmadd_ps(x, y, acc);
  }
}

template <bool kL2>
__attribute__((target("avx512f"))) inline float blocked_avx512(const float* a, const float* b,
                                                               uint32_t dim) {
  __m512 acc_a = _mm512_setzero_ps(), acc_b = _mm512_setzero_ps();
  uint32_t i = 0;
  for (; dim - i >= 32; i += 32) {
    acc_a = step16<kL2>(acc_a, _mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    acc_b = step16<kL2>(acc_b, _mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16));
  }
  if (dim - i >= 16) {
    acc_a = step16<kL2>(acc_a, _mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    i += 16;
  }
  // Between 1 and 15 values remain, so the shift is in range and the mask is not empty. For dim
  // 61, i is 48 and 13 values remain: the mask is 0x1FFF. Lanes outside it load as zero and add
  // nothing to acc_b.
  if (i < dim) {
    // Masked loads read nothing past the last value.
    __mmask16 m = static_cast<__mmask16>((1u << (dim - i)) - 1u);
    acc_b = step16<kL2>(acc_b, _mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i));
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(acc_b, acc_a));
}

// blocked_avx512 of four vectors, interleaved block by block.
template <bool kL2>
__attribute__((target("avx512f"))) inline void blocked4_avx512(const float* a,
                                                               const float* const* b,
                                                               uint32_t dim, float* out) {
  const float* v[4] = {b[0], b[1], b[2], b[3]};
  __m512 acc_a[4], acc_b[4];
  for (int j = 0; j < 4; ++j) acc_a[j] = acc_b[j] = _mm512_setzero_ps();
  uint32_t i = 0;
  for (; dim - i >= 32; i += 32) {
    // The block of a is loaded once and reused against all four vectors.
    const __m512 x = _mm512_loadu_ps(a + i), y = _mm512_loadu_ps(a + i + 16);
    for (int j = 0; j < 4; ++j) {
      acc_a[j] = step16<kL2>(acc_a[j], x, _mm512_loadu_ps(v[j] + i));
      acc_b[j] = step16<kL2>(acc_b[j], y, _mm512_loadu_ps(v[j] + i + 16));
    }
  }
  if (dim - i >= 16) {
    const __m512 x = _mm512_loadu_ps(a + i);
    for (int j = 0; j < 4; ++j) acc_a[j] = step16<kL2>(acc_a[j], x, _mm512_loadu_ps(v[j] + i));
    i += 16;
  }
  if (i < dim) {
    // Masked loads read nothing past the last value.
    __mmask16 m = static_cast<__mmask16>((1u << (dim - i)) - 1u);
    const __m512 x = _mm512_maskz_loadu_ps(m, a + i);
    for (int j = 0; j < 4; ++j) {
      acc_b[j] = step16<kL2>(acc_b[j], x, _mm512_maskz_loadu_ps(m, v[j] + i));
    }
  }
  // The same add and reduction as in blocked_avx512, needed for bit-equal results.
  for (int j = 0; j < 4; ++j) out[j] = _mm512_reduce_add_ps(_mm512_add_ps(acc_b[j], acc_a[j]));
}

template <int M>
__attribute__((target("avx512f"))) float distance_avx512(const float* a, const float* b,
                                                         uint32_t dim) {
  return finish<M>(blocked_avx512<M == 1>(a, b, dim));
}

template <int M>
__attribute__((target("avx512f"))) void distance4_avx512(const float* a, const float* const* b,
                                                         uint32_t dim, float* out) {
  blocked4_avx512<M == 1>(a, b, dim, out);
  for (int j = 0; j < 4; ++j) out[j] = finish<M>(out[j]);
}

// dot_product is the negation of the inner-product distance, computed on its
// own so that it keeps its sign bit exactly.
#define QUARNEL_KERNEL_SET(name, fn, fn4)                                                \
  KernelSet {                                                                            \
    name, [](const float* a, const float* b, uint32_t n) { return negate(fn<2>(a, b, n)); }, \
        fn<1>, {fn<0>, fn<1>, fn<2>}, { fn4<0>, fn4<1>, fn4<2> }                         \
  }

// The arrays are indexed by metric code, so their order must stay 0, 1, 2. Building the AVX sets
// only takes function addresses and runs none of their kernels, so they can exist on a processor
// without those instructions.
const KernelSet kPortable = QUARNEL_KERNEL_SET("portable", distance_portable, distance4_portable);
const KernelSet kAvx2 = QUARNEL_KERNEL_SET("avx2", distance_avx2, distance4_avx2);
const KernelSet kAvx512 = QUARNEL_KERNEL_SET("avx512", distance_avx512, distance4_avx512);
#undef QUARNEL_KERNEL_SET

const KernelSet& choose() {
  __builtin_cpu_init();
  if (const KernelSet* k = avx512_kernels()) return *k;
  if (const KernelSet* k = avx2_kernels()) return *k;
  return kPortable;
}

}  // namespace

const KernelSet& portable_kernels() { return kPortable; }

const KernelSet* avx2_kernels() {
  __builtin_cpu_init();
  // FMA is a separate feature bit from AVX2, and the kernels are compiled to use both.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &kAvx2 : nullptr;
}

const KernelSet* avx512_kernels() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") ? &kAvx512 : nullptr;
}

// The choice has to stay fixed: four_at_once finds its match by comparing a function pointer with
// the active set, and a kernel obtained before a switch would no longer be found.
const KernelSet& active_kernels() {
  static const KernelSet& chosen = choose();
  return chosen;
}

}  // namespace quarnel
