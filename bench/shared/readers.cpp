// Readers and one writer in separate processes over one shared mapping, for
// each way readers could keep clear of the writer. A reader operation is a
// search-like walk (random 256-byte "vectors" read and measured, the list
// words loaded atomically); a writer operation is a batch of 100 "inserts"
// (each: allocate by compare-and-swap on the header's write_offset, write a
// node, walk like a search, rewrite 16 list words in place), under the
// cross-process write lock (an OFD lock), then the commit (recovery point,
// commit_seq). No I/O: the engine's header flushes are left out.
//
// Protocols (what a reader does around its operation):
//   none      nothing (upper bound; unsafe only against space reuse)
//   header    the proposed one: load commit_seq/repair_gen/committed end at
//             the start, filter by the end, check repair_gen afterwards
//   seqlock   the writer makes a sequence odd for its whole batch; a reader
//             waits for an even value and retries when it changed
//   flock-sh  flock(LOCK_SH) per operation; the writer holds LOCK_EX per batch
//   ofd-rd    F_OFD_SETLKW read lock per operation; writer write lock per batch
//   short-ex  readers flock(LOCK_SH) per operation; the writer takes LOCK_EX
//             only around each insert's in-place rewrite (100 per batch)
// Prints, per protocol: reader ops/s with and without the writer, writer
// batches/s with and without the readers, median of the rounds and spread.
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>

#include "common.h"

using namespace bench;

namespace {

constexpr uint64_t kFile = 256ull << 20;
constexpr uint64_t kData = 1 << 20;  // data area starts here
constexpr uint64_t kVec = 256;       // bytes per vector (64 floats)
constexpr int kVisits = 1500;        // per reader operation
constexpr int kInsertVisits = 300;   // per insert of the writer
constexpr int kBatch = 100;

struct Header {
  std::atomic<uint64_t> write_offset, checkpoint, commit_seq, repair_gen, seq;
  uint64_t pad[3];
};

struct Control {
  std::atomic<int> go, stop;
  std::atomic<uint64_t> ops[8];
  std::atomic<uint64_t> retries[8];
};

enum Proto { kNone, kHeader, kSeqlock, kFlockSh, kOfdRd, kShortEx, kProtos };
const char* kNames[] = {"none", "header", "seqlock", "flock-sh", "ofd-rd", "short-ex"};

uint64_t xorshift(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Byte 0 is the writers' lock, byte 1 the readers' (ofd-rd).
int ofd(int fd, int cmd, short type, off_t byte = 0) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_start = byte;
  fl.l_len = 1;
  return fcntl(fd, cmd, &fl);
}

// The walk: kVisits random vectors, each measured against the query.
float walk(const uint8_t* base, uint64_t& rng, int visits, const float* q) {
  float best = 1e30f;
  const uint64_t slots = (kFile - kData) / kVec;
  for (int i = 0; i < visits; ++i) {
    const uint64_t at = kData + (xorshift(rng) % slots) * kVec;
    // the list word, as the search loads it
    const uint64_t word = reinterpret_cast<const std::atomic<uint64_t>*>(base + at)->load(std::memory_order_relaxed);
    const float* v = reinterpret_cast<const float*>(base + at + 8);
    float d = float(word & 1);
    for (int j = 0; j < 62; ++j) d += (v[j] - q[j]) * (v[j] - q[j]);
    best = std::min(best, d);
  }
  return best;
}

void reader(int id, Proto p, const std::string& path, Control* c) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  const int lockfd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  auto* base = static_cast<uint8_t*>(map_shared(fd, kFile));
  auto* h = reinterpret_cast<Header*>(base);
  uint64_t rng = 0x9E3779B97F4A7C15ull * (id + 1);
  float q[64];
  for (float& x : q) x = float(xorshift(rng) % 100) / 100.f;
  [[maybe_unused]] volatile float sink = 0;
  while (!c->go.load()) sched_yield();
  while (!c->stop.load()) {
    switch (p) {
      case kNone: sink = walk(base, rng, kVisits, q); break;
      case kHeader: {
        for (;;) {
          const uint64_t g0 = h->repair_gen.load(std::memory_order_acquire);
          (void)h->commit_seq.load(std::memory_order_acquire);
          const float r = walk(base, rng, kVisits, q);
          const uint64_t end = h->checkpoint.load(std::memory_order_acquire);  // result filter
          if (h->repair_gen.load(std::memory_order_acquire) == g0) {
            sink = r + float(end & 1);
            break;
          }
          c->retries[id].fetch_add(1);
        }
        break;
      }
      case kSeqlock: {
        for (;;) {
          uint64_t s0;
          while ((s0 = h->seq.load(std::memory_order_acquire)) & 1) sched_yield();
          const float r = walk(base, rng, kVisits, q);
          std::atomic_thread_fence(std::memory_order_acquire);
          if (h->seq.load(std::memory_order_relaxed) == s0) {
            sink = r;
            break;
          }
          c->retries[id].fetch_add(1);
        }
        break;
      }
      case kFlockSh:
      case kShortEx:
        flock(lockfd, LOCK_SH);
        sink = walk(base, rng, kVisits, q);
        flock(lockfd, LOCK_UN);
        break;
      case kOfdRd:
        ofd(lockfd, F_OFD_SETLKW, F_RDLCK, 1);
        sink = walk(base, rng, kVisits, q);
        ofd(lockfd, F_OFD_SETLK, F_UNLCK, 1);
        break;
      default: break;
    }
    c->ops[id].fetch_add(1, std::memory_order_relaxed);
  }
  _exit(0);
}

