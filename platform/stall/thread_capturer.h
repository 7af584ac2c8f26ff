#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace tavrel {

// One thread as one capture recorded it.
struct ThreadMeta {
  std::uint64_t threadID = 0;
  // 1 running, 2 stopped, 3 waiting, 4 uninterruptible, 5 halted.
  std::int32_t runState = 0;
  std::int32_t suspendCount = 0;
  std::uint64_t cpuMicros = 0;
  std::int32_t priority = 0;
  int frameCount = 0;
  bool isMain = false;
  // Frame 1 came from a link register; never on x86-64.
  bool linkRegisterFrame = false;
  bool operator==(const ThreadMeta&) const = default;
};

// The buffers of one capture of every thread, allocated once and reused by every stall, so
// that a capture taken while the main thread is stopped allocates nothing.
class CaptureSlot {
 public:
  static constexpr int kMaxThreads = 256;
  static constexpr int kMaxFrames = 64;
  static constexpr int kTextBytes = 64;

  CaptureSlot();
  CaptureSlot(const CaptureSlot&) = delete;
  CaptureSlot& operator=(const CaptureSlot&) = delete;

  ThreadMeta& meta(int thread) { return meta_[thread]; }
  const ThreadMeta& meta(int thread) const { return meta_[thread]; }
  std::uintptr_t* frames(int thread) { return frames_.get() + thread * kMaxFrames; }
  const std::uintptr_t* frames(int thread) const { return frames_.get() + thread * kMaxFrames; }
  // Zero-terminated, at most kTextBytes - 1 bytes.
  char* name(int thread) { return names_.get() + thread * kTextBytes; }
  const char* name(int thread) const { return names_.get() + thread * kTextBytes; }
  char* label(int thread) { return labels_.get() + thread * kTextBytes; }
  const char* label(int thread) const { return labels_.get() + thread * kTextBytes; }

  int threadCount = 0;
  std::uint64_t takenAt = 0;

 private:
  std::unique_ptr<ThreadMeta[]> meta_;
  std::unique_ptr<std::uintptr_t[]> frames_;
  std::unique_ptr<char[]> names_;
  std::unique_ptr<char[]> labels_;
};

// Copies `text` into a kTextBytes buffer, cut to fit and zero-terminated.
void copyCaptureText(char* into, std::string_view text);

// Memory and paging figures of this process and of the computer; a figure that cannot be read
// stays 0.
struct MemoryCounters {
  std::uint64_t taken = 0;  // 0 marks a sample never taken
  std::int64_t faults = 0;
  std::int64_t pageins = 0;  // faults that read from disk
  std::int64_t cowFaults = 0;
  std::int64_t contextSwitches = 0;
  std::uint64_t footprint = 0;   // resident bytes
  std::uint64_t compressed = 0;  // bytes of this process swapped out
  std::uint64_t systemFreeBytes = 0;
  std::uint64_t systemCompressorBytes = 0;
  std::uint64_t systemPageins = 0;
  std::uint64_t systemPageouts = 0;
  std::uint64_t systemSwapins = 0;
  std::uint64_t systemSwapouts = 0;
  std::uint64_t systemDecompressions = 0;
  std::uint64_t swapUsed = 0;
  std::uint64_t swapTotal = 0;
  std::int32_t pressure = 0;  // 1 normal, 2 warning, 4 critical
  bool operator==(const MemoryCounters&) const = default;
};

// What the stall watchdog needs of the operating system: an uptime clock that stops while the
// computer sleeps, thread identities, a capture of every thread's state and stack, and memory
// figures. captureThreads and sampleCounters run on the watcher thread only.
class ThreadCapturer {
 public:
  virtual ~ThreadCapturer() = default;
  // Nanoseconds.
  virtual std::uint64_t now() const = 0;
  virtual std::uint64_t currentThreadID() const = 0;
  virtual void nameCurrentThread(const char* name) = 0;
  // Records every thread of the process but `skipThreadID` into `slot`, marking `mainThreadID`;
  // sets the slot's threadCount and takenAt. Allocates nothing.
  virtual void captureThreads(CaptureSlot& slot, std::uint64_t at, std::uint64_t mainThreadID,
                              std::uint64_t skipThreadID) = 0;
  virtual MemoryCounters sampleCounters(std::uint64_t at) = 0;
  virtual std::int32_t processID() const = 0;
};

enum class ThreadCapturerKind : std::uint8_t { simulated, real };

// simulated: a SimThreadCapturer with scripted threads and a clock the test sets. real: each
// thread interrupted by a signal whose handler walks its frame-pointer chain.
std::shared_ptr<ThreadCapturer> makeThreadCapturer(ThreadCapturerKind kind);

}  // namespace tavrel
