#include "host/capture/host_capture_surface.h"

#include "base/check.h"
#include "base/first_answer.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/capture/frame_attachments.h"
#include "host/capture/frame_times_trace.h"
#include "platform/system/process_memory.h"

namespace tavrel {

std::shared_ptr<HostCaptureSurface> HostCaptureSurface::make(CaptureEnvironment environment) {
  return std::shared_ptr<HostCaptureSurface>(new HostCaptureSurface(environment));
}

HostCaptureSurface::HostCaptureSurface(CaptureEnvironment environment)
    : env_(environment), capture_(ScreenCaptureService::make(environment)) {}

void HostCaptureSurface::setOnSampleArrived(std::function<void()> callback) {
  std::lock_guard lock(closuresLock_);
  onSampleArrived_ = std::move(callback);
}

void HostCaptureSurface::setOnCompleteFrame(std::function<void()> callback) {
  std::lock_guard lock(closuresLock_);
  onCompleteFrame_ = std::move(callback);
}

Subscription HostCaptureSurface::subscribeFrames(FrameSubscriber subscriber) {
  return frameSubscribers_.subscribe(std::move(subscriber));
}

void HostCaptureSurface::setOnStreamFailed(std::function<void(std::string)> callback) {
  std::lock_guard lock(closuresLock_);
  onStreamFailed_ = std::move(callback);
}

bool HostCaptureSurface::isStreaming() const {
  std::lock_guard lock(startLock_);
  return isStreaming_;
}

bool HostCaptureSurface::isStarting() const {
  std::lock_guard lock(startLock_);
  return isStarting_;
}

Task<HostCaptureSurface::Result> HostCaptureSurface::start() { return runStart(shared_from_this()); }

Task<HostCaptureSurface::Result> HostCaptureSurface::runStart(std::shared_ptr<HostCaptureSurface> self) {
  requireOn(self->env_.main);
  int serial = 0;
  int generation = 0;
  bool claimed = false;
  {
    std::lock_guard lock(self->startLock_);
    if (!self->isStreaming_ && !self->isStarting_) {
      self->isStarting_ = true;
      serial = self->startSerial_++;
      generation = self->stopGeneration_;
      claimed = true;
    }
  }
  if (!claimed) {
    auto waitTask = self->waitForStartInFlight();
    const bool up = co_await std::move(waitTask);
    if (up) co_return Result{};
    std::lock_guard lock(self->startLock_);
    if (self->isStreaming_) co_return Result{};
    // Claimed even though an earlier start may still be flagged in flight: it loses on finishing.
    self->isStarting_ = true;
    serial = self->startSerial_++;
    generation = self->stopGeneration_;
  }

  auto startTask = self->startFullDisplayDeadlined(self->preferredDisplayID);
  auto result = co_await std::move(startTask);

  if (result) {
    bool newest = false;
    bool stopped = false;
    {
      std::lock_guard lock(self->startLock_);
      newest = self->startSerial_ == serial + 1;
      stopped = self->stopGeneration_ != generation;
      if (newest && !stopped) {
        self->isStreaming_ = true;
        self->isStarting_ = false;
      } else if (newest) {
        self->isStarting_ = false;
      }
    }
    if (newest && !stopped) {
      if (const auto& display = self->capture_->display()) self->preferredDisplayID = display->displayID;
      TavrelLogSink::emit("TavrelMac:surface SCK started display=%u", self->preferredDisplayID.value_or(0));
      co_return Result{};
    }
    if (!newest) {
      TavrelLogSink::emit("TavrelMac:surface SCK start finished after a newer start — leaving capture to it");
    } else {
      self->capture_->stopCapture();
      TavrelLogSink::emit("TavrelMac:surface SCK start finished after a stop — stopped it again");
    }
    co_return std::unexpected(makeCaptureError(ScreenCaptureError::notRunning));
  }

  bool newestUnstopped = false;
  {
    std::lock_guard lock(self->startLock_);
    const bool newest = self->startSerial_ == serial + 1;
    if (newest) {
      self->isStreaming_ = false;
      self->isStarting_ = false;
    }
    newestUnstopped = newest && self->stopGeneration_ == generation;
  }
  if (isCaptureError(result.error(), ScreenCaptureError::startTimedOut)) self->capture_->stopCapture();
  if (newestUnstopped) co_return std::unexpected(result.error());
  co_return std::unexpected(makeCaptureError(ScreenCaptureError::notRunning));
}

Task<bool> HostCaptureSurface::waitForStartInFlight() {
  auto self = shared_from_this();
  const double deadline = now() + kStartInFlightWait;
  while (true) {
    {
      std::lock_guard lock(startLock_);
      if (isStreaming_) co_return true;
      if (!isStarting_) co_return false;
    }
    if (now() >= deadline) {
      TavrelLogSink::emit("TavrelMac:surface restart proceeding with a start still in flight");
      co_return false;
    }
    const bool slept = co_await sleep(0.005);
    if (!slept) co_return false;
  }
}

Task<HostCaptureSurface::Result> HostCaptureSurface::startFullDisplayDeadlined(std::optional<DisplayID> displayID) {
  return runDeadlined(shared_from_this(), displayID);
}

Task<HostCaptureSurface::Result> HostCaptureSurface::runDeadlined(std::shared_ptr<HostCaptureSurface> self,
                                                                 std::optional<DisplayID> displayID) {
  FirstAnswer<Result> race(std::unexpected(makeCaptureError(ScreenCaptureError::notRunning)));
  const double startedAt = self->now();
  self->env_.main.postAfter(kStartDeadline, [race, displayID] {
    if (race.settle(std::unexpected(makeCaptureError(ScreenCaptureError::startTimedOut)))) {
      TavrelLogSink::emit("TavrelMac:capture startFullDisplay TIMED OUT id=%u after %.1f s — SCK never answered",
                          displayID.value_or(0), kStartDeadline);
    }
  });
  spawn(self->env_.main, raceStart(self, displayID, startedAt, race.producer()));
  self.reset();  // the start itself holds the surface only weakly
  auto result = co_await race;
  co_return result;
}

Task<void> HostCaptureSurface::raceStart(std::weak_ptr<HostCaptureSurface> weak, std::optional<DisplayID> displayID,
                                         double startedAt, FirstAnswer<Result>::Producer answer) {
  auto self = weak.lock();
  if (!self) {
    // Nothing was started for a surface that is gone: that is no success.
    answer.settle(std::unexpected(makeCaptureError(ScreenCaptureError::notRunning)));
    co_return;
  }
  const double mainWaitMs = (self->now() - startedAt) * 1000;
  CaptureStreamCallbacks callbacks;
  callbacks.onSampleArrived = [weak] {
    if (auto s = weak.lock()) {
      std::function<void()> call;
      {
        std::lock_guard lock(s->closuresLock_);
        call = s->onSampleArrived_;
      }
      if (call) call();
    }
  };
  callbacks.onCompleteFrame = [weak] {
    if (auto s = weak.lock()) {
      std::function<void()> call;
      {
        std::lock_guard lock(s->closuresLock_);
        call = s->onCompleteFrame_;
      }
      if (call) call();
    }
  };
  callbacks.onFailure = [weak](std::string text) {
    if (auto s = weak.lock()) {
      {
        std::lock_guard lock(s->startLock_);
        s->isStreaming_ = false;
      }
      std::function<void(std::string)> call;
      {
        std::lock_guard lock(s->closuresLock_);
        call = s->onStreamFailed_;
      }
      if (call) call(std::move(text));
    }
  };
  callbacks.onFrame = [weak](CaptureSample sample) {
    if (auto s = weak.lock()) s->handleCompleteFrame(std::move(sample));
  };
  auto capture = self->capture_;
  self.reset();
  // The start about to run moves the epoch on once as it begins (its own stop).
  const std::uint64_t noted = capture->startEpoch() + 1;
  auto startTask = capture->startFullDisplay(displayID, mainWaitMs, std::move(callbacks));
  auto result = co_await std::move(startTask);
  if (!result && capture->startEpoch() != noted) {
    if (!isCaptureError(result.error(), ScreenCaptureError::notRunning)) {
      TavrelLogSink::emit("TavrelMac:capture start overtaken, then refused — %@ — reported as overtaken",
                          result.error().description);
    }
    result = std::unexpected(makeCaptureError(ScreenCaptureError::notRunning));
  }
  answer.settle(std::move(result));
}

void HostCaptureSurface::stop() {
  requireOn(env_.main);
  {
    std::lock_guard lock(startLock_);
    isStreaming_ = false;
    isStarting_ = false;
    ++stopGeneration_;
  }
  capture_->stopCapture();
  std::shared_ptr<PixelBuffer> latest;
  {
    std::lock_guard lock(frameLock_);
    latest = std::move(latestFullDisplayFrame_);
    latestFramePTS_ = MediaTime::invalid();
    latestFrameDuration_ = MediaTime::invalid();
  }
  latest.reset();
  TavrelLogSink::emit("TavrelMac:surface SCK stopped");
  // The stream's pictures are the last of its large blocks to go: what the allocator now
  // holds free goes back to the system, not kept for a stream that may never come again.
  ProcessMemory::trimFreeMemory();
}

void HostCaptureSurface::clearLatestFrame() {
  std::lock_guard lock(frameLock_);
  latestFullDisplayFrame_.reset();
  latestFramePTS_ = MediaTime::invalid();
  latestFrameDuration_ = MediaTime::invalid();
}

void HostCaptureSurface::holdFrames() {
  {
    std::lock_guard lock(frameLock_);
    holdingFrames_ = true;
    frameHoldStartedAt_ = now();
  }
  clearLatestFrame();
}

void HostCaptureSurface::releaseFrameHold() {
  std::lock_guard lock(frameLock_);
  holdingFrames_ = false;
}

HostCaptureSurface::FrameSnapshot HostCaptureSurface::latestFrameSnapshot() const {
  std::lock_guard lock(frameLock_);
  return {latestFullDisplayFrame_, latestFramePTS_, latestFrameDuration_};
}

void HostCaptureSurface::handleCompleteFrame(CaptureSample sample) {
  if (!sample.imageBuffer) return;
  const MediaTime duration = sample.duration.isValid() && sample.duration.value > 0 ? sample.duration
                                                                                     : MediaTime::make(1, 60);
  bool expired = false;
  {
    std::lock_guard lock(frameLock_);
    if (holdingFrames_) {
      if (now() - frameHoldStartedAt_ <= kHoldLimit) return;
      holdingFrames_ = false;
      expired = true;
    }
    latestFullDisplayFrame_ = sample.imageBuffer;
    latestFramePTS_ = sample.presentationTime;
    latestFrameDuration_ = duration;
  }
  if (expired) TavrelLogSink::emit("TavrelMac:surface frame hold EXPIRED after %.0f s — nothing released it", kHoldLimit);
  if (FrameTimesTrace::enabled()) FrameTimesTrace::captured(sample, now());
  frameSubscribers_.deliver(sample, dirtyRects(sample));
}

}  // namespace tavrel