void writer(int id, Proto p, const std::string& path, Control* c) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  const int wlock = ::open(path.c_str(), O_RDWR | O_CLOEXEC);  // writers among themselves
  const int rlock = ::open(path.c_str(), O_RDWR | O_CLOEXEC);  // against readers
  auto* base = static_cast<uint8_t*>(map_shared(fd, kFile));
  auto* h = reinterpret_cast<Header*>(base);
  uint64_t rng = 0xC2B2AE3D27D4EB4Full;
  float q[64] = {};
  [[maybe_unused]] volatile float sink = 0;
  const uint64_t slots = (kFile - kData) / kVec;
  while (!c->go.load()) sched_yield();
  while (!c->stop.load()) {
    while (ofd(wlock, F_OFD_SETLKW, F_WRLCK) != 0) {}
    if (p == kSeqlock) h->seq.fetch_add(1);
    if (p == kFlockSh) flock(rlock, LOCK_EX);
    if (p == kOfdRd) while (ofd(rlock, F_OFD_SETLKW, F_WRLCK, 1) != 0) {}
    h->checkpoint.store(h->write_offset.load());
    for (int i = 0; i < kBatch; ++i) {
      // allocate and write a node (wrapping inside the data area)
      uint64_t at = h->write_offset.fetch_add(1024);
      at = kData + (at % (kFile - kData - 1024)) / 64 * 64;
      std::memset(base + at, int(i), 1024);
      sink = walk(base, rng, kInsertVisits, q);
      if (p == kShortEx) flock(rlock, LOCK_EX);
      for (int j = 0; j < 16; ++j) {
        const uint64_t s = kData + (xorshift(rng) % slots) * kVec;
        reinterpret_cast<std::atomic<uint64_t>*>(base + s)->store(at, std::memory_order_release);
      }
      if (p == kShortEx) flock(rlock, LOCK_UN);
    }
    h->checkpoint.store(h->write_offset.load());
    h->commit_seq.fetch_add(1);
    if (p == kSeqlock) h->seq.fetch_add(1);
    if (p == kFlockSh) flock(rlock, LOCK_UN);
    if (p == kOfdRd) ofd(rlock, F_OFD_SETLK, F_UNLCK, 1);
    ofd(wlock, F_OFD_SETLK, F_UNLCK);
    c->ops[id].fetch_add(1, std::memory_order_relaxed);
  }
  _exit(0);
}

