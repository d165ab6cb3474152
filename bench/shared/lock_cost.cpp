// Uncontended costs, in one process, of what a reader or a writer of a
// shared database file would do per operation: the kernel locks (flock,
// open-file-description byte-range locks), a robust process-shared mutex in
// a page of the file, a generation counter read and validated, the header
// read through the mapping or by pread, stat() for a replaced path, a
// reader-table slot, and the ways of following a file that grew.
#include <pthread.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>

#include "common.h"

using namespace bench;

namespace {

constexpr int kRounds = 9;

int ofd(int fd, int cmd, short type, off_t start, off_t len) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return fcntl(fd, cmd, &fl);
}

struct HeaderWords {  // the words a reader would look at, in one line
  std::atomic<uint64_t> write_offset, file_size, checkpoint, commit_seq, repair_gen, last_deletion;
};

void locks(const std::string& path) {
  const int fd = scratch_file(path, 1 << 20);
  const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  auto* page = static_cast<uint8_t*>(map_shared(fd, 1 << 20));
  table_head("kernel locks and shared-memory primitives, uncontended (one process)");

  row("flock(LOCK_SH) + flock(LOCK_UN)", time_per_op(kRounds, 200000, [&] {
        flock(fd, LOCK_SH);
        flock(fd, LOCK_UN);
      }));
  row("flock(LOCK_EX) + flock(LOCK_UN)", time_per_op(kRounds, 200000, [&] {
        flock(fd, LOCK_EX);
        flock(fd, LOCK_UN);
      }));
  // A second description holds flock(LOCK_SH) the whole time, as a shared
  // opener would: the lock is then not the only one on the inode.
  flock(other, LOCK_SH);
  row("flock(LOCK_SH) + unlock, another description holding LOCK_SH", time_per_op(kRounds, 200000, [&] {
        flock(fd, LOCK_SH);
        flock(fd, LOCK_UN);
      }));
  flock(other, LOCK_UN);
  row("F_OFD_SETLK F_RDLCK byte 0 + F_UNLCK", time_per_op(kRounds, 200000, [&] {
        ofd(fd, F_OFD_SETLK, F_RDLCK, 0, 1);
        ofd(fd, F_OFD_SETLK, F_UNLCK, 0, 1);
      }));
  row("F_OFD_SETLK F_WRLCK byte 0 + F_UNLCK", time_per_op(kRounds, 200000, [&] {
        ofd(fd, F_OFD_SETLK, F_WRLCK, 0, 1);
        ofd(fd, F_OFD_SETLK, F_UNLCK, 0, 1);
      }));
  ofd(other, F_OFD_SETLK, F_RDLCK, 0, 1);
  row("F_OFD_SETLK F_RDLCK + unlock, another description holding F_RDLCK", time_per_op(kRounds, 200000, [&] {
        ofd(fd, F_OFD_SETLK, F_RDLCK, 0, 1);
        ofd(fd, F_OFD_SETLK, F_UNLCK, 0, 1);
      }));
  ofd(other, F_OFD_SETLK, F_UNLCK, 0, 1);
  row("F_OFD_GETLK F_WRLCK byte 0 (is the write lock free?)", time_per_op(kRounds, 200000, [&] {
        struct flock fl;
        std::memset(&fl, 0, sizeof(fl));
        fl.l_type = F_WRLCK;
        fl.l_len = 1;
        fcntl(fd, F_OFD_GETLK, &fl);
      }));

  // Robust, process-shared mutex in the first page of the file mapping.
  auto* robust = reinterpret_cast<pthread_mutex_t*>(page + 512);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(robust, &a);
  row("robust pshared pthread mutex in MAP_SHARED file page: lock+unlock", time_per_op(kRounds, 2000000, [&] {
        pthread_mutex_lock(robust);
        pthread_mutex_unlock(robust);
      }));
  auto* plain = reinterpret_cast<pthread_mutex_t*>(page + 1024);
  pthread_mutexattr_t b;
  pthread_mutexattr_init(&b);
  pthread_mutexattr_setpshared(&b, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(plain, &b);
  row("non-robust pshared pthread mutex, same: lock+unlock", time_per_op(kRounds, 2000000, [&] {
        pthread_mutex_lock(plain);
        pthread_mutex_unlock(plain);
      }));

  auto* h = new (page + 2048) HeaderWords();
  h->write_offset = 4096;
  h->file_size = 1 << 20;
  volatile uint64_t sink = 0;
  row("header words through the mapping: 4 atomic loads (acquire)", time_per_op(kRounds, 20000000, [&] {
        sink = h->commit_seq.load(std::memory_order_acquire) +
               h->repair_gen.load(std::memory_order_acquire) +
               h->checkpoint.load(std::memory_order_acquire) +
               h->file_size.load(std::memory_order_acquire);
      }));
  row("seqlock read + validate: load gen, 3 loads, fence, load gen", time_per_op(kRounds, 20000000, [&] {
        uint64_t g0, g1, x;
        do {
          g0 = h->commit_seq.load(std::memory_order_acquire);
          x = h->checkpoint.load(std::memory_order_relaxed) + h->file_size.load(std::memory_order_relaxed) +
              h->last_deletion.load(std::memory_order_relaxed);
          std::atomic_thread_fence(std::memory_order_acquire);
          g1 = h->commit_seq.load(std::memory_order_relaxed);
        } while ((g0 & 1) || g0 != g1);
        sink = x;
      }));
  // A reader-table slot: the reader publishes the generation it reads at
  // (a sequentially consistent store: xchg on x86) and clears it afterwards.
  auto* slot = reinterpret_cast<std::atomic<uint64_t>*>(page + 3072);
  row("reader-table slot: seq_cst store gen, load gen, release store 0", time_per_op(kRounds, 20000000, [&] {
        slot->store(h->commit_seq.load(std::memory_order_relaxed) | 1, std::memory_order_seq_cst);
        sink = h->repair_gen.load(std::memory_order_acquire);
        slot->store(0, std::memory_order_release);
      }));
  alignas(64) static uint8_t buf[4096];
  row("pread of the 4096-byte header", time_per_op(kRounds, 200000, [&] {
        (void)!pread(fd, buf, 4096, 0);
      }));
  row("pread of 128 header bytes", time_per_op(kRounds, 200000, [&] {
        (void)!pread(fd, buf, 128, 0);
      }));
  struct stat st;
  row("fstat(fd)", time_per_op(kRounds, 200000, [&] { fstat(fd, &st); }));
  row("stat(path) (st_dev/st_ino of the path, for a replaced file)", time_per_op(kRounds, 200000, [&] {
        stat(path.c_str(), &st);
      }));
  munmap(page, 1 << 20);
  close(other);
  close(fd);
  unlink(path.c_str());
}

// Growth: the grower's fallocate, and the ways another process follows it.
void growth(const std::string& path) {
  constexpr uint64_t kOld = 64ull << 20, kNew = 128ull << 20;
  constexpr uint64_t kReserve = 1ull << 40;  // 1 TiB of address space
  table_head("growth 64 MiB -> 128 MiB: the grower and the followers (fresh file each round)");
  std::vector<double> falloc, remap_inplace, remap_move, fixed_ext, unmap_map, big_map, big_unmap,
      first_touch, plain_touch;
  for (int r = 0; r < kRounds; ++r) {
    const int fd = scratch_file(path, kOld);
    uint64_t t = now_ns();
    posix_fallocate(fd, 0, off_t(kNew));
    falloc.push_back(double(now_ns() - t));

    // mremap without MAYMOVE: in place only when the address space after the
    // mapping is free (here: a reservation made for it).
    void* res = mmap(nullptr, kNew, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    void* p = mmap(res, kOld, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    munmap(static_cast<uint8_t*>(res) + kOld, kNew - kOld);  // leave the tail free for mremap
    t = now_ns();
    void* q = mremap(p, kOld, kNew, 0);
    remap_inplace.push_back(double(now_ns() - t));
    if (q == MAP_FAILED) std::perror("mremap in place");
    munmap(q == MAP_FAILED ? p : q, kNew);

    p = map_shared(fd, kOld);
    for (uint64_t o = 0; o < kOld; o += 4096) (void)*static_cast<volatile uint8_t*>(static_cast<uint8_t*>(p) + o);
    t = now_ns();
    q = mremap(p, kOld, kNew, MREMAP_MAYMOVE);
    remap_move.push_back(double(now_ns() - t));
    munmap(q, kNew);

    // MAP_FIXED extension into a reservation: the base never moves.
    res = mmap(nullptr, kNew, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    mmap(res, kOld, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    t = now_ns();
    mmap(static_cast<uint8_t*>(res) + kOld, kNew - kOld, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
         off_t(kOld));
    fixed_ext.push_back(double(now_ns() - t));
    munmap(res, kNew);

    p = map_shared(fd, kOld);
    for (uint64_t o = 0; o < kOld; o += 4096) (void)*static_cast<volatile uint8_t*>(static_cast<uint8_t*>(p) + o);
    t = now_ns();
    munmap(p, kOld);
    p = map_shared(fd, kNew);
    unmap_map.push_back(double(now_ns() - t));
    munmap(p, kNew);

    // One mapping of 1 TiB over the file, made once: pages beyond the end
    // of the file fault (SIGBUS) until it grows, then work with no remap.
    t = now_ns();
    p = mmap(nullptr, kReserve, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    big_map.push_back(double(now_ns() - t));
    if (p == MAP_FAILED) {
      std::perror("mmap 1 TiB");
      std::exit(1);
    }
    posix_fallocate(fd, 0, off_t(kNew + (1 << 20)));
    t = now_ns();
    for (uint64_t o = kNew; o < kNew + (1 << 20); o += 4096) static_cast<volatile uint8_t*>(p)[o] = 1;
    first_touch.push_back(double(now_ns() - t) / 256.0);
    t = now_ns();
    munmap(p, kReserve);
    big_unmap.push_back(double(now_ns() - t));
    // Control: the same first stores into a plain mapping of the grown file.
    posix_fallocate(fd, 0, off_t(kNew + (2 << 20)));
    p = map_shared(fd, kNew + (2 << 20));
    t = now_ns();
    for (uint64_t o = kNew + (1 << 20); o < kNew + (2 << 20); o += 4096) static_cast<volatile uint8_t*>(p)[o] = 1;
    plain_touch.push_back(double(now_ns() - t) / 256.0);
    munmap(p, kNew + (2 << 20));
    close(fd);
    unlink(path.c_str());
  }
  auto us = [](std::vector<double> v) {
    for (double& x : v) x /= 1000.0;
    return spread(v);
  };
  row("grower: posix_fallocate 64 MiB -> 128 MiB", us(falloc), "us");
  row("follower: mremap in place (no MAYMOVE, tail free)", us(remap_inplace), "us");
  row("follower: mremap MREMAP_MAYMOVE of a touched 64 MiB map", us(remap_move), "us");
  row("follower: mmap MAP_FIXED of the new 64 MiB into a reservation", us(fixed_ext), "us");
  row("follower: munmap of a touched 64 MiB map + mmap 128 MiB", us(unmap_map), "us");
  row("once: mmap 1 TiB MAP_SHARED over the file (beyond its end)", us(big_map), "us");
  row("once: munmap of that 1 TiB mapping", us(big_unmap), "us");
  row("first store into a grown page of the 1 TiB mapping, per page", spread(first_touch), "ns");
  row("control: first store into a new page of a plain mapping, per page", spread(plain_touch), "ns");
}

}  // namespace

int main() {
  const std::string dir = dir_from_env();
  locks(dir + "/shared_bench_locks.db");
  growth(dir + "/shared_bench_growth.db");
  return 0;
}
