// The write lock between processes: how long a waiter takes to get it once
// the holder lets it go (handoff), and once the holder is killed by SIGKILL
// (death), for each candidate: flock, an open-file-description (OFD) lock
// waited for in the kernel or polled, an OFD lock with a futex word in the
// mapped file as a wake-up hint, and a robust process-shared mutex in the
// mapped file (EOWNERDEAD). Also shows the robust mutex's hazard: a copy of
// the file taken while it was locked (or a file after a reboot) holds a
// mutex whose owner will never release it.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sched.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>

#include "common.h"

using namespace bench;

namespace {

constexpr int kHandoffs = 300;
constexpr int kDeaths = 15;

enum class Kind { kFlock, kOfdWait, kOfdPoll, kOfdFutex, kRobust, kRobustTimed };
const char* name(Kind k) {
  switch (k) {
    case Kind::kFlock: return "flock(LOCK_EX), waiting in the kernel";
    case Kind::kOfdWait: return "F_OFD_SETLKW, waiting in the kernel";
    case Kind::kOfdPoll: return "F_OFD_SETLK polled, 100 us sleeps";
    case Kind::kOfdFutex: return "F_OFD_SETLK + futex hint word (1 ms cap)";
    case Kind::kRobust: return "robust pshared mutex in the file page";
    case Kind::kRobustTimed: return "robust mutex, pthread_mutex_timedlock";
  }
  return "";
}

int ofd(int fd, int cmd, short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, cmd, &fl);
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t val, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, timeout, nullptr, 0);
}

// The header page of the scratch file: the futex hint and the mutex.
struct Page {
  std::atomic<uint32_t> lock_seq;  // bumped by every release (futex hint)
  uint32_t pad[15];
  pthread_mutex_t mutex;
};

struct Lock {
  Kind kind;
  int fd;      // a description of its own (not the mapped one)
  Page* page;  // the mapped header page

  int acquire() {  // 0, or EOWNERDEAD for a robust mutex whose holder died
    switch (kind) {
      case Kind::kFlock: while (flock(fd, LOCK_EX) != 0) {} return 0;
      case Kind::kOfdWait: while (ofd(fd, F_OFD_SETLKW, F_WRLCK) != 0) {} return 0;
      case Kind::kOfdPoll:
        while (ofd(fd, F_OFD_SETLK, F_WRLCK) != 0) {
          timespec ts{0, 100000};
          nanosleep(&ts, nullptr);
        }
        return 0;
      case Kind::kOfdFutex:
        for (;;) {
          const uint32_t seen = page->lock_seq.load();
          if (ofd(fd, F_OFD_SETLK, F_WRLCK) == 0) return 0;
          timespec cap{0, 1000000};  // a dead holder wakes nobody: look again
          futex(&page->lock_seq, FUTEX_WAIT, seen, &cap);
        }
      case Kind::kRobust: {
        int r = pthread_mutex_lock(&page->mutex);
        if (r == EOWNERDEAD) pthread_mutex_consistent(&page->mutex);
        return r;
      }
      case Kind::kRobustTimed: {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 5;
        int r = pthread_mutex_timedlock(&page->mutex, &deadline);
        if (r == EOWNERDEAD) pthread_mutex_consistent(&page->mutex);
        return r;
      }
    }
    return 0;
  }
  void release() {
    switch (kind) {
      case Kind::kFlock: flock(fd, LOCK_UN); break;
      case Kind::kOfdWait:
      case Kind::kOfdPoll: ofd(fd, F_OFD_SETLK, F_UNLCK); break;
      case Kind::kOfdFutex:
        ofd(fd, F_OFD_SETLK, F_UNLCK);
        page->lock_seq.fetch_add(1);
        futex(&page->lock_seq, FUTEX_WAKE, INT32_MAX, nullptr);
        break;
      case Kind::kRobust:
      case Kind::kRobustTimed: pthread_mutex_unlock(&page->mutex); break;
    }
  }
};

struct Shared {
  std::atomic<int> phase, waiting;
  std::atomic<uint64_t> released_at, acquired_at;
};

