// How many processors this thread may run on: the engine's "every core".
//
// A process started under `taskset`, in a container with a CPU set, or by a
// scheduler that pins its workers may run on fewer processors than the
// machine has; std::thread::hardware_concurrency() counts the machine's.
// Work split "over every core" asks for one thread per processor this
// thread's affinity mask allows (the threads it starts inherit the mask).
//
// Invariant: the answer is at least 1.
//
// Thread safety: safe from any thread; reads only the calling thread's mask.
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quarnel {

inline unsigned usable_cores() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    if (const int n = CPU_COUNT(&mask); n > 0) return static_cast<unsigned>(n);
  }
  // No mask to read (more processors than cpu_set_t holds): the machine's.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace quarnel
