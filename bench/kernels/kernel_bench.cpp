// Distance kernels of the engine, measured kernel set by kernel set.
//
// For each set that this processor can run (portable, avx2, avx512), each
// metric (cosine, l2, inner product, through KernelSet::distance) and each
// dimension:
//   incache/SET/METRIC/DIM  the same pair of vectors again and again: the
//                           kernel's arithmetic and call cost alone.
//   stream/SET/METRIC/DIM   one query against every vector of a buffer much
//                           larger than the caches, in storage order: the
//                           kernel as a scan, limited by memory.
//   random/SET/METRIC/DIM   the same buffer visited in a random order, one
//                           vector at a time, as a graph search reads them:
//                           latency rather than bandwidth.
// and, as the physical limit, bandwidth/read_sum_*: a plain sum of the same
// buffer with vector loads (AVX-512 and AVX2 where available; AVX-512 also
// over two and four parts read side by side), one thread. The best of them is
// the limit.
//
// Throughput is reported as bytes_per_second of stored vector data (4 * dim
// bytes per distance; the query stays in cache); time_per_distance is in
// seconds.
//
// The buffer size is QUARNEL_BENCH_BUFFER_MIB (default 2048, at least 1024).
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "index/distance.h"

namespace {

using quarnel::KernelSet;

constexpr uint32_t kDims[] = {96, 128, 256, 384, 768, 1024, 1536};
constexpr const char* kMetricNames[] = {"cosine", "l2", "ip"};

struct Buffer {
  float* data = nullptr;
  size_t floats = 0;
  size_t bytes() const { return floats * sizeof(float); }
};


float* aligned_floats(size_t count, size_t alignment) {
  const size_t bytes = (count * sizeof(float) + alignment - 1) / alignment * alignment;
  void* p = std::aligned_alloc(alignment, bytes);
  if (p == nullptr) {
    std::fprintf(stderr, "kernel_bench: cannot allocate %zu bytes\n", bytes);
    std::exit(1);
  }
  return static_cast<float*>(p);
}

// Values in [-1, 1) from a xorshift generator: cheap enough for gigabytes.
void fill(float* out, size_t n, uint64_t seed) {
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    out[i] = static_cast<float>(static_cast<int32_t>(s >> 32)) * 0x1p-31f;
  }
}

size_t buffer_mib() {
  size_t mib = 2048;
  if (const char* env = std::getenv("QUARNEL_BENCH_BUFFER_MIB")) mib = std::strtoull(env, nullptr, 10);
  return mib < 1024 ? 1024 : mib;
}

// The out-of-cache buffer, made and filled on first use (outside any timed
// loop) and kept until the process ends.
const Buffer& buffer() {
  static const Buffer made = [] {
    const size_t bytes = buffer_mib() << 20;
    constexpr size_t kHuge = size_t{2} << 20;
    Buffer b;
    b.data = aligned_floats(bytes / sizeof(float), kHuge);
    b.floats = bytes / sizeof(float);
    // Large pages where the kernel allows them, so that the scan measures
    // memory, not page walks; the same buffer serves the bandwidth probe.
    (void)madvise(b.data, bytes, MADV_HUGEPAGE);
    fill(b.data, b.floats, 1);
    return b;
  }();
  return made;
}

// --- kernels ------------------------------------------------------------------

void bm_incache(benchmark::State& state, quarnel::Kernel kernel, uint32_t dim) {
  float* a = aligned_floats(dim, 64);
  float* b = aligned_floats(dim, 64);
  fill(a, dim, 2);
  fill(b, dim, 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    float d = kernel(a, b, dim);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * dim);
  state.counters["time_per_distance"] = benchmark::Counter(
      static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  std::free(a);
  std::free(b);
}

void bm_stream(benchmark::State& state, quarnel::Kernel kernel, uint32_t dim) {
  float* q = aligned_floats(dim, 64);
  fill(q, dim, 4);
  const size_t n = buffer().floats / dim;
  const float* base = buffer().data;
  for (auto _ : state) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += kernel(q, base + i * dim, dim);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n) * 4 *
                          dim);
  state.counters["time_per_distance"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(n),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  std::free(q);
}

const std::vector<uint32_t>& random_order(uint32_t dim) {
  static std::map<uint32_t, std::vector<uint32_t>> orders;
  auto& order = orders[dim];
  if (order.empty()) {
    order.resize(buffer().floats / dim);
    std::iota(order.begin(), order.end(), 0u);
    std::mt19937_64 rng(dim);
    std::shuffle(order.begin(), order.end(), rng);
  }
  return order;
}

