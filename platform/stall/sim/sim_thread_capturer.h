#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/stall/thread_capturer.h"

namespace tavrel {

// Threads and figures a test scripts, on a clock it sets. Each capture records the scripted
// threads as they stand, in order.
class SimThreadCapturer final : public ThreadCapturer {
 public:
  struct Thread {
    std::uint64_t id = 0;
    std::string name;
    std::string label;
    std::vector<std::uintptr_t> frames;
    std::int32_t runState = 3;
    std::uint64_t cpuMicros = 0;
    std::int32_t priority = 31;
  };

  std::uint64_t now() const override { return now_.load(); }
  std::uint64_t currentThreadID() const override { return currentThread_; }
  void nameCurrentThread(const char*) override {}
  void captureThreads(CaptureSlot& slot, std::uint64_t at, std::uint64_t mainThreadID,
                      std::uint64_t skipThreadID) override;
  MemoryCounters sampleCounters(std::uint64_t at) override;
  std::int32_t processID() const override { return 4242; }

  void setNow(std::uint64_t now) { now_.store(now); }
  void setCurrentThread(std::uint64_t id) { currentThread_ = id; }
  void setThreads(std::vector<Thread> threads);
  // The figures of every later sample, `taken` aside.
  void setCounters(MemoryCounters counters);
  int captures() const { return captures_.load(); }
  int samples() const { return samples_.load(); }

 private:
  std::atomic<std::uint64_t> now_{1'000'000'000};
  std::uint64_t currentThread_ = 1;
  mutable std::mutex mutex_;
  std::vector<Thread> threads_;
  MemoryCounters counters_;
  std::atomic<int> captures_{0};
  std::atomic<int> samples_{0};
};

}  // namespace tavrel
