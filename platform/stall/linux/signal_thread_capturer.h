#pragma once

#include <memory>

#include "platform/stall/thread_capturer.h"

namespace tavrel {

// Linux capture: the threads are listed from /proc/self/task, their state, processor time,
// priority and name read from its files, and each is sent a real-time signal whose handler,
// running on that thread, reads its own registers from the signal frame and walks the
// frame-pointer chain. Every read of the stack goes through process_vm_readv, so a broken
// chain ends the walk instead of faulting. One per process: the handler is process-wide.
class SignalThreadCapturer final : public ThreadCapturer {
 public:
  static std::shared_ptr<SignalThreadCapturer> shared();

  std::uint64_t now() const override;
  std::uint64_t currentThreadID() const override;
  void nameCurrentThread(const char* name) override;
  void captureThreads(CaptureSlot& slot, std::uint64_t at, std::uint64_t mainThreadID,
                      std::uint64_t skipThreadID) override;
  MemoryCounters sampleCounters(std::uint64_t at) override;
  std::int32_t processID() const override { return pid_; }

  SignalThreadCapturer();
  ~SignalThreadCapturer() override;

 private:
  bool captureThread(std::uint64_t threadID, CaptureSlot& slot, int index, std::uint64_t mainThreadID);
  int walkStack(std::uint64_t threadID, std::uintptr_t* frames);

  std::int32_t pid_ = 0;
  long ticksPerSecond_ = 100;
  int taskFolder_ = -1;
  std::unique_ptr<char[]> entries_;  // the task folder's listing, read in place
};

}  // namespace tavrel
