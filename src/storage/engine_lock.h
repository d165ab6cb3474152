// The engine lock: a reader-writer lock that prefers writers.
//
// Searches hold it shared and may follow each other without a gap from
// several threads; with a lock that lets new readers in while a writer
// waits, an insertion could wait for ever. Here a waiting writer holds back
// new readers, so it runs as soon as the current ones finish.
//
// Not recursive, never upgraded. Meets the SharedMutex requirements, so
// std::unique_lock and std::shared_lock work with it.
#pragma once

#include <pthread.h>

#include <system_error>

namespace quarnel {

class EngineLock {
 public:
  EngineLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int r = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (r != 0) throw std::system_error(r, std::generic_category(), "engine lock");
  }
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;
  ~EngineLock() { pthread_rwlock_destroy(&lock_); }

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace quarnel
