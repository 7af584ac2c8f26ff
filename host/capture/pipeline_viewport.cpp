#include "host/capture/pipeline_viewport.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/media/viewport_math.h"

namespace tavrel {

std::shared_ptr<PipelineViewport> PipelineViewport::make(std::string logPrefix, Executor& main,
                                                         std::unique_ptr<SerialExecutor> recropQueue,
                                                         Callbacks callbacks) {
  TAVREL_CHECK(recropQueue != nullptr, "a viewport needs its re-crop queue");
  return std::make_shared<PipelineViewport>(Token{}, std::move(logPrefix), main, std::move(recropQueue),
                                            std::move(callbacks));
}

PipelineViewport::PipelineViewport(Token, std::string logPrefix, Executor& main,
                                   std::unique_ptr<SerialExecutor> recropQueue, Callbacks callbacks)
    : logPrefix_(std::move(logPrefix)),
      main_(main),
      recropQueue_(std::move(recropQueue)),
      callbacks_(std::move(callbacks)) {}

PipelineViewport::~PipelineViewport() { panTickWork_.cancel(); }

// ------------------------------------------------------------------ reports

void PipelineViewport::queueSample(const ViewportSample& sample) {
  std::int64_t shed = 0;
  std::int64_t depth = 0;
  bool wakeNeeded = false;
  {
    std::lock_guard lock(sampleLock_);
    pendingSamples_.push_back(sample);
    while (pendingSamples_.size() > kMaxSamples) {
      pendingSamples_.pop_front();
      ++shed;
    }
    depth = static_cast<std::int64_t>(pendingSamples_.size());
    wakeNeeded = !std::exchange(wakeScheduled_, true);
  }
  sampleShedCounter_.note(shed, depth);
  if (!wakeNeeded) return;
  main_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake();
  });
}

void PipelineViewport::acceptSamples(const std::vector<ViewportSample>& samples) {
  requireOn(main_);
  std::int64_t shed = 0;
  std::int64_t depth = 0;
  {
    std::lock_guard lock(sampleLock_);
    for (const ViewportSample& sample : samples) {
      pendingSamples_.push_back(sample);
      if (pendingSamples_.size() > kMaxSamples) {
        pendingSamples_.pop_front();
        ++shed;
      }
    }
    depth = static_cast<std::int64_t>(pendingSamples_.size());
  }
  sampleShedCounter_.note(shed, depth);
  wake();
}

void PipelineViewport::wake() {
  requireOn(main_);
  // A whole-display viewer has no viewport: its reports change nothing.
  const bool workstation = callbacks_.workstation && callbacks_.workstation();
  std::size_t queued = 0;
  {
    std::lock_guard lock(sampleLock_);
    wakeScheduled_ = false;
    if (workstation) pendingSamples_.clear();
    queued = pendingSamples_.size();
  }
  if (!streaming() || queued == 0 || !display()) return;
  lastPanInputTime_ = now();
  if (callbacks_.onPanWake) callbacks_.onPanWake();
  startPan();
}

// ------------------------------------------------------------------ the pan

void PipelineViewport::startPan() {
  requireOn(main_);
  if (!streaming() || panLinkRunning_) return;
  panDrivenCropActive_.store(true);
  panSuppressedCount_ = 0;
  panLinkRunning_ = true;
  const std::uint64_t generation = ++panLinkGeneration_;
  panTick();
  if (panLinkRunning_ && generation == panLinkGeneration_) schedulePanTick();
}

void PipelineViewport::schedulePanTick() {
  requireOn(main_);
  const std::uint64_t generation = panLinkGeneration_;
  panTickWork_ = main_.postAfter(kPanTickInterval, [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (!self || !self->panLinkRunning_ || generation != self->panLinkGeneration_) return;
    self->panTick();
    if (self->panLinkRunning_ && generation == self->panLinkGeneration_) self->schedulePanTick();
  });
}

void PipelineViewport::panTick() {
  requireOn(main_);
  const std::optional<DisplayInfo> shown = display();
  if (!streaming() || !shown) {
    stopPan();
    return;
  }
  const double at = now();
  std::optional<ViewportSample> sample;
  bool drained = false;
  {
    std::lock_guard lock(sampleLock_);
    if (!pendingSamples_.empty()) {
      sample = pendingSamples_.front();
      pendingSamples_.pop_front();
    }
    drained = pendingSamples_.empty();
  }
  if (!sample && !hasAnimatedOrigin_) {
    stopPan();
    return;
  }
  if (sample) {
    if (sample->sizesAreValid && sample->captureSize.width > 1 && sample->visibleSize.width > 1) {
      applySizes(sample->mode == ViewportNavigationMode::navigating, sample->captureSize, sample->visibleSize);
    }
    // The origin jumps to each report; one report per refresh plays a burst out at the
    // display's rate.
    animatedOrigin_ = sample->origin;
    lastPanInputTime_ = at;
    hasAnimatedOrigin_ = true;
  }
  if (callbacks_.moveCrop) callbacks_.moveCrop(animatedOrigin_, *shown);

  if (callbacks_.reducedDataSaver && callbacks_.reducedDataSaver()) {
    ++panSuppressedCount_;
  } else if (!callbacks_.admitFrame || callbacks_.admitFrame()) {
    queueRecrop();
  }
  if (drained && at - lastPanInputTime_ >= kPanIdleStop) stopPan();
}

