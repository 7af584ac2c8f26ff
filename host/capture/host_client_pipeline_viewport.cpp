// Viewport reports, the 60 Hz pan that re-crops the last full-display frame at each reported
// origin, and the capture and encode sizes chosen from the reported sizes with a hysteresis
// that keeps the encoder from being rebuilt for small changes.
#include <algorithm>
#include <cmath>

#include "core/logging/tavrel_log_sink.h"
#include "core/media/viewport_math.h"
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

// ------------------------------------------------------------------ sample intake

void HostClientPipeline::queueViewportSample(const ViewportSample& sample) {
  std::int64_t shed = 0;
  std::int64_t depth = 0;
  bool wake = false;
  {
    std::lock_guard lock(viewportLock_);
    pendingViewportSamples_.push_back(sample);
    while (pendingViewportSamples_.size() > kMaxViewportSamples) {
      pendingViewportSamples_.pop_front();
      ++shed;
    }
    depth = static_cast<std::int64_t>(pendingViewportSamples_.size());
    wake = !std::exchange(viewportWakeScheduled_, true);
  }
  viewportShedCounter_.note(shed, depth);
  if (!wake) return;
  main_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->viewportWake();
  });
}

void HostClientPipeline::acceptViewportSamples(const std::vector<ViewportSample>& samples) {
  std::int64_t shed = 0;
  std::int64_t depth = 0;
  {
    std::lock_guard lock(viewportLock_);
    for (const ViewportSample& sample : samples) {
      pendingViewportSamples_.push_back(sample);
      if (pendingViewportSamples_.size() > kMaxViewportSamples) {
        pendingViewportSamples_.pop_front();
        ++shed;
      }
    }
    depth = static_cast<std::int64_t>(pendingViewportSamples_.size());
  }
  viewportShedCounter_.note(shed, depth);
  viewportWake();
}

void HostClientPipeline::viewportWake() {
  std::size_t queued = 0;
  {
    std::lock_guard lock(viewportLock_);
    viewportWakeScheduled_ = false;
    // A whole-display viewer has no viewport: its reports change nothing.
    if (viewportMode == ViewportMode::workstation) pendingViewportSamples_.clear();
    queued = pendingViewportSamples_.size();
  }
  if (!streamingActive() || queued == 0 || !display()) return;
  lastPanInputTime_ = now();
  localOffset = centredOffset(captureSizePoints, visibleSizePoints);
  startPanDisplayLink();
}

// ------------------------------------------------------------------ the pan link

void HostClientPipeline::startPanDisplayLink() {
  if (!streamingActive() || panLinkRunning_) return;
  panDrivenCropActive_.store(true);
  panSuppressedCount_ = 0;
  panLinkRunning_ = true;
  const std::uint64_t generation = ++panLinkGeneration_;
  panTick();
  if (panLinkRunning_ && generation == panLinkGeneration_) schedulePanTick();
}

void HostClientPipeline::schedulePanTick() {
  const std::uint64_t generation = panLinkGeneration_;
  panTickWork_ = main_.postAfter(kPanTickInterval, [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (!self || !self->panLinkRunning_ || generation != self->panLinkGeneration_) return;
    self->panTick();
    if (self->panLinkRunning_ && generation == self->panLinkGeneration_) self->schedulePanTick();
  });
}

void HostClientPipeline::panTick() {
  const std::optional<DisplayInfo> shown = display();
  if (!streamingActive() || !shown) {
    stopPanDisplayLink();
    return;
  }
  const double at = now();
  std::optional<ViewportSample> sample;
  bool drained = false;
  {
    std::lock_guard lock(viewportLock_);
    if (!pendingViewportSamples_.empty()) {
      sample = pendingViewportSamples_.front();
      pendingViewportSamples_.pop_front();
    }
    drained = pendingViewportSamples_.empty();
  }
  if (!sample && !hasAnimatedOrigin_) {
    stopPanDisplayLink();
    return;
  }
  if (sample) {
    if (sample->sizesAreValid && sample->captureSize.width > 1 && sample->visibleSize.width > 1) {
      applyViewportSizes(sample->mode == ViewportNavigationMode::navigating, sample->captureSize,
                         sample->visibleSize);
    }
    // The origin jumps to each report; one report per refresh plays a burst out at the
    // display's rate.
    animatedCaptureOrigin_ = sample->origin;
    lastPanInputTime_ = at;
    hasAnimatedOrigin_ = true;
  }
  captureOrigin = animatedCaptureOrigin_;
  commitPanGeometry(*shown);
  if (callbacks_.onOverlayRefreshNeeded) callbacks_.onOverlayRefreshNeeded();

  if (dataSaverMode() == DataSaverMode::reduced) {
    ++panSuppressedCount_;
  } else if (!shouldSkipForPacing() && !shouldHoldForWire()) {
    notePacedEncode();
    queuePanRecrop();
  }
  if (drained && at - lastPanInputTime_ >= kPanIdleStop) stopPanDisplayLink();
}

