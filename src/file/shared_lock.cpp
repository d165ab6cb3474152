/*
 * Sets and clears one-byte file locks on a descriptor of its own. open() must come first, since
 * the other operations work on fd_. The timed operations turn their timeout into a deadline for
 * take_until, which repeats set_lock and sleeps between tries; the try_ operations ask once.
 */
#include "file/shared_lock.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>

namespace quarnel {

namespace {

constexpr off_t kWriteByte = 0, kSessionByte = 1;
constexpr auto kSleepCap = std::chrono::milliseconds(1);

// 0 when the lock of `type` on byte `at` is set, else the errno.
int set_lock(int fd, short type, off_t at) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = 1;
  // The OFD lock commands require l_pid to be 0 and fail with EINVAL otherwise.
  l.l_pid = 0;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &l) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool busy(int err) { return err == EAGAIN || err == EACCES; }

void futex_wait(uint32_t* word, uint32_t seen, std::chrono::nanoseconds at_most) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(at_most.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(at_most.count() % 1000000000);
  (void)syscall(SYS_futex, word, FUTEX_WAIT, seen, &ts, nullptr, 0);
}

void futex_wake_all(uint32_t* word) {
  (void)syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double seconds) {
  // Negated so that NaN also counts as no waiting time, like zero and negatives.
  if (!(seconds > 0)) return Clock::now();
  // Keeps the cast in range: 1e9 s is 1e18 ns, and a signed 64-bit count ends near 9.2e18.
  if (seconds > 1e9) seconds = 1e9;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
}

// Tries `type` on byte `at` until it is set or the deadline passes, sleeping
// on wake_word (or for the cap when there is none) in between.
bool take_until(int fd, short type, off_t at, Clock::time_point deadline, uint32_t* wake_word,
                bool& waited) {
  for (;;) {
    // Read before the try: if the holder releases after the try fails, the word no longer equals
    // seen and the futex wait returns at once.
    const uint32_t seen =
        wake_word != nullptr ? std::atomic_ref<uint32_t>(*wake_word).load() : 0;
    const int err = set_lock(fd, type, at);
    if (err == 0) return true;
    if (!busy(err)) return false;
    waited = true;
    const auto now = Clock::now();
    // Checked after a try, so a timeout of 0 still gets one attempt.
    if (now >= deadline) return false;
    const auto left = std::min<Clock::duration>(deadline - now, kSleepCap);
    if (wake_word != nullptr) {
      futex_wait(wake_word, seen, left);
    } else {
      std::this_thread::sleep_for(left);
    }
  }
}

}  // namespace

bool SharedFileLocks::open(int fd) {
  char path[40];
  // Reopening makes a new open file description; dup() would share the one of fd, and with it any
  // OFD locks.
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  fd_ = ::open(path, O_RDWR | O_CLOEXEC);
  return fd_ >= 0;
}

void SharedFileLocks::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SharedFileLocks::forget() { close(); }

bool SharedFileLocks::take_write(uint32_t* wake_word, double timeout_s, bool& waited) {
  return take_until(fd_, F_WRLCK, kWriteByte, deadline_after(timeout_s), wake_word, waited);
}

void SharedFileLocks::release_write(uint32_t* wake_word) {
  (void)set_lock(fd_, F_UNLCK, kWriteByte);
  // Counted after the unlock: otherwise a waiter could read the new value, fail its try and sleep
  // through the release.
  std::atomic_ref<uint32_t>(*wake_word).fetch_add(1);
  futex_wake_all(wake_word);
}

bool SharedFileLocks::try_session_alone() { return set_lock(fd_, F_WRLCK, kSessionByte) == 0; }

bool SharedFileLocks::hold_session(double timeout_s) {
  bool waited = false;
  return take_until(fd_, F_RDLCK, kSessionByte, deadline_after(timeout_s), nullptr, waited);
}

bool SharedFileLocks::try_session_last() { return set_lock(fd_, F_WRLCK, kSessionByte) == 0; }

}  // namespace quarnel