Lock open_lock(Kind kind, const std::string& path, void* map) {
  return {kind, ::open(path.c_str(), O_RDWR | O_CLOEXEC), static_cast<Page*>(map)};
}

void init_page(int fd) {
  auto* page = static_cast<Page*>(map_shared(fd, 4096));
  std::memset(static_cast<void*>(page), 0, 4096);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&page->mutex, &a);
  munmap(page, 4096);
}

// Waits without holding a core: on two cores a spinning holder can keep
// the woken waiter off the processor for a scheduler tick.
void pin_to(int nth) {
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof(allowed), &allowed);
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (seen++ == nth) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof(one), &one);
      return;
    }
  }
}

void spin_until(std::atomic<int>& v, int want) {
  while (v.load() != want) sched_yield();
}

// Holder (parent) and waiter (child): the holder takes the lock, lets the
// waiter block on it for 200 to 400 us, notes the time and releases it.
// Each runs on a CPU of its own (the first two the process may use): on
// one CPU every lock would look like a yield from holder to waiter.
void handoff(Kind kind, const std::string& path) {
  const int fd = scratch_file(path, 1 << 16);
  init_page(fd);
  auto* sh = shared_anon<Shared>();
  std::vector<double> lat;
  const pid_t child = fork();
  if (child == 0) {
    pin_to(1);
    void* map = map_shared(fd, 4096);
    Lock lock = open_lock(kind, path, map);
    for (int i = 0; i < kHandoffs; ++i) {
      spin_until(sh->phase, 2 * i + 1);  // the holder has it
      sh->waiting = i + 1;
      lock.acquire();
      sh->acquired_at = now_ns();
      lock.release();
      sh->phase = 2 * i + 2;
    }
    _exit(0);
  }
  pin_to(0);
  void* map = map_shared(fd, 4096);
  Lock lock = open_lock(kind, path, map);
  for (int i = 0; i < kHandoffs; ++i) {
    lock.acquire();
    sh->phase = 2 * i + 1;
    spin_until(sh->waiting, i + 1);  // the waiter is asking for it
    // 200..400 us, varied so that a polling waiter's sleeps do not fall
    // into step with the holder.
    const uint64_t until = now_ns() + 200000 + uint64_t(i * 7919 % 200) * 1000;
    while (now_ns() < until) {}
    sh->released_at = now_ns();
    lock.release();
    spin_until(sh->phase, 2 * i + 2);
    lat.push_back(double(sh->acquired_at - sh->released_at) / 1000.0);
  }
  waitpid(child, nullptr, 0);
  std::sort(lat.begin(), lat.end());
  std::printf("| %-44s | %8.1f | %8.1f | %8.1f | %8.1f |\n", name(kind), lat[lat.size() / 2],
              lat[lat.size() * 9 / 10], lat[lat.size() * 99 / 100], lat.back());
  std::fflush(stdout);
  close(fd);
  unlink(path.c_str());
}

