#pragma once

// Waits of the benchmark programs that drive real threads and sockets: the measured work runs
// on other threads, and the benchmark's own thread looks for its end.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The iterations of a benchmark that moves `total` bytes each time: `start(failed, finished)`
// begins one transfer on other threads, `arrived()` tells the bytes that have come out. A
// transfer that stalls, or one that reports a failure, ends the benchmark with that error.
template <class Start, class Arrived>
void runTransfers(benchmark::State& state, std::size_t total, Start start, Arrived arrived, const char* failure) {
  for (auto _ : state) {
    std::atomic<bool> failed{false};
    std::atomic<bool> finished{false};
    start(&failed, &finished);
    if (!waitFor([&] { return finished.load() && (failed.load() || arrived() >= total); })) {
      state.SkipWithError("transfer stalled");
      return;
    }
    if (failed) {
      state.SkipWithError(failure);
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

}  // namespace tavrel::bench
