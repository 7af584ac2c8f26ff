#include "platform/stall/linux/signal_thread_capturer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/stall/symbol_lookup.h"

namespace tavrel {
namespace {

std::atomic<bool> captureProbeSpinning{false};
std::atomic<bool> captureProbeStop{false};

[[gnu::noinline]] void spinInANamedFunctionForTheCapture() {
  captureProbeSpinning.store(true);
  while (!captureProbeStop.load()) asm volatile("");
}

// Threads parked on a condition until the test lets them go.
class ParkedCaptureThreads {
 public:
  explicit ParkedCaptureThreads(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock lock(mutex_);
        ++parked_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      });
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return parked_ == count; });
  }
  ~ParkedCaptureThreads() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int parked_ = 0;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

TEST(SignalThreadCapturer, RecordsEveryOtherThreadWithItsNameStateAndFramePointerStack) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer holds a signal for a running thread until its next call into the runtime, "
                  "so the stack the handler walks is not the one the signal interrupted";
#endif
  auto capturer = SignalThreadCapturer::shared();
  std::thread spinner([] {
    SignalThreadCapturer::shared()->nameCurrentThread("capture-probe");
    spinInANamedFunctionForTheCapture();
  });
  while (!captureProbeSpinning.load()) std::this_thread::yield();
  const std::uint64_t self = capturer->currentThreadID();
  CaptureSlot slot;
  capturer->captureThreads(slot, 42, 0, self);
  captureProbeStop.store(true);
  spinner.join();

  EXPECT_EQ(slot.takenAt, 42u);
  ASSERT_GE(slot.threadCount, 1);
  std::optional<int> probe;
  for (int i = 0; i < slot.threadCount; ++i) {
    EXPECT_NE(slot.meta(i).threadID, self) << "the capturing thread is never captured";
    if (std::string(slot.name(i)) == "capture-probe") probe = i;
  }
  ASSERT_TRUE(probe);
  const ThreadMeta& meta = slot.meta(*probe);
  EXPECT_EQ(meta.runState, 1);
  EXPECT_FALSE(meta.isMain);
  ASSERT_GE(meta.frameCount, 2);
  SymbolLookup lookup;
  bool named = false;
  for (int k = 0; k < meta.frameCount; ++k) {
    const auto symbol = lookup.lookup(slot.frames(*probe)[k] - (k > 0 ? 1 : 0));
    if (symbol.name && SymbolLookup::demangle(*symbol.name).find("spinInANamedFunctionForTheCapture") != std::string::npos)
      named = true;
  }
  EXPECT_TRUE(named);
}

TEST(SignalThreadCapturer, AProcessWithMoreThreadsThanSlotsFillsEverySlotAndNoMore) {
  ParkedCaptureThreads parked(CaptureSlot::kMaxThreads + 10);
  CaptureSlot slot;
  auto capturer = SignalThreadCapturer::shared();
  capturer->captureThreads(slot, 1, capturer->currentThreadID(), 0);
  EXPECT_EQ(slot.threadCount, CaptureSlot::kMaxThreads);
  int mains = 0;
  for (int i = 0; i < slot.threadCount; ++i) mains += slot.meta(i).isMain ? 1 : 0;
  EXPECT_LE(mains, 1);
}

TEST(SignalThreadCapturer, SamplesThisProcesssMemory) {
  const MemoryCounters counters = SignalThreadCapturer::shared()->sampleCounters(7);
  EXPECT_EQ(counters.taken, 7u);
  EXPECT_GT(counters.footprint, 0u);
  EXPECT_GT(counters.faults, 0);
  EXPECT_GT(counters.systemFreeBytes, 0u);
  EXPECT_TRUE(counters.pressure == 1 || counters.pressure == 2 || counters.pressure == 4 || counters.pressure == 0);
}

TEST(SymbolLookup, NamesProgramFunctionsAndImagesAndLeavesStrayAddressesUnnamed) {
  SymbolLookup lookup;
  const auto start = reinterpret_cast<std::uintptr_t>(&spinInANamedFunctionForTheCapture);
  const auto symbol = lookup.lookup(start + 2);
  ASSERT_TRUE(symbol.inImage);
  ASSERT_TRUE(symbol.name);
  EXPECT_EQ(symbol.start, start);
  EXPECT_EQ(SymbolLookup::demangle(*symbol.name), "tavrel::(anonymous namespace)::spinInANamedFunctionForTheCapture()");
  EXPECT_TRUE(SymbolLookup::buildID(symbol.imageBase));
  EXPECT_FALSE(lookup.lookup(16).inImage);
  EXPECT_EQ(SymbolLookup::demangle("not_mangled"), "not_mangled");
  EXPECT_EQ(SymbolLookup::demangle("_Zbroken"), "_Zbroken");
}

}  // namespace
}  // namespace tavrel