void HostClientPipeline::commitPanGeometry(const DisplayInfo& shown) {
  std::lock_guard lock(cropLock_);
  cropOriginPoints_ = animatedCaptureOrigin_;
  cropSizePoints_ = captureSizePoints;
  encodePixelWidth_ = capturePixelWidth;
  encodePixelHeight_ = capturePixelHeight;
  displaySizePoints_ = {shown.boundsWidth, shown.boundsHeight};
}

void HostClientPipeline::stopPanDisplayLink() {
  const bool wasRunning = panLinkRunning_;
  if (panLinkRunning_) {
    panTickWork_.cancel();
    panLinkRunning_ = false;
    ++panLinkGeneration_;
  }
  panDrivenCropActive_.store(false);
  {
    std::lock_guard lock(viewportLock_);
    pendingViewportSamples_.clear();
    viewportWakeScheduled_ = false;
  }
  if (lastNavigationMode_ == ViewportNavigationMode::navigating) return;
  // Settled: the next frame shows the final origin whatever the dirty rectangles say.
  if (wasRunning) notebook_.logSettled(panSuppressedCount_);
  panSuppressedCount_ = 0;
  {
    std::lock_guard lock(cropLock_);
    forceNextPeepEncode_ = true;
  }
  // The ticks of a reduced data-saver pan made no frames; one at the final origin.
  if (dataSaverMode() == DataSaverMode::reduced && streamingActive() && hasAnimatedOrigin_) queuePanRecrop();
}

Point HostClientPipeline::cropOrigin() const {
  std::lock_guard lock(cropLock_);
  return cropOriginPoints_;
}

// ------------------------------------------------------------------ re-crops

void HostClientPipeline::queuePanRecrop() {
  std::int64_t shed = 0;
  std::int64_t depth = 0;
  bool drain = false;
  {
    std::lock_guard lock(panRecropLock_);
    panRecropOrigins_.push_back(animatedCaptureOrigin_);
    while (panRecropOrigins_.size() > kMaxPanRecrops) {
      panRecropOrigins_.pop_front();
      ++shed;
    }
    depth = static_cast<std::int64_t>(panRecropOrigins_.size());
    drain = !std::exchange(panRecropDrainScheduled_, true);
  }
  panRecropShedCounter_.note(shed, depth);
  if (!drain) return;
  panCropQueue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drainPanRecrops();
  });
}

void HostClientPipeline::queueOpeningFrame() {
  // A capture that sends frames only when the screen changes may have sent its last one while
  // the encoder was being built: the stream opens on the frame the surface holds, so a still
  // screen is seen at once.
  panCropQueue_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->panDrivenCropActive_.load()) return;
    self->recropLatestFrame(self->cropOrigin());
  });
}

void HostClientPipeline::drainPanRecrops() {
  std::unique_lock lock(panRecropLock_);
  while (!panRecropOrigins_.empty()) {
    const Point origin = panRecropOrigins_.front();
    panRecropOrigins_.pop_front();
    lock.unlock();
    recropLatestFrame(origin);
    lock.lock();
  }
  panRecropDrainScheduled_ = false;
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
  {
    std::lock_guard lock(panRecropLock_);
    panRecropOrigins_.clear();
    panRecropDrainScheduled_ = false;
  }
  std::lock_guard lock(pipelinePTSLock_);
  pipelinePTS_ = MediaTime::invalid();
  pipelineFrameDuration_ = MediaTime::invalid();
}

// ------------------------------------------------------------------ sizes and hysteresis

