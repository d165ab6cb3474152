// Helpers of the shared-file microbenchmarks: a monotonic clock, repeated
// rounds with their spread, a scratch file, and a shared anonymous page for
// results that child processes report back.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

struct Spread {
  double median, min, max;
};

inline Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// ns per call of fn over `iters` calls, `rounds` times.
inline Spread time_per_op(int rounds, uint64_t iters, const std::function<void()>& fn) {
  std::vector<double> per;
  for (uint64_t i = 0; i < iters / 10 + 1; ++i) fn();  // warm up
  for (int r = 0; r < rounds; ++r) {
    const uint64_t t0 = now_ns();
    for (uint64_t i = 0; i < iters; ++i) fn();
    per.push_back(double(now_ns() - t0) / double(iters));
  }
  return spread(per);
}

inline void row(const char* what, const Spread& s, const char* unit = "ns") {
  std::printf("| %-58s | %10.1f | %10.1f | %10.1f | %s |\n", what, s.median, s.min, s.max, unit);
  std::fflush(stdout);
}

inline void table_head(const char* title) {
  std::printf("\n### %s\n\n| %-58s | %10s | %10s | %10s | unit |\n|%s|%s|%s|%s|------|\n", title,
              "operation", "median", "min", "max", std::string(60, '-').c_str(),
              std::string(12, '-').c_str(), std::string(12, '-').c_str(),
              std::string(12, '-').c_str());
}

// A file of `size` bytes under dir (fallocated), opened read-write.
inline int scratch_file(const std::string& path, uint64_t size) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || posix_fallocate(fd, 0, off_t(size)) != 0) {
    std::perror("scratch file");
    std::exit(1);
  }
  return fd;
}

inline void* map_shared(int fd, uint64_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  return p;
}

// Anonymous memory shared with forked children.
template <class T>
T* shared_anon() {
  void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap anon");
    std::exit(1);
  }
  return new (p) T();
}

inline std::string dir_from_env() {
  const char* d = std::getenv("SHARED_BENCH_DIR");
  return d ? d : "/tmp";
}

}  // namespace bench