// A child takes the lock and is killed; the parent, already waiting, notes
// how long after kill() it got the lock. The child maps the file through
// the locking description too for flock (as the engine's opening lock is),
// to show whether the mapping delays the release.
void death(Kind kind, const std::string& path) {
  std::vector<double> lat;
  int owner_dead = 0;
  for (int i = 0; i < kDeaths; ++i) {
    const int fd = scratch_file(path, 1 << 16);
    init_page(fd);
    auto* sh = shared_anon<Shared>();
    const pid_t child = fork();
    if (child == 0) {
      const int own = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      void* map = map_shared(own, 4096);
      Lock lock{kind, own, static_cast<Page*>(map)};
      lock.acquire();
      sh->phase = 1;
      for (;;) pause();
    }
    spin_until(sh->phase, 1);
    void* map = map_shared(fd, 4096);
    Lock lock = open_lock(kind, path, map);
    std::atomic<uint64_t> killed_at{0};
    // The waiter is this thread; a helper thread kills the child once the
    // waiter is blocked.
    pthread_t killer;
    struct Arg {
      pid_t child;
      std::atomic<uint64_t>* at;
    } arg{child, &killed_at};
    pthread_create(
        &killer, nullptr,
        [](void* p) -> void* {
          auto* a = static_cast<Arg*>(p);
          timespec ts{0, 20000000};
          nanosleep(&ts, nullptr);
          a->at->store(now_ns());
          kill(a->child, SIGKILL);
          return nullptr;
        },
        &arg);
    const int r = lock.acquire();
    const uint64_t got = now_ns();
    pthread_join(killer, nullptr);
    owner_dead += r == EOWNERDEAD;
    lat.push_back(double(got - killed_at.load()) / 1000.0);
    lock.release();
    waitpid(child, nullptr, 0);
    close(lock.fd);
    munmap(map, 4096);
    munmap(sh, sizeof(Shared));
    close(fd);
    unlink(path.c_str());
  }
  std::sort(lat.begin(), lat.end());
  std::printf("| %-44s | %8.1f | %8.1f | %8.1f | %2d of %2d EOWNERDEAD |\n", name(kind),
              lat[lat.size() / 2], lat.front(), lat.back(), owner_dead, kDeaths);
  std::fflush(stdout);
}

// The copied (or rebooted) file: its mutex names an owner that no robust
// list will ever release.
void stale_copy(const std::string& path) {
  const int fd = scratch_file(path, 1 << 16);
  init_page(fd);
  auto* sh = shared_anon<Shared>();
  const pid_t child = fork();
  if (child == 0) {
    void* map = map_shared(fd, 4096);
    pthread_mutex_lock(&static_cast<Page*>(map)->mutex);
    sh->phase = 1;
    for (;;) pause();
  }
  spin_until(sh->phase, 1);
  const std::string copy = path + ".copy";
  const int cfd = scratch_file(copy, 1 << 16);
  static uint8_t buf[4096];
  (void)!pread(fd, buf, 4096, 0);
  (void)!pwrite(cfd, buf, 4096, 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  auto* page = static_cast<Page*>(map_shared(cfd, 4096));
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += 200000000;
  if (deadline.tv_nsec >= 1000000000) deadline.tv_sec += 1, deadline.tv_nsec -= 1000000000;
  const int r = pthread_mutex_timedlock(&page->mutex, &deadline);
  std::printf("\nRobust mutex in a copy of the file made while it was locked (holder then killed):\n"
              "pthread_mutex_timedlock(200 ms) on the copy returns %s: the owner recorded in the\n"
              "file is gone, but no robust list names this mutex, so nothing ever frees it.\n",
              r == ETIMEDOUT ? "ETIMEDOUT" : r == EOWNERDEAD ? "EOWNERDEAD" : std::strerror(r));
  close(cfd);
  unlink(copy.c_str());
  close(fd);
  unlink(path.c_str());
}

}  // namespace

int main() {
  const std::string path = dir_from_env() + "/shared_bench_handoff.db";
  std::printf("\n### write-lock handoff between two processes (us from release to acquire, %d handoffs)\n\n",
              kHandoffs);
  std::printf("| %-44s | %8s | %8s | %8s | %8s |\n|%s|----------|----------|----------|----------|\n",
              "lock", "median", "p90", "p99", "max", std::string(46, '-').c_str());
  for (Kind k : {Kind::kFlock, Kind::kOfdWait, Kind::kOfdPoll, Kind::kOfdFutex, Kind::kRobust,
                 Kind::kRobustTimed}) {
    handoff(k, path);
  }
  std::printf("\n### write-lock holder killed by SIGKILL: us from kill() to the waiter holding it (%d kills)\n\n",
              kDeaths);
  std::printf("| %-44s | %8s | %8s | %8s | %s |\n|%s|----------|----------|----------|------|\n", "lock",
              "median", "min", "max", "note", std::string(46, '-').c_str());
  for (Kind k : {Kind::kFlock, Kind::kOfdWait, Kind::kOfdPoll, Kind::kOfdFutex, Kind::kRobust}) {
    death(k, path);
  }
  stale_copy(path);
  return 0;
}
