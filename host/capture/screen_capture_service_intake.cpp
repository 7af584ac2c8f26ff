// Samples from the stream to the consumer: the newest complete frame is handed over, one at
// a time, with older waiting frames replaced.

#include "core/logging/tavrel_log_sink.h"
#include "host/capture/frame_attachments.h"
#include "host/capture/screen_capture_service.h"

namespace tavrel {

void ScreenCaptureService::handleSample(const std::weak_ptr<ScreenCaptureService>& weak, CaptureCallbacks& callbacks,
                                        std::uint64_t generation, CaptureSample sample) {
  if (callbacks.generation() != generation) return;  // a replaced stream
  auto self = weak.lock();
  if (!self) return;
  const auto consumer = callbacks.ifCurrent(generation);
  if (consumer && consumer->onSampleArrived) consumer->onSampleArrived();
  if (!isCompleteFrame(sample) || !sample.imageBuffer) return;
  if (consumer && consumer->onCompleteFrame) consumer->onCompleteFrame();
  bool schedule = false;
  {
    std::lock_guard lock(self->pendingLock_);
    self->pendingSample_ = std::move(sample);  // a frame still waiting is replaced
    self->pendingGeneration_ = generation;
    if (!self->isDraining_) {
      self->isDraining_ = true;
      schedule = true;
    }
  }
  if (schedule) {
    self->processQueue_->post([weak] {
      if (auto service = weak.lock()) service->drainPendingSamples();
    });
  }
}

void ScreenCaptureService::drainPendingSamples() {
  while (true) {
    std::optional<CaptureSample> sample;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(pendingLock_);
      sample = std::exchange(pendingSample_, std::nullopt);
      generation = pendingGeneration_;
      if (!sample) {
        isDraining_ = false;
        return;
      }
    }
    const auto consumer = callbacks_->ifCurrent(generation);
    if (consumer && consumer->onFrame) consumer->onFrame(std::move(*sample));
  }
}

void ScreenCaptureService::handleStreamFailure(CaptureCallbacks& callbacks, std::uint64_t generation,
                                               const std::string& text) {
  const auto consumer = callbacks.ifCurrent(generation);
  if (consumer && consumer->onFailure) {
    consumer->onFailure(text);
  } else {
    TavrelLogSink::emit("TavrelMac:SCK stop from a replaced stream ignored — %@", text);
  }
}

}  // namespace tavrel
