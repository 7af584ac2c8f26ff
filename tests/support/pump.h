#pragma once

// Waiting in tests whose objects run on a ManualScheduler but whose sockets run on a real
// ThreadPool: socket completions arrive as posts from pool threads at unknown moments, so the
// test thread alternates between running what is due and a short real wait, until what it
// waits for holds or the deadline passes. Virtual time never moves here.

#include <chrono>
#include <functional>
#include <thread>

#include "base/manual_scheduler.h"

namespace tavrel::testing {

// Long enough for a loaded test machine; a test that waits this long has failed.
inline constexpr std::chrono::seconds kPumpDeadline{20};

// Runs the scheduler's due tasks until `done()` holds (true) or the deadline passes (false).
// `done` is checked on the calling thread, after each round of tasks.
inline bool pumpUntil(ManualScheduler& scheduler, const std::function<bool()>& done,
                      std::chrono::steady_clock::duration deadline = kPumpDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    scheduler.runUntilIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The same for objects on real queues: only waits, polling `done()`.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::steady_clock::duration deadline = kPumpDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tavrel::testing
