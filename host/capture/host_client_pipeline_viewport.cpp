// The pipeline's side of its viewport: the callbacks through which the pan moves the crop and
// re-crops the held frame, the size the hysteresis chose applied to the stream and the encoder,
// and the stream clock that re-crops continue.
#include <algorithm>
#include <cmath>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_message.h"
#include "host/capture/host_client_pipeline.h"

namespace tavrel {

namespace {

MediaTime advanced(MediaTime time, MediaTime by) {
  return MediaTime::make(time.value + std::llround(by.seconds() * time.timescale), time.timescale);
}

Point centredOffset(Size capture, Size visible) {
  return {std::max(0.0, (capture.width - visible.width) / 2), std::max(0.0, (capture.height - visible.height) / 2)};
}

}  // namespace

// ------------------------------------------------------------------ the part

void HostClientPipeline::makeViewport(QueueFactory& queues) {
  std::weak_ptr<HostClientPipeline> weak = weak_from_this();
  PipelineViewport::Callbacks callbacks;
  callbacks.display = [weak]() -> std::optional<DisplayInfo> {
    auto self = weak.lock();
    return self ? self->display() : std::nullopt;
  };
  callbacks.streaming = [weak] {
    auto self = weak.lock();
    return self && self->streamingActive();
  };
  callbacks.workstation = [weak] {
    auto self = weak.lock();
    return self && self->viewportMode == ViewportMode::workstation;
  };
  callbacks.captureSize = [weak] {
    auto self = weak.lock();
    if (!self) return PipelineViewport::CaptureSize{};
    return PipelineViewport::CaptureSize{self->captureSizePoints, self->visibleSizePoints, self->capturePixelWidth,
                                         self->capturePixelHeight};
  };
  callbacks.onPanWake = [weak] {
    if (auto self = weak.lock()) self->localOffset = centredOffset(self->captureSizePoints, self->visibleSizePoints);
  };
  callbacks.moveCrop = [weak](Point origin, const DisplayInfo& shown) {
    auto self = weak.lock();
    if (!self) return;
    self->captureOrigin = origin;
    self->commitPanGeometry(origin, shown);
    if (self->callbacks_.onOverlayRefreshNeeded) self->callbacks_.onOverlayRefreshNeeded();
  };
  callbacks.reducedDataSaver = [weak] {
    auto self = weak.lock();
    return self && self->dataSaverMode() == DataSaverMode::reduced;
  };
  callbacks.admitFrame = [weak] {
    auto self = weak.lock();
    if (!self || self->gate_.shouldSkipForPacing() || self->gate_.shouldHoldForWire()) return false;
    self->gate_.notePacedEncode();
    return true;
  };
  callbacks.onSettled = [weak](bool wasRunning, std::int64_t suppressed) {
    auto self = weak.lock();
    if (!self) return;
    if (wasRunning) self->notebook_->logSettled(suppressed);
    self->gate_.forceNext();
  };
  callbacks.applySize = [weak](const PipelineViewport::CaptureSize& chosen, Size displaySize, bool changed) {
    if (auto self = weak.lock()) self->applyViewportSize(chosen, displaySize, changed);
  };
  callbacks.resizeEncoder = [weak](int width, int height, bool navigating) {
    auto self = weak.lock();
    if (!self) return;
    self->clearHandoffs();
    self->reconfigureForSize(width, height, navigating ? "navigating" : "settled");
  };
  callbacks.recrop = [weak](Point origin) {
    if (auto self = weak.lock()) self->recropLatestFrame(origin);
  };
  viewport_ = PipelineViewport::make(logPrefix, main_, queues.makeQueue("quolm.tavrel.pan.crop." + id.shortID()),
                                     std::move(callbacks));
}

// ------------------------------------------------------------------ geometry

void HostClientPipeline::commitPanGeometry(Point origin, const DisplayInfo& shown) {
  requireOn(main_);
  gate_.setGeometry({origin, captureSizePoints, capturePixelWidth, capturePixelHeight,
                     {shown.boundsWidth, shown.boundsHeight}});
}

void HostClientPipeline::applyViewportSize(const PipelineViewport::CaptureSize& chosen, Size displaySize,
                                           bool changed) {
  requireOn(main_);
  visibleSizePoints = chosen.visible;
  captureSizePoints = chosen.capture;
  localOffset = centredOffset(chosen.capture, chosen.visible);
  if (!changed) return;
  capturePixelWidth = chosen.pixelWidth;
  capturePixelHeight = chosen.pixelHeight;
  commitCropGeometry(displaySize.width, displaySize.height);
  sendStreamGeometry();
}

Point HostClientPipeline::cropOrigin() const { return gate_.geometry().origin; }

// ------------------------------------------------------------------ re-crops

void HostClientPipeline::queueOpeningFrame() {
  // A capture that sends frames only when the screen changes may have sent its last one while
  // the encoder was being built: the stream opens on the frame the surface holds, so a still
  // screen is seen at once.
  viewport_->recropQueue().post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->viewport_->panDrivesCrop()) return;
    self->recropLatestFrame(self->cropOrigin());
  });
}

