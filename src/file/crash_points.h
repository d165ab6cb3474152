// Test hooks: the moments at which tests take images of a database as a
// crash or a power loss would leave it. Unset in normal use, where each
// costs one test of a thread-local pointer.
//
// Owns: crash_point(), called at the start of each allocation and before
// each publication, and the observer a test installs.
//
// Thread safety: the observer pointer is thread-local: a test observes the
// operations of the thread that installed it.
#pragma once

namespace quarnel {

struct CrashPointObserver {
  // At the start of each allocation and before each publication.
  virtual void at_crash_point() = 0;
  // When the engine flushes the file (a heap buffer has no file: the
  // observer stands in for the disk).
  virtual void at_flush() {}
};

inline thread_local CrashPointObserver* crash_point_observer = nullptr;

inline void crash_point() {
  if (crash_point_observer != nullptr) crash_point_observer->at_crash_point();
}

}  // namespace quarnel
