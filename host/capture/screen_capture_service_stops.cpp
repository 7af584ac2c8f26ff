// Stops of old streams: never waited for beyond 2 s, and streams of overtaken starts parked
// while the newest start is inside the backend's start call.

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/capture/screen_capture_service.h"

namespace tavrel {

namespace {
constexpr double kYoungStop = 2.0;
constexpr double kStopPoll = 0.010;
constexpr double kParkLimit = 2.0;
}  // namespace

std::size_t ScreenCaptureService::stopsInFlightCount() const {
  std::lock_guard lock(stopLock_);
  return stopsInFlight_.size();
}

void ScreenCaptureService::stopStream(std::shared_ptr<CaptureStream> stream) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(stopLock_);
    id = ++nextStopID_;
    stopsInFlight_[id] = now();
  }
  // The answer (success or not) ends the record, on the main actor; a stop that never answers
  // keeps it.
  stream->stop([weak = weak_from_this(), main = env_.main.weak(), id, stream](std::optional<CaptureError>) {
    main.post([weak, id] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->stopLock_);
        self->stopsInFlight_.erase(id);
      }
    });
  });
}

Task<void> ScreenCaptureService::waitForStopsInFlight(std::shared_ptr<ScreenCaptureService> self) {
  const Clock& clock = self->env_.main.clock();
  const double began = clock.monotonicNow();
  const double deadline = clock.wallNow() + kYoungStop;
  auto young = [&] {
    std::lock_guard lock(self->stopLock_);
    int count = 0;
    for (const auto& [id, sentAt] : self->stopsInFlight_) count += clock.monotonicNow() - sentAt < kYoungStop;
    return count;
  };
  if (young() == 0) co_return;
  while (true) {
    const bool slept = co_await sleep(kStopPoll);
    const double ms = (clock.monotonicNow() - began) * 1000;
    if (!slept) {
      TavrelLogSink::emit("TavrelMac:capture stop wait cancelled after %.1f ms", ms);
      co_return;
    }
    if (clock.wallNow() >= deadline) {
      TavrelLogSink::emit("TavrelMac:capture starting with a stopCapture still in flight after %.1f ms", ms);
      co_return;
    }
    if (young() > 0) continue;
    const auto remaining = self->stopsInFlightCount();
    if (remaining > 0) {
      TavrelLogSink::emit("TavrelMac:capture %d stopCapture(s) unanswered for over %.0f s — not waiting on them (%.1f ms)",
                          static_cast<int>(remaining), kYoungStop, ms);
    } else {
      TavrelLogSink::emit("TavrelMac:capture previous stream stopped after %.1f ms", ms);
    }
    co_return;
  }
}

void ScreenCaptureService::stopStreamOfOvertakenStart(std::shared_ptr<CaptureStream> stream) {
  requireOn(env_.main);
  if (!startInsideSCKEpoch_ || *startInsideSCKEpoch_ != startEpoch_) {
    stopStream(std::move(stream));
    return;
  }
  overtakenStreamsToStop_.push_back(stream);
  env_.main.postAfter(kParkLimit, [weak = weak_from_this(), parked = std::weak_ptr(stream)] {
    auto self = weak.lock();
    auto stream = parked.lock();
    if (!self || !stream) return;
    auto& list = self->overtakenStreamsToStop_;
    const auto it = std::find(list.begin(), list.end(), stream);
    if (it == list.end()) return;
    list.erase(it);
    self->stopStream(std::move(stream));
  });
}

void ScreenCaptureService::stopOvertakenStreams() {
  auto parked = std::exchange(overtakenStreamsToStop_, {});
  for (auto& stream : parked) stopStream(std::move(stream));
}

}  // namespace tavrel
