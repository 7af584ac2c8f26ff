#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "platform/stall/thread_capturer.h"

namespace tavrel {

class StallReportWriter;

// Watches the main thread: the event loop stamps a heartbeat when it starts a step and clears
// it before it waits; a watcher thread reads it on a fixed tick and, once one step has lasted
// `threshold`, captures every thread (at once, then every `recaptureInterval`, into slots made
// in advance) and, when the main thread turns again, hands the captures and memory figures to
// the report writer on its own queue. No lock anywhere: the heartbeat and `slotsHeld` are the
// only state shared between threads.
class HostStallWatchdog : public std::enable_shared_from_this<HostStallWatchdog> {
 public:
  struct Configuration {
    double threshold = 1.5;
    double tick = 0.1;
    double recaptureInterval = 4.0;
    int maxCaptures = 4;
    int retainedReports = 20;
    // Where reports go; none: no report file is written. Called on the writer queue.
    std::function<std::optional<std::filesystem::path>()> reportDirectory;
    // The one-line summary of each stall. Called on the writer queue.
    std::function<void(const std::string&)> log;
    std::string buildDescription;
  };

  struct Stall {
    bool active = false;
    std::uint64_t beat = 0;
    int captures = 0;
    std::uint64_t nextCaptureAt = 0;
    std::uint64_t worstLateness = 0;
    bool ownsSlots = false;
    bool interimWritten = false;
    MemoryCounters before;
    bool operator==(const Stall&) const = default;
  };

  struct StallSnapshot {
    std::uint64_t beat = 0;
    std::uint64_t end = 0;
    bool finished = false;
    bool ownsSlots = false;
    int captures = 0;
    std::uint64_t worstLateness = 0;
    MemoryCounters before;
    MemoryCounters after;
    bool operator==(const StallSnapshot&) const = default;
  };

  static constexpr std::size_t kRingSize = 48;

  // `writer`: the serial queue "quolm.tavrel.stallwatch.report". `wallNow`: seconds since
  // 2001-01-01, for the report's times of day.
  HostStallWatchdog(Configuration configuration, std::shared_ptr<ThreadCapturer> capturer, Executor& writer,
                    std::function<double()> wallNow);
  ~HostStallWatchdog();
  HostStallWatchdog(const HostStallWatchdog&) = delete;
  HostStallWatchdog& operator=(const HostStallWatchdog&) = delete;

  // On the main thread, once: records it as the main thread and starts the watcher thread.
  void start();
  // As start() but without the watcher thread, for tests that drive tick() themselves.
  void startWithoutWatcher(std::uint64_t mainThreadID, std::uint64_t watchThreadID);

  // The event loop's two stamps, main thread: a step begins; the loop is about to wait.
  void stepBegins() { heartbeat_.store(capturer_->now(), std::memory_order_relaxed); }
  void aboutToWait() { heartbeat_.store(0, std::memory_order_relaxed); }

  // Watcher thread: one tick at `now`, `lateness` ns after it was due.
  void tick(std::uint64_t now, std::uint64_t lateness);

  // What a test reads back, watcher side.
  const Stall& stall() const { return stall_; }
  int stallSequence() const { return stallSequence_; }
  bool slotsHeld() const { return slotsHeld_.load(); }
  // How long the watcher sleeps next, given the state after a tick.
  std::uint64_t nextTickDelay() const;

  static std::uint64_t nanoseconds(double seconds);

 private:
  void watchLoop();
  void beginStall(std::uint64_t beat, std::uint64_t now, std::uint64_t lateness);
  void finishStall(std::uint64_t now, bool finished);
  void captureInto(int slot, std::uint64_t now);
  MemoryCounters baseline(std::uint64_t beat) const;

  const Configuration configuration_;
  const std::shared_ptr<ThreadCapturer> capturer_;
  std::atomic<std::uint64_t> heartbeat_{0};
  std::atomic<bool> slotsHeld_{false};
  Executor& writer_;
  std::vector<std::unique_ptr<CaptureSlot>> slots_;
  std::shared_ptr<StallReportWriter> report_;
  std::uint64_t mainThreadID_ = 0;
  std::atomic<std::uint64_t> watchThreadID_{0};
  std::array<MemoryCounters, kRingSize> ring_{};
  std::size_t ringNext_ = 0;
  Stall stall_;
  int stallSequence_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace tavrel
