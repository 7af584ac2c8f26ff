#pragma once

// Waits of the benchmark programs that drive real threads and sockets: the measured work runs
// on other threads, and the benchmark's own thread looks for its end.

#include <chrono>
#include <thread>

namespace tavrel::bench {

// True once `done` answers true, false after `limit`. Looks every 200 µs: short beside the
// transfers measured, and it leaves the cores to the work.
template <class F>
bool waitFor(F done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace tavrel::bench
