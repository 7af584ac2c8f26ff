#include "platform/stall/sim/sim_thread_capturer.h"

#include <algorithm>

namespace tavrel {

void SimThreadCapturer::captureThreads(CaptureSlot& slot, std::uint64_t at, std::uint64_t mainThreadID,
                                       std::uint64_t skipThreadID) {
  std::lock_guard lock(mutex_);
  slot.takenAt = at;
  int index = 0;
  for (const Thread& thread : threads_) {
    if (index == CaptureSlot::kMaxThreads) break;
    if (thread.id == skipThreadID) continue;
    ThreadMeta& meta = slot.meta(index);
    const int frames = std::min<int>(static_cast<int>(thread.frames.size()), CaptureSlot::kMaxFrames);
    std::copy_n(thread.frames.begin(), frames, slot.frames(index));
    copyCaptureText(slot.name(index), thread.name);
    copyCaptureText(slot.label(index), thread.label);
    meta = {thread.id, thread.runState, 0, thread.cpuMicros, thread.priority, frames, thread.id == mainThreadID, false};
    ++index;
  }
  slot.threadCount = index;
  ++captures_;
}

MemoryCounters SimThreadCapturer::sampleCounters(std::uint64_t at) {
  std::lock_guard lock(mutex_);
  MemoryCounters counters = counters_;
  counters.taken = at;
  ++samples_;
  return counters;
}

void SimThreadCapturer::setThreads(std::vector<Thread> threads) {
  std::lock_guard lock(mutex_);
  threads_ = std::move(threads);
}

void SimThreadCapturer::setCounters(MemoryCounters counters) {
  std::lock_guard lock(mutex_);
  counters_ = counters;
}

}  // namespace tavrel
