// The pipeline's side of its backdrop stills: the callbacks the stills reach it through, the
// fresh peep once the client shows a still, and the notebook's gate on pan re-crops.
#include <utility>

#include "core/logging/tavrel_log_sink.h"
#include "host/capture/host_client_pipeline.h"

namespace tavrel {

void HostClientPipeline::makeBackdropStills(QueueFactory& queues) {
  std::weak_ptr<HostClientPipeline> weak = weak_from_this();
  PipelineBackdropStills::Callbacks callbacks;
  callbacks.display = [weak]() -> std::optional<DisplayInfo> {
    auto self = weak.lock();
    return self ? self->display() : std::nullopt;
  };
  callbacks.latestPicture = [weak]() -> std::shared_ptr<const PixelBuffer> {
    auto self = weak.lock();
    if (!self || !self->callbacks_.latestFrame) return nullptr;
    const std::optional<HeldFrame> held = self->callbacks_.latestFrame();
    return held ? held->picture : nullptr;
  };
  callbacks.sendControl = [weak](const TavrelMessage& message) {
    auto self = weak.lock();
    if (self && self->callbacks_.sendControl) self->callbacks_.sendControl(message);
  };
  callbacks.dataSaverMode = [weak] {
    auto self = weak.lock();
    return self ? self->dataSaverMode() : DataSaverMode::standard;
  };
  callbacks.cropDisplaySize = [weak] {
    auto self = weak.lock();
    return self ? self->cropDisplaySize() : Size{};
  };
  callbacks.onStillShown = [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->gate_.forceNext();
    // The client now shows the still around its peep: give it a fresh peep at once unless the
    // pan is making frames anyway.
    if (!self->viewport_->panDrivesCrop()) self->refreshPeepAfterAck();
  };
  stills_ = PipelineBackdropStills::make(logPrefix, main_,
                                         queues.makeQueue("quolm.tavrel.backdrop.still." + id.shortID()), notebook_,
                                         std::move(callbacks));
}

void HostClientPipeline::refreshPeepAfterAck() {
  if (!streamingActive() || !callbacks_.latestFrame) return;
  viewport_->recropQueue().post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->streamingActive()) return;
    const std::optional<HeldFrame> held = self->callbacks_.latestFrame();
    if (!held || !held->picture) return;
    MediaTime presentationTime = held->presentationTime;
    if (!presentationTime.isValid()) presentationTime = MediaTime::fromSeconds(self->now(), 600);
    MediaTime duration = held->duration;
    if (!duration.isValid() || !(duration.seconds() > 0)) duration = MediaTime::make(1, 60);
    self->cropAndHandOff(held->picture, presentationTime, duration, std::nullopt);
  });
}

bool HostClientPipeline::skipPanRecrop(Point origin) {
  // Without gating every re-crop is encoded anyway: a forced encode is left for the next
  // captured frame (a settled stop forces the frame after the pan).
  const bool gating = notebook_->gating();
  const bool forced = gating && gate_.takeForced();
  const Size crop = gate_.geometry().sizePoints;
  if (!notebook_->shouldSkipPanRecrop(forced, Rect{origin, crop})) return false;
  perf_.dirtySkips.note(1, 0);
  return true;
}

}  // namespace tavrel
