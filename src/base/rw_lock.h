// A reader-writer lock that prefers writers, with scoped guards for its two
// modes: the engine lock (db/engine.h) and the descriptor lock of a mapped
// file (file/mapped_file.h).
//
// Searches hold the engine lock shared and may follow each other without a
// gap from several threads; with a lock that lets new readers in while a
// writer waits, an insertion could wait for ever. Here a waiting writer
// holds back new readers, so it runs as soon as the current ones finish.
//
// Invariants: not recursive, never upgraded (a holder never asks for it
// again in either mode).
//
// Thread safety: the lock itself is safe from any thread. It is a clang
// capability: functions state the mode they need with REQUIRES (exclusive)
// or REQUIRES_SHARED, and take it with ExclusiveLock or SharedLock.
#pragma once

#include <pthread.h>

#include <system_error>

#include "base/thread_annotations.h"

namespace quarnel {

class CAPABILITY("rw lock") RwLock {
 public:
  RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int r = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (r != 0) throw std::system_error(r, std::generic_category(), "rw lock");
  }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  ~RwLock() { pthread_rwlock_destroy(&lock_); }

  void lock() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  void unlock() RELEASE() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Holds the lock exclusively for its scope.
class SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(RwLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  ~ExclusiveLock() RELEASE() { lock_.unlock(); }

 private:
  RwLock& lock_;
};

// Holds the lock shared for its scope.
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(RwLock& lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
  ~SharedLock() RELEASE() { lock_.unlock_shared(); }

 private:
  RwLock& lock_;
};

}  // namespace quarnel
