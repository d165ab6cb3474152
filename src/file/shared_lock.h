// The locks of a database file that engines in several processes open at
// once (shared mode): the write lock and the session lock.
//
// Owns: a second descriptor of the file, opened for these locks alone and
// never mapped, so that the kernel releases its locks in a dying process's
// own exit, not when the last mapping goes. Both locks are open-file-
// description (OFD) byte-range locks: they exclude each other between
// descriptions, so two engines of one process exclude each other as two
// processes do, and they do not conflict with the flock() that tells the
// open modes apart.
//   - Write lock, byte 0: held by the one writer of all processes for a
//     whole write bracket. Taken without blocking in a loop that sleeps on
//     the header's lock_seq word (a futex, a hint only: every sleep is
//     capped at 1 ms, so a holder that died without a wake-up costs at most
//     that), bounded by a timeout.
//   - Session lock, byte 1: every open shared engine holds it for reading;
//     an opener that gets it for writing is the only one (it runs the
//     opening's recovery), a closer that can convert it to writing is the
//     last one (it marks the clean shutdown).
//
// Thread safety: the engine calls the write-lock operations with its own
// exclusive lock held, and the session operations while opening or
// closing; nothing here is guarded by a mutex of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace quarnel {

class SharedFileLocks {
 public:
  SharedFileLocks() = default;
  SharedFileLocks(const SharedFileLocks&) = delete;
  SharedFileLocks& operator=(const SharedFileLocks&) = delete;
  ~SharedFileLocks() { close(); }

  // Opens the lock descriptor on the file that fd refers to. Returns false
  // (errno set) when it cannot.
  bool open(int fd);
  bool is_open() const { return fd_ >= 0; }
  // Closes the descriptor and with it both locks.
  void close();
  // Closes the descriptor in a forked child without touching the locks,
  // which belong to the parent's description.
  void forget();

  // The write lock, waited for at most timeout_s seconds; false when the
  // time ran out. waited is set when the lock was not free at once.
  bool take_write(uint32_t* wake_word, double timeout_s, bool& waited);
  // Releases it and wakes the waiters sleeping on wake_word.
  void release_write(uint32_t* wake_word);

  // The session lock for writing, without waiting: true for the only opener.
  bool try_session_alone();
  // The session lock for reading (converting a write hold, or waiting for a
  // first opener that is still opening), at most timeout_s seconds.
  bool hold_session(double timeout_s);
  // Converts the read hold to writing without waiting: true for the last
  // closer.
  bool try_session_last();

 private:
  int fd_ = -1;
};

}  // namespace quarnel