// Runs `readers` readers and (if with_writer) one writer for `seconds`;
// returns reader ops/s summed and writer batches/s.
std::pair<double, double> run(Proto p, int readers, bool with_writer, double seconds,
                              const std::string& path, uint64_t* retries) {
  auto* c = shared_anon<Control>();
  std::vector<pid_t> kids;
  for (int r = 0; r < readers; ++r) {
    const pid_t k = fork();
    if (k == 0) reader(r, p, path, c);
    kids.push_back(k);
  }
  if (with_writer) {
    const pid_t k = fork();
    if (k == 0) writer(7, p, path, c);
    kids.push_back(k);
  }
  timespec settle{0, 50000000};
  nanosleep(&settle, nullptr);
  c->go = 1;
  const uint64_t t0 = now_ns();
  timespec d{time_t(seconds), long((seconds - std::floor(seconds)) * 1e9)};
  nanosleep(&d, nullptr);
  uint64_t rops = 0;
  for (int r = 0; r < readers; ++r) rops += c->ops[r].load();
  const uint64_t wops = c->ops[7].load();
  const double elapsed = double(now_ns() - t0) / 1e9;
  c->stop = 1;
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  uint64_t rt = 0;
  for (int r = 0; r < readers; ++r) rt += c->retries[r].load();
  if (retries) *retries += rt;
  munmap(c, sizeof(Control));
  return {double(rops) / elapsed, double(wops) / elapsed};
}

}  // namespace

int main(int argc, char** argv) {
  const int readers = argc > 1 ? std::atoi(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 2.0;
  const std::string path = dir_from_env() + "/shared_bench_readers.db";
  const int fd = scratch_file(path, kFile);
  {
    auto* base = static_cast<uint8_t*>(map_shared(fd, kFile));
    auto* h = new (base) Header();
    h->write_offset = kData;
    uint64_t s = 1;
    for (uint64_t o = kData; o < kFile; o += 8) *reinterpret_cast<uint64_t*>(base + o) = xorshift(s) & 0xFFFF;
    munmap(base, kFile);
  }
  cpu_set_t cpus;
  sched_getaffinity(0, sizeof(cpus), &cpus);
  std::printf("\n### %d readers and 1 writer (batches of %d inserts), %d CPUs allowed, %d rounds of %.1f s\n\n",
              readers, kBatch, CPU_COUNT(&cpus), rounds, seconds);
  std::printf("| protocol | reader ops/s alone | with writer | ratio (min..max) | writer batches/s alone | with readers | ratio (min..max) | reader retries |\n"
              "|---|---|---|---|---|---|---|---|\n");
  for (int p = 0; p < kProtos; ++p) {
    std::vector<double> rr, wr, ra, wa;
    uint64_t retries = 0;
    for (int round = 0; round < rounds; ++round) {
      const double r_alone = run(Proto(p), readers, false, seconds, path, nullptr).first;
      const double w_alone = run(Proto(p), 0, true, seconds, path, nullptr).second;
      const auto both = run(Proto(p), readers, true, seconds, path, &retries);
      ra.push_back(r_alone);
      wa.push_back(w_alone);
      rr.push_back(both.first / r_alone);
      wr.push_back(both.second / w_alone);
    }
    const Spread a = spread(ra), b = spread(rr), w = spread(wa), x = spread(wr);
    std::printf("| %s | %.0f | %.0f | %.2f (%.2f..%.2f) | %.1f | %.1f | %.2f (%.2f..%.2f) | %llu |\n",
                kNames[p], a.median, a.median * b.median, b.median, b.min, b.max, w.median,
                w.median * x.median, x.median, x.min, x.max, (unsigned long long)retries);
    std::fflush(stdout);
  }
  close(fd);
  unlink(path.c_str());
  return 0;
}