void HostClientPipeline::recropLatestFrame(Point origin) {
  if (!streamingActive() || !callbacks_.latestFrame) return;
  const std::optional<HeldFrame> held = callbacks_.latestFrame();
  if (!held || !held->picture) return;
  MediaTime duration = held->duration;
  if (!duration.isValid() || !(duration.seconds() > 0)) duration = MediaTime::make(1, 60);
  MediaTime presentationTime;
  {
    // Re-crops continue the stream's clock so that its timestamps keep rising.
    std::lock_guard lock(pipelinePTSLock_);
    if (pipelinePTS_.isValid()) {
      presentationTime = advanced(pipelinePTS_, duration);
    } else if (held->presentationTime.isValid()) {
      presentationTime = advanced(held->presentationTime, duration);
    } else {
      presentationTime = MediaTime::fromSeconds(now(), 600);
    }
    pipelinePTS_ = presentationTime;
    pipelineFrameDuration_ = duration;
  }
  if (skipPanRecrop(origin)) return;
  cropAndHandOff(held->picture, presentationTime, duration, origin);
}

void HostClientPipeline::clearPanRecrops() {
  viewport_->clearRecrops();
  std::lock_guard lock(pipelinePTSLock_);
  pipelinePTS_ = MediaTime::invalid();
  pipelineFrameDuration_ = MediaTime::invalid();
}

// ------------------------------------------------------------------ resizes

void HostClientPipeline::reconfigureForSize(int width, int height, std::string reason) {
  requireOn(main_);
  std::weak_ptr<HostClientPipeline> weak = weak_from_this();
  Executor* main = &main_;
  encoder_->configureAsync(width, height, currentEncodeScale(), false,
                           [weak, main, width, height, reason = std::move(reason)](
                               std::expected<void, H265EncoderError> result) {
                             std::optional<std::string> failure;
                             if (!result) failure = result.error().description();
                             main->post([weak, width, height, reason, failure] {
                               if (auto self = weak.lock()) self->completeResize(width, height, reason, failure);
                             });
                           });
}

void HostClientPipeline::completeResize(int width, int height, const std::string& reason,
                                        std::optional<std::string> failure) {
  requireOn(main_);
  // A newer size superseded this one, or the stream stopped: that one decides.
  if (capturePixelWidth != width || capturePixelHeight != height || !streamingActive()) return;
  if (failure) {
    if (callbacks_.onPipelineFailed) callbacks_.onPipelineFailed("Encode resize failed: " + *failure, failure);
    return;
  }
  encoder_->start();
  askAndForce();
  const std::int64_t ceiling = encoder_->currentCeilingBitrate();
  if (ceiling > 0) {
    std::optional<std::int64_t> target;
    if (rateController_.hasEstimate()) {
      target = rateController_.clampToCeiling(ceiling);
    } else {
      target = rateController_.openingTarget(ceiling);
    }
    if (target) {
      encoder_->setTargetBitrate(*target);
      currentBitrateKbps_ = static_cast<int>(*target / 1000);
    }
  }
  TavrelLogSink::emit("%@:stream resize → %d×%d px mode=%@ rate=%d kbps", logPrefix, width, height, reason,
                      currentBitrateKbps_);
}

void HostClientPipeline::rescaleEncodeIfNeeded(const std::string& reason) {
  requireOn(main_);
  if (!streamingActive() || capturePixelWidth <= 0 || capturePixelHeight <= 0) return;
  const auto wanted = H265Encoder::encodeDimensions(capturePixelWidth, capturePixelHeight, currentEncodeScale());
  if (wanted == encoder_->requestedEncodeSize()) return;
  reconfigure(capturePixelWidth, capturePixelHeight, false, "Encode rescale for " + reason + " failed", nullptr);
}

}  // namespace tavrel