void PipelineViewport::stopPan() {
  requireOn(main_);
  const bool wasRunning = panLinkRunning_;
  if (panLinkRunning_) {
    panTickWork_.cancel();
    panLinkRunning_ = false;
    ++panLinkGeneration_;
  }
  panDrivenCropActive_.store(false);
  {
    std::lock_guard lock(sampleLock_);
    pendingSamples_.clear();
    wakeScheduled_ = false;
  }
  if (lastNavigationMode_ == ViewportNavigationMode::navigating) return;
  // Settled: the next frame shows the final origin whatever the dirty rectangles say.
  if (callbacks_.onSettled) callbacks_.onSettled(wasRunning, panSuppressedCount_);
  panSuppressedCount_ = 0;
  // The ticks of a reduced data-saver pan made no frames; one at the final origin.
  if (callbacks_.reducedDataSaver && callbacks_.reducedDataSaver() && streaming() && hasAnimatedOrigin_) {
    queueRecrop();
  }
}

void PipelineViewport::stop() {
  requireOn(main_);
  stopPan();
  hasAnimatedOrigin_ = false;
}

void PipelineViewport::reset() {
  requireOn(main_);
  stop();
  lastNavigationMode_ = ViewportNavigationMode::settled;
}

bool PipelineViewport::panLinkRunning() const {
  requireOn(main_);
  return panLinkRunning_;
}

ViewportNavigationMode PipelineViewport::lastNavigationMode() const {
  requireOn(main_);
  return lastNavigationMode_;
}

// ------------------------------------------------------------------ re-crops

void PipelineViewport::queueRecrop() {
  requireOn(main_);
  std::int64_t shed = 0;
  std::int64_t depth = 0;
  bool drain = false;
  {
    std::lock_guard lock(recropLock_);
    recropOrigins_.push_back(animatedOrigin_);
    while (recropOrigins_.size() > kMaxRecrops) {
      recropOrigins_.pop_front();
      ++shed;
    }
    depth = static_cast<std::int64_t>(recropOrigins_.size());
    drain = !std::exchange(recropDrainScheduled_, true);
  }
  recropShedCounter_.note(shed, depth);
  if (!drain) return;
  recropQueue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drainRecrops();
  });
}

void PipelineViewport::drainRecrops() {
  requireOn(*recropQueue_);
  std::unique_lock lock(recropLock_);
  while (!recropOrigins_.empty()) {
    const Point origin = recropOrigins_.front();
    recropOrigins_.pop_front();
    lock.unlock();
    if (callbacks_.recrop) callbacks_.recrop(origin);
    lock.lock();
  }
  recropDrainScheduled_ = false;
}

void PipelineViewport::clearRecrops() {
  requireOn(main_);
  std::lock_guard lock(recropLock_);
  recropOrigins_.clear();
  recropDrainScheduled_ = false;
}

// ------------------------------------------------------------------ sizes and hysteresis

void PipelineViewport::applySizes(bool navigating, Size captureSize, Size visibleSize) {
  requireOn(main_);
  const std::optional<DisplayInfo> shown = display();
  if (!shown || !callbacks_.captureSize) return;
  const CaptureSize current = callbacks_.captureSize();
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
  const CaptureSize chosen{hold ? current.capture : capture, visible, hold ? current.pixelWidth : pixels.width,
                           hold ? current.pixelHeight : pixels.height};
  const bool pixelsChanged = chosen.pixelWidth != current.pixelWidth || chosen.pixelHeight != current.pixelHeight;
  const bool changed = pixelsChanged || std::abs(chosen.capture.width - current.capture.width) > 0.5 ||
                       std::abs(visible.width - current.visible.width) > 0.5 ||
                       std::abs(visible.height - current.visible.height) > 0.5;

  lastNavigationMode_ = navigating ? ViewportNavigationMode::navigating : ViewportNavigationMode::settled;
  if (callbacks_.applySize) callbacks_.applySize(chosen, displaySize, changed);
  if (!changed || !pixelsChanged || !streaming()) return;
  clearRecrops();
  if (callbacks_.resizeEncoder) callbacks_.resizeEncoder(chosen.pixelWidth, chosen.pixelHeight, navigating);
}

bool PipelineViewport::holdCurrentSize(int width, int height, Size visible, Size ceiling) {
  requireOn(main_);
  const CaptureSize streamed = callbacks_.captureSize();
  const int cw = streamed.pixelWidth;
  const int ch = streamed.pixelHeight;
  const Size current = streamed.capture;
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
                          logPrefix_, c.held, rebuilt, c.outsideTolerance, c.belowVisible, c.aboveCeiling, c.cold,
                          c.refusedInTolerance);
    }
  }
  return hold;
}

PipelineViewport::HysteresisCounts PipelineViewport::hysteresisCounts() const {
  requireOn(main_);
  return hysteresis_;
}

}  // namespace tavrel
