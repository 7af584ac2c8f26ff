#include "host/services/host_stall_watchdog.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "host/services/stall_report_writer.h"

namespace tavrel {

std::uint64_t HostStallWatchdog::nanoseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  return static_cast<std::uint64_t>(std::min(seconds * 1e9, 1.8e19));
}

HostStallWatchdog::HostStallWatchdog(Configuration configuration, std::shared_ptr<ThreadCapturer> capturer,
                                     Executor& writer, std::function<double()> wallNow)
    : configuration_(std::move(configuration)), capturer_(std::move(capturer)), writer_(writer) {
  const int count = std::max(configuration_.maxCaptures, 1);
  for (int i = 0; i < count; ++i) slots_.push_back(std::make_unique<CaptureSlot>());
  std::vector<const CaptureSlot*> slots;
  for (const auto& slot : slots_) slots.push_back(slot.get());
  report_ = std::make_shared<StallReportWriter>(configuration_, std::move(slots), capturer_->processID(),
                                                [capturer = capturer_] { return capturer->now(); }, std::move(wallNow));
}

HostStallWatchdog::~HostStallWatchdog() {
  stopping_.store(true);
  if (watcher_.joinable()) watcher_.join();
}

void HostStallWatchdog::start() {
  mainThreadID_ = capturer_->currentThreadID();
  watcher_ = std::thread([this] { watchLoop(); });
}

void HostStallWatchdog::startWithoutWatcher(std::uint64_t mainThreadID, std::uint64_t watchThreadID) {
  mainThreadID_ = mainThreadID;
  watchThreadID_.store(watchThreadID);
}

std::uint64_t HostStallWatchdog::nextTickDelay() const {
  const std::uint64_t tickNs = nanoseconds(configuration_.tick);
  const std::uint64_t idleNs = std::max(nanoseconds(configuration_.threshold) / 2, tickNs);
  if (!stall_.active && heartbeat_.load(std::memory_order_relaxed) == 0) return idleNs;
  return tickNs;
}

void HostStallWatchdog::watchLoop() {
  capturer_->nameCurrentThread("quolm.tavrel.stallwatch");
  watchThreadID_.store(capturer_->currentThreadID());
  std::uint64_t deadline = capturer_->now() + nanoseconds(configuration_.tick);
  // The process's own end is the only stop; tests end the watcher with the watchdog.
  while (!stopping_.load()) {
    std::uint64_t now = capturer_->now();
    if (now < deadline) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::uint64_t>(deadline - now, 50'000'000)));
      continue;
    }
    const std::uint64_t lateness = now - deadline;
    tick(now, lateness);
    deadline = now + nextTickDelay();
  }
}

void HostStallWatchdog::tick(std::uint64_t now, std::uint64_t lateness) {
  const std::uint64_t beat = heartbeat_.load(std::memory_order_relaxed);
  if (!stall_.active) {
    ring_[ringNext_] = capturer_->sampleCounters(now);
    ringNext_ = (ringNext_ + 1) % kRingSize;
    if (beat != 0 && now > beat && now - beat >= nanoseconds(configuration_.threshold)) beginStall(beat, now, lateness);
    return;
  }
  stall_.worstLateness = std::max(stall_.worstLateness, lateness);
  if (beat != stall_.beat) {
    finishStall(now, true);
    stall_.active = false;
    return;
  }
  if (!stall_.ownsSlots || now < stall_.nextCaptureAt) return;
  if (stall_.captures == static_cast<int>(slots_.size())) {
    if (!stall_.interimWritten) {
      stall_.interimWritten = true;
      finishStall(now, false);
    }
    return;
  }
  captureInto(stall_.captures, now);
}

void HostStallWatchdog::beginStall(std::uint64_t beat, std::uint64_t now, std::uint64_t lateness) {
  ++stallSequence_;
  stall_ = {.active = true, .beat = beat, .worstLateness = lateness, .before = baseline(beat)};
  bool expected = false;
  stall_.ownsSlots = slotsHeld_.compare_exchange_strong(expected, true);
  if (stall_.ownsSlots) captureInto(0, now);
}

void HostStallWatchdog::captureInto(int slot, std::uint64_t now) {
  capturer_->captureThreads(*slots_[static_cast<std::size_t>(slot)], now, mainThreadID_, watchThreadID_.load());
  stall_.captures = slot + 1;
  stall_.nextCaptureAt = now + nanoseconds(configuration_.recaptureInterval);
}

MemoryCounters HostStallWatchdog::baseline(std::uint64_t beat) const {
  const MemoryCounters* newestBefore = nullptr;
  const MemoryCounters* oldest = nullptr;
  for (const auto& entry : ring_) {
    if (entry.taken == 0) continue;
    if (entry.taken <= beat && (!newestBefore || entry.taken > newestBefore->taken)) newestBefore = &entry;
    if (!oldest || entry.taken < oldest->taken) oldest = &entry;
  }
  if (newestBefore) return *newestBefore;
  return oldest ? *oldest : MemoryCounters{};
}

void HostStallWatchdog::finishStall(std::uint64_t now, bool finished) {
  const StallSnapshot snapshot{.beat = stall_.beat,
                               .end = now,
                               .finished = finished,
                               .ownsSlots = stall_.ownsSlots,
                               .captures = stall_.ownsSlots ? stall_.captures : 0,
                               .worstLateness = stall_.worstLateness,
                               .before = stall_.before,
                               .after = capturer_->sampleCounters(now)};
  // None while the watchdog itself is ending (a test's): the report is dropped with it.
  auto self = weak_from_this().lock();
  if (!self) return;
  writer_.post([self = std::move(self), snapshot] {
    self->report_->writeReport(snapshot);
    if (snapshot.finished && snapshot.ownsSlots) self->slotsHeld_.store(false);
  });
}

}  // namespace tavrel