void HostClientPipeline::applyViewportSizes(bool navigating, Size captureSize, Size visibleSize) {
  const std::optional<DisplayInfo> shown = display();
  if (!shown) return;
  const Size displaySize{shown->boundsWidth, shown->boundsHeight};
  Size visible = visibleSize;
  if (visibleSize.width > 0 && visibleSize.height > 0) {
    const double aspect = std::clamp(visibleSize.width / visibleSize.height, 0.05, 20.0);
    const Size containing = ViewportMath::visibleSizeContainingDisplay({{0, 0}, displaySize}, aspect);
    visible = {std::min(visibleSize.width, 2 * containing.width), std::min(visibleSize.height, 2 * containing.height)};
  }
  const Size wanted{std::max({captureSize.width, visible.width, 1.0}),
                    std::max({captureSize.height, visible.height, 1.0})};
  const Size ceiling{std::max(visible.width, displaySize.width), std::max(visible.height, displaySize.height)};
  const Size capture{std::min(wanted.width, ceiling.width), std::min(wanted.height, ceiling.height)};
  const auto pixels = ViewportMath::capturePixels(capture, shown->backingScaleFactor);

  const bool hold = holdCurrentSize(pixels.width, pixels.height, visible, ceiling);
  const Size chosen = hold ? captureSizePoints : capture;
  const int chosenWidth = hold ? capturePixelWidth : pixels.width;
  const int chosenHeight = hold ? capturePixelHeight : pixels.height;
  const bool pixelsChanged = chosenWidth != capturePixelWidth || chosenHeight != capturePixelHeight;
  const bool changed = pixelsChanged || std::abs(chosen.width - captureSizePoints.width) > 0.5 ||
                       std::abs(visible.width - visibleSizePoints.width) > 0.5 ||
                       std::abs(visible.height - visibleSizePoints.height) > 0.5;

  visibleSizePoints = visible;
  captureSizePoints = chosen;
  localOffset = centredOffset(chosen, visible);
  lastNavigationMode_ = navigating ? ViewportNavigationMode::navigating : ViewportNavigationMode::settled;
  if (!changed) return;

  capturePixelWidth = chosenWidth;
  capturePixelHeight = chosenHeight;
  commitCropGeometry(displaySize.width, displaySize.height);
  sendStreamGeometry();
  if (!pixelsChanged || !streamingActive()) return;
  {
    std::lock_guard lock(panRecropLock_);
    panRecropOrigins_.clear();
    panRecropDrainScheduled_ = false;
  }
  clearHandoffs();
  reconfigureForSize(chosenWidth, chosenHeight, navigating ? "navigating" : "settled");
}

bool HostClientPipeline::holdCurrentSize(int width, int height, Size visible, Size ceiling) {
  const int cw = capturePixelWidth;
  const int ch = capturePixelHeight;
  const Size current = captureSizePoints;
  bool hold = false;
  if (cw <= 0 || ch <= 0 || current.width <= 0 || current.height <= 0) {
    ++hysteresis_.cold;
    ++hysteresisSinceLog_.cold;
  } else {
    const bool inWidth = std::abs(width - cw) / static_cast<double>(cw) <= kHysteresisTolerance;
    const bool inHeight = std::abs(height - ch) / static_cast<double>(ch) <= kHysteresisTolerance;
    // A size that no longer covers the visible area, or passes the ceiling, is never held.
    if (current.width < visible.width || current.height < visible.height) {
      ++hysteresis_.belowVisible;
      ++hysteresisSinceLog_.belowVisible;
    } else if (ceiling.width < current.width || ceiling.height < current.height) {
      ++hysteresis_.aboveCeiling;
      ++hysteresisSinceLog_.aboveCeiling;
    } else if (inWidth && inHeight) {
      hold = true;
      ++hysteresis_.held;
      ++hysteresisSinceLog_.held;
    } else {
      ++hysteresis_.outsideTolerance;
      ++hysteresisSinceLog_.outsideTolerance;
    }
    const bool refused = !hold && inWidth && inHeight;
    if (refused) {
      ++hysteresis_.refusedInTolerance;
      ++hysteresisSinceLog_.refusedInTolerance;
    }
  }
  const double at = now();
  if (at - lastHysteresisLogAt_ >= 1.0) {
    lastHysteresisLogAt_ = at;
    const HysteresisCounts c = std::exchange(hysteresisSinceLog_, HysteresisCounts{});
    const int rebuilt = c.outsideTolerance + c.belowVisible + c.aboveCeiling + c.cold;
    if (rebuilt > 0 || c.held > 0) {
      TavrelLogSink::emit("%@:hysteresis 1s held=%d rebuilt=%d (tol=%d visible=%d ceiling=%d cold=%d) inTol=%d",
                          logPrefix, c.held, rebuilt, c.outsideTolerance, c.belowVisible, c.aboveCeiling, c.cold,
                          c.refusedInTolerance);
    }
  }
  return hold;
}

void HostClientPipeline::reconfigureForSize(int width, int height, std::string reason) {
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
  if (!streamingActive() || capturePixelWidth <= 0 || capturePixelHeight <= 0) return;
  const auto wanted = H265Encoder::encodeDimensions(capturePixelWidth, capturePixelHeight, currentEncodeScale());
  if (wanted == encoder_->requestedEncodeSize()) return;
  reconfigure(capturePixelWidth, capturePixelHeight, false, "Encode rescale for " + reason + " failed", nullptr);
}

}  // namespace tavrel
