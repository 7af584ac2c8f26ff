#pragma once

// The benchmark program's own processor time, for work measured on its threads.

#include <time.h>

namespace tavrel::bench {

// User and system CPU seconds of every thread of this process so far.
inline double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace tavrel::bench
