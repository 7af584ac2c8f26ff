#pragma once

#include <sched.h>

#include <thread>

namespace tavrel::testing {

// Whether this process may run a thread at real-time priority by itself (root, CAP_SYS_NICE or
// an RLIMIT_RTPRIO); tried on a thread of its own.
inline bool realTimeIsAllowed() {
  bool allowed = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = 1;
    allowed = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  }).join();
  return allowed;
}

}  // namespace tavrel::testing