void bm_random(benchmark::State& state, quarnel::Kernel kernel, uint32_t dim) {
  float* q = aligned_floats(dim, 64);
  fill(q, dim, 5);
  const std::vector<uint32_t>& order = random_order(dim);
  const float* base = buffer().data;
  for (auto _ : state) {
    float sum = 0.0f;
    for (uint32_t i : order) sum += kernel(q, base + size_t{i} * dim, dim);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(order.size()) * 4 * dim);
  state.counters["time_per_distance"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(order.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  std::free(q);
}

// --- the bandwidth limit ---------------------------------------------------------

__attribute__((target("avx512f"))) float read_sum_avx512(const float* p, size_t n) {
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    a0 = _mm512_add_ps(a0, _mm512_load_ps(p + i));
    a1 = _mm512_add_ps(a1, _mm512_load_ps(p + i + 16));
    a2 = _mm512_add_ps(a2, _mm512_load_ps(p + i + 32));
    a3 = _mm512_add_ps(a3, _mm512_load_ps(p + i + 48));
  }
  float s = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
  for (; i < n; ++i) s += p[i];
  return s;
}

// The same sum over two or four parts of the buffer read side by side: a
// single stream leaves part of the bandwidth unused on some machines.
template <int kStreams>
__attribute__((target("avx512f"))) float read_sum_streams_avx512(const float* p, size_t n) {
  __m512 acc[kStreams];
  for (int s = 0; s < kStreams; ++s) acc[s] = _mm512_setzero_ps();
  const size_t part = n / kStreams / 16 * 16;
  for (size_t i = 0; i < part; i += 16) {
    for (int s = 0; s < kStreams; ++s) {
      acc[s] = _mm512_add_ps(acc[s], _mm512_load_ps(p + s * part + i));
    }
  }
  __m512 t = acc[0];
  for (int s = 1; s < kStreams; ++s) t = _mm512_add_ps(t, acc[s]);
  float sum = _mm512_reduce_add_ps(t);
  for (size_t i = kStreams * part; i < n; ++i) sum += p[i];
  return sum;
}

__attribute__((target("avx2"))) float read_sum_avx2(const float* p, size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_load_ps(p + i));
    a1 = _mm256_add_ps(a1, _mm256_load_ps(p + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_load_ps(p + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_load_ps(p + i + 24));
  }
  __m256 t = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, t);
  float s = 0.0f;
  for (float v : lanes) s += v;
  for (; i < n; ++i) s += p[i];
  return s;
}

void bm_read_sum(benchmark::State& state, float (*sum_fn)(const float*, size_t)) {
  const Buffer& b = buffer();
  for (auto _ : state) {
    float s = sum_fn(b.data, b.floats);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(b.bytes()));
}

// The probes run first and again last: the limit is the best of all runs.
void register_bandwidth(const std::string& suffix) {
  auto add = [&](const char* name, float (*fn)(const float*, size_t)) {
    benchmark::RegisterBenchmark(("bandwidth/" + std::string(name) + suffix).c_str(), bm_read_sum,
                                 fn)
        ->UseRealTime()
        ->MinTime(1.0)
        ->Unit(benchmark::kMillisecond);
  };
  if (__builtin_cpu_supports("avx512f")) {
    add("read_sum_avx512", read_sum_avx512);
    add("read_sum_2streams_avx512", read_sum_streams_avx512<2>);
    add("read_sum_4streams_avx512", read_sum_streams_avx512<4>);
  }
  if (__builtin_cpu_supports("avx2")) add("read_sum_avx2", read_sum_avx2);
}

void register_all() {
  __builtin_cpu_init();
  register_bandwidth("");

  std::vector<const KernelSet*> sets{&quarnel::portable_kernels()};
  if (const KernelSet* k = quarnel::avx2_kernels()) sets.push_back(k);
  if (const KernelSet* k = quarnel::avx512_kernels()) sets.push_back(k);

  for (const KernelSet* set : sets) {
    for (int m = 0; m < 3; ++m) {
      for (uint32_t dim : kDims) {
        const std::string tail =
            std::string(set->name) + "/" + kMetricNames[m] + "/" + std::to_string(dim);
        benchmark::RegisterBenchmark(("incache/" + tail).c_str(), bm_incache, set->distance[m], dim)
            ->MinTime(0.2);
      }
    }
  }
  for (const char* kind : {"stream", "random"}) {
    for (const KernelSet* set : sets) {
      for (int m = 0; m < 3; ++m) {
        for (uint32_t dim : kDims) {
          const std::string name = std::string(kind) + "/" + set->name + "/" + kMetricNames[m] +
                                   "/" + std::to_string(dim);
          auto* fn = std::string(kind) == "stream" ? bm_stream : bm_random;
          benchmark::RegisterBenchmark(name.c_str(), fn, set->distance[m], dim)
              ->UseRealTime()->MinTime(0.5)->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  register_bandwidth("_again");
}

// Registered before main runs; Google Benchmark's own main runs them.
const bool kRegistered = [] {
  benchmark::AddCustomContext("active_kernels", quarnel::active_kernels().name);
  benchmark::AddCustomContext("buffer_bytes", std::to_string(buffer_mib() << 20));
  register_all();
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
