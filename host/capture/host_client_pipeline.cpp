#include "host/capture/host_client_pipeline.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_message.h"
#include "platform/video/pixel_buffer.h"

namespace tavrel {

namespace {

constexpr double kDefaultFrameDuration = 1.0 / 60.0;
constexpr double kRoadLogInterval = 1.0;

// Rectangles that only touch still count: a change on the region's edge shows in its pixels.
bool meets(const Rect& a, const Rect& b) {
  return a.origin.x <= b.origin.x + b.size.width && b.origin.x <= a.origin.x + a.size.width &&
         a.origin.y <= b.origin.y + b.size.height && b.origin.y <= a.origin.y + a.size.height;
}

std::int64_t roundHalfAway(double value) { return static_cast<std::int64_t>(std::round(value)); }

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<HostClientPipeline> HostClientPipeline::make(HostClientID id,
                                                             RateControlProfile profile,
                                                             std::shared_ptr<H265Encoder> encoder, Executor& main,
                                                             QueueFactory& queues, Callbacks callbacks) {
  TAVREL_CHECK(encoder != nullptr, "a pipeline needs its encoder");
  auto pipeline = std::make_shared<HostClientPipeline>(Token{}, id, profile, std::move(encoder), main, queues,
                                                       std::move(callbacks));
  pipeline->makeViewport(queues);
  pipeline->makeBackdropStills(queues);
  return pipeline;
}

HostClientPipeline::HostClientPipeline(Token, HostClientID id,
                                       RateControlProfile profile, std::shared_ptr<H265Encoder> encoder,
                                       Executor& main, QueueFactory& queues, Callbacks callbacks)
    : id(id),
      logPrefix("TavrelMac:client=" + id.shortID()),
      rateProfile(profile),
      holdsForWire(profile == RateControlProfile::p2p),
      encoder_(std::move(encoder)),
      main_(main),
      encodePumpQueue_(queues.makeQueue("quolm.tavrel.encode.pump." + id.shortID())),
      callbacks_(std::move(callbacks)),
      perf_(main.clock()),
      notebook_(std::make_shared<DirtyNotebook>(logPrefix)),
      attachedAt_(main.clock().monotonicNow()),
      rateController_(profile) {
  encoder_->setHostOwnsKeyframeCadence(holdsForWire);
}

HostClientPipeline::~HostClientPipeline() { encoderReleaseWork_.cancel(); }

void HostClientPipeline::bindEncoderCallbacks() {
  std::weak_ptr<HostClientPipeline> weak = weak_from_this();
  H265Encoder::Callbacks callbacks;
  callbacks.onEncodedFrame = [weak](const VideoFrameData& frame) {
    if (auto self = weak.lock()) self->handleEncodedFrame(frame);
  };
  callbacks.onEncodeDurationMs = [weak](double ms) {
    if (auto self = weak.lock()) self->noteEncodeDuration(ms);
  };
  callbacks.onError = [weak](const H265EncoderError& error) {
    auto self = weak.lock();
    if (!self) return;
    TavrelLogSink::emit("%@:encoder error → %@", self->logPrefix, error.description());
    self->main_.post([weak, description = error.description()] {
      if (auto pipeline = weak.lock()) pipeline->handleEncoderError(description);
    });
  };
  encoder_->setCallbacks(std::move(callbacks));
}

void HostClientPipeline::commitCropGeometry(double displayWidth, double displayHeight) {
  std::lock_guard lock(cropLock_);
  cropOriginPoints_ = captureOrigin;
  cropSizePoints_ = captureSizePoints;
  encodePixelWidth_ = capturePixelWidth;
  encodePixelHeight_ = capturePixelHeight;
  displaySizePoints_ = {displayWidth, displayHeight};
}

// --- the stream's life ---

void HostClientPipeline::startStreaming(bool sendGeometry) {
  if (streamingStartInFlight) {
    TavrelLogSink::emit("%@:stream start skipped — one is already in flight", logPrefix);
    return;
  }
  streamingStartInFlight = true;
  spawn(main_, runStart(weak_from_this(), sendGeometry));
}

Task<void> HostClientPipeline::runStart(std::weak_ptr<HostClientPipeline> weak, bool sendGeometry) {
  auto self = weak.lock();
  if (!self) co_return;
  struct InFlight {
    std::weak_ptr<HostClientPipeline> weak;
    ~InFlight() {
      if (auto pipeline = weak.lock()) pipeline->streamingStartInFlight = false;
    }
  } inFlight{weak};

  if (!self->viewerActive) {
    TavrelLogSink::emit("%@:startStreaming skipped — viewer inactive", self->logPrefix);
    co_return;
  }
  const std::optional<DisplayInfo> display =
      self->callbacks_.getDisplayInfo ? self->callbacks_.getDisplayInfo() : std::nullopt;
  if (!display) co_return;

  self->encoderReleaseWork_.cancel();
  self->encoderReleasePending_ = false;
  self->commitCropGeometry(display->boundsWidth, display->boundsHeight);
  const int width = self->capturePixelWidth;
  const int height = self->capturePixelHeight;
  const double t0 = self->now();

  EncoderBuild build(std::unexpected(H265EncoderError::preparationFailed(-1)));
  self->encoder_->configureAsync(
      width, height, self->currentEncodeScale(), false,
      [producer = build.producer(), weak](std::expected<void, H265EncoderError> result) {
        auto pipeline = weak.lock();
        const double at = pipeline ? pipeline->now() : 0.0;
        if (result) {
          producer.settle(at);
        } else {
          producer.settle(std::unexpected(result.error()));
        }
      });

  std::expected<void, std::string> captured = std::unexpected(std::string("no capture"));
  if (self->callbacks_.ensureSharedCapture) {
    Task<std::expected<void, std::string>> ensure = self->callbacks_.ensureSharedCapture();
    self.reset();
    captured = co_await std::move(ensure);
    self = weak.lock();
    if (!self) co_return;
  } else {
    captured = {};
  }
  if (!captured) {
    self->failStart(captured.error());
    co_return;
  }
  const double t1 = self->now();
  self.reset();
  std::expected<double, H265EncoderError> built = co_await build;
  self = weak.lock();
  if (!self) co_return;
  if (!built) {
    self->failStart(built.error().description());
    co_return;
  }
  const double t2 = self->now();
  if (!self->viewerActive || !self->hasVideoRoute) {
    const bool routeCleared = !self->hasVideoRoute;
    TavrelLogSink::emit("%@:stream start abandoned — %@ while it was starting", self->logPrefix,
                        routeCleared ? "route cleared" : "viewer went inactive");
    if (routeCleared) self->encoder_->stop();
    co_return;
  }
  {
    std::lock_guard lock(self->keyFrameLock_);
    self->streamReadyAt_ = t2;
    self->streamStartSckMs_ = (t1 - t0) * 1000.0;
    self->streamStartVtMs_ = std::max(0.0, t2 - t1) * 1000.0;
    self->streamStartVtBuildMs_ = (*built - t0) * 1000.0;
  }
  self->applyOpeningBitrate();
  self->encoder_->start();
  self->encoder_->requestKeyFrame();
  {
    std::lock_guard lock(self->cropLock_);
    self->forceNextPeepEncode_ = true;
  }
  self->streamingActive_.store(true);
  self->queueOpeningFrame();
  if (sendGeometry) {
    self->sendStreamGeometry();
    if (!self->didSendDisplayInfo && self->hasVideoRoute) {
      if (auto shown = self->display()) {
        self->didSendDisplayInfo = true;
        if (self->callbacks_.sendControl) self->callbacks_.sendControl(msg::DisplayInfo{*shown});
      }
    }
  }
  if (self->callbacks_.onOverlayRefreshNeeded) self->callbacks_.onOverlayRefreshNeeded();
  if (self->callbacks_.setStatusDetail) {
    self->callbacks_.setStatusDetail("Streaming at " + std::to_string(width) + "×" + std::to_string(height) +
                                     " (cropped)");
  }
  TavrelLogSink::emit("%@:stream start encode=%dx%d sck=%.0fms vt=%.0fms vtBuild=%.0fms geom=%d", self->logPrefix,
                      width, height, (t1 - t0) * 1000.0, std::max(0.0, t2 - t1) * 1000.0, (*built - t0) * 1000.0, sendGeometry ? 1 : 0);
  const auto wanted =
      H265Encoder::encodeDimensions(self->capturePixelWidth, self->capturePixelHeight, self->currentEncodeScale());
  if (self->capturePixelWidth != width || self->capturePixelHeight != height ||
      wanted != self->encoder_->requestedEncodeSize()) {
    TavrelLogSink::emit("%@:stream start — capture moved to %dx%d while starting (built for %dx%d); rebuilding",
                        self->logPrefix, self->capturePixelWidth, self->capturePixelHeight, width, height);
    self->reconfigure(self->capturePixelWidth, self->capturePixelHeight, false,
                      "Encode resize after stream start failed", nullptr);
  }
}

void HostClientPipeline::failStart(const std::string& description) {
  hasVideoRoute = false;
  streamingActive_.store(false);
  TavrelLogSink::emit("%@:stream start FAILED — %@", logPrefix, description);
  if (callbacks_.setStatusDetail) callbacks_.setStatusDetail("Capture failed: " + description);
  if (callbacks_.onPipelineFailed) callbacks_.onPipelineFailed(description, description);
  stopStreaming(false);
}

void HostClientPipeline::stopStreaming(bool pause) {
  streamingActive_.store(false);
  invalidateBackdropLedger("streamStopped");
  {
    std::lock_guard lock(keyFrameLock_);
    lastKeyFrameAt_ = 0;
    lastKeyFrameBytes_ = 0;
    lastKeyFrameRequestAt_ = 0;
    repaintsSinceKeyframe_ = 0;
  }
  viewport_->stop();
  clearHandoffs();
  clearPanRecrops();
  {
    std::lock_guard lock(cropLock_);
    idleNilDirtyForceArmed_ = false;
    idleNilDirtySkipCount_ = 0;
  }
  if (pause) {
    encoder_->pause();
    scheduleEncoderRelease();
  } else {
    encoderReleaseWork_.cancel();
    encoderReleasePending_ = false;
    encoder_->stop();
  }
  if (callbacks_.onOverlayRefreshNeeded) callbacks_.onOverlayRefreshNeeded();
  TavrelLogSink::emit("%@ stream stopped", logPrefix);
}

void HostClientPipeline::scheduleEncoderRelease() {
  encoderReleaseWork_.cancel();
  encoderReleasePending_ = true;
  std::weak_ptr<HostClientPipeline> weak = weak_from_this();
  encoderReleaseWork_ = main_.postAfter(kEncoderKeepAlive, [weak] {
    auto self = weak.lock();
    if (!self || !self->encoderReleasePending_) return;
    self->encoderReleasePending_ = false;
    if (self->streamingActive_.load()) return;
    TavrelLogSink::emit("%@:encoder session released — paused past the keep-alive", self->logPrefix);
    self->encoder_->stop();
  });
}

void HostClientPipeline::setViewerActive(bool active) {
  if (active == viewerActive) return;
  viewerActive = active;
  TavrelLogSink::emit("%@:viewer %@", logPrefix, active ? "active (foreground)" : "inactive (background)");
  if (!active) {
    stopStreaming(true);
  } else if (hasVideoRoute && !streamingActive_.load()) {
    rateController_.reset();
    encoder_->resetTargetBitrate();
    const std::int64_t ceiling = encoder_->currentCeilingBitrate();
    if (ceiling > 0) {
      const std::int64_t opening = rateController_.openingTarget(ceiling);
      encoder_->setTargetBitrate(opening);
      currentBitrateKbps_ = static_cast<int>(opening / 1000);
    }
    startStreaming(false);
  }
  if (callbacks_.onOverlayRefreshNeeded) callbacks_.onOverlayRefreshNeeded();
  if (callbacks_.onViewerActivityChanged) callbacks_.onViewerActivityChanged();
}

void HostClientPipeline::stop() {
  stopStreaming(false);
  clientCaps.reset();
  viewportMode = ViewportMode::peep;
  hasVideoRoute = false;
  viewerActive = true;
  clearHandoffs();
  clearPanRecrops();
  TavrelLogSink::emit("%@ pipeline stopped", logPrefix);
}

// --- the frame road ---

void HostClientPipeline::ingest(const CaptureSample& frame, const std::optional<std::vector<Rect>>& dirtyRects) {
  ingestPicture(frame.imageBuffer, frame.presentationTime, frame.duration, dirtyRects);
}

void HostClientPipeline::ingestPicture(const std::shared_ptr<const PixelBuffer>& buffer, MediaTime presentationTime,
                                       MediaTime duration, const std::optional<std::vector<Rect>>& dirtyRects) {
  if (!streamingActive_.load()) return;
  perf_.captureGap.noteInterval(now());
  if (!buffer) return;
  stills_->offerFrame(buffer);
  if (!duration.isValid() || !(duration.seconds() > 0)) duration = MediaTime::fromSeconds(kDefaultFrameDuration, 600);
  {
    std::lock_guard lock(pipelinePTSLock_);
    pipelinePTS_ = presentationTime;
    pipelineFrameDuration_ = duration;
  }
  const DirtyNotebook::FeedOutcome fed =
      notebook_->record(dirtyRects, buffer->width(), buffer->height(), cropDisplaySize());
  if (fed.forcePeepEncode) {
    std::lock_guard lock(cropLock_);
    forceNextPeepEncode_ = true;
  }
  if (fed.repaint) noteRepaint();
  // While the pan drives the crop its re-crops make the frames.
  if (viewport_->panDrivesCrop()) return;
  if (shouldSkipForPacing()) return;
  if (shouldHoldForWire()) return;
  if (!shouldEncode(dirtyRects, *buffer)) return;
  notePacedEncode();
  cropAndHandOff(buffer, presentationTime, duration, std::nullopt, true);
}

bool HostClientPipeline::shouldHoldForWire() {
  if (!holdsForWire) return false;
  std::lock_guard lock(cropLock_);
  if (forceNextPeepEncode_) return false;
  const int depth = callbacks_.wireVideoDepth ? callbacks_.wireVideoDepth() : 0;
  if (depth < kWireHoldDepth) return false;
  ++wireHolds_;
  return true;
}

bool HostClientPipeline::shouldEncode(const std::optional<std::vector<Rect>>& dirtyRects, const PixelBuffer& buffer) {
  bool forced = false;
  Point origin;
  int encodeWidth = 0;
  int encodeHeight = 0;
  Size display;
  {
    std::lock_guard lock(cropLock_);
    forced = std::exchange(forceNextPeepEncode_, false);
    origin = cropOriginPoints_;
    encodeWidth = encodePixelWidth_;
    encodeHeight = encodePixelHeight_;
    display = displaySizePoints_;
    const bool ready = encodeWidth > 0 && encodeHeight > 0 && display.width > 1 && display.height > 1;
    if (dirtyRects && !forced && ready) {
      idleNilDirtyForceArmed_ = false;
      idleNilDirtySkipCount_ = 0;
    }
  }
  const bool ready = encodeWidth > 0 && encodeHeight > 0 && display.width > 1 && display.height > 1;
  if (forced || !ready) return true;

  if (dirtyRects) {
    const Rect crop{{origin.x * buffer.width() / display.width, origin.y * buffer.height() / display.height},
                    {static_cast<double>(encodeWidth), static_cast<double>(encodeHeight)}};
    if (crop.size.width <= 0 || crop.size.height <= 0) return true;
    for (const Rect& dirty : *dirtyRects) {
      if (meets(dirty, crop)) return true;
    }
    const std::int64_t count = dirtySkipCount_.fetch_add(1) + 1;
    perf_.dirtySkips.note(1, 0);
    if (count == 1 || count % kSkipLogEvery == 0) {
      TavrelLogSink::emit("%@:dirty skip peep (total=%d) dirty=%d peep=(%.0f,%.0f %.0f×%.0f)", logPrefix, count,
                          static_cast<std::int64_t>(dirtyRects->size()), crop.origin.x, crop.origin.y,
                          crop.size.width, crop.size.height);
    }
    return false;
  }

  std::int64_t skips = 0;
  {
    std::lock_guard lock(cropLock_);
    if (!idleNilDirtyForceArmed_) {
      idleNilDirtyForceArmed_ = true;
    } else {
      skips = ++idleNilDirtySkipCount_;
    }
  }
  if (skips == 0) {
    TavrelLogSink::emit("%@:dirty nil metadata → one force encode (idle)", logPrefix);
    return true;
  }
  perf_.dirtySkips.note(1, 0);
  if (skips == 1 || skips % kSkipLogEvery == 0) {
    TavrelLogSink::emit("%@:dirty skip peep nil metadata (total=%d) — waiting for real dirtyRects", logPrefix, skips);
  }
  return false;
}

void HostClientPipeline::noteRepaint() {
  std::lock_guard lock(keyFrameLock_);
  ++repaintsSinceKeyframe_;
}

Size HostClientPipeline::cropDisplaySize() const {
  std::lock_guard lock(cropLock_);
  return displaySizePoints_;
}

void HostClientPipeline::cropAndHandOff(const std::shared_ptr<const PixelBuffer>& source, MediaTime presentationTime,
                                        MediaTime duration, std::optional<Point> explicitOrigin, bool reportsSize) {
  if (!source) return;
  const int W = source->width();
  const int H = source->height();
  Point origin;
  Size cropSize;
  int t = 0;
  int u = 0;
  Size display;
  {
    std::lock_guard lock(cropLock_);
    origin = explicitOrigin.value_or(cropOriginPoints_);
    cropSize = cropSizePoints_;
    t = encodePixelWidth_;
    u = encodePixelHeight_;
    display = displaySizePoints_;
  }
  if (t <= 0 || u <= 0 || display.width <= 0 || display.height <= 0) return;
  if (display.width <= cropSize.width + 0.5 && display.height <= cropSize.height + 0.5) origin = {};

  const double sx = W / display.width;
  const double sy = H / display.height;
  const std::int64_t px = roundHalfAway(origin.x * sx);
  const std::int64_t py = roundHalfAway(origin.y * sy);
  const std::int64_t lumaX = px & ~std::int64_t{1};
  const std::int64_t lumaY = py & ~std::int64_t{1};

  const bool noCut = (px == 0 || px == 1) && (py == 0 || py == 1) && !explicitOrigin && t == W && u == H;
  if (noCut) {
    cropped_.fetch_add(1);
    perf_.cropFPS.tick();
    if (reportsSize) reportFirstFrameSize(W, H, W, H);
    perf_.cropDuration.note(0);
    {
      std::lock_guard lock(handoffLock_);
      lastCropMsValue_ = 0;
    }
    encoder_->encodeBorrowed(source, presentationTime, duration, 0, 0, W / sx, H / sy);
    notebook_->erase(Rect{{0, 0}, {W / sx, H / sy}});
    return;
  }

  std::shared_ptr<PixelBuffer> destination = encoder_->checkoutBuffer();
  if (!destination) return;
  const int J = destination->width();
  const int K = destination->height();
  if (t != J || u != K) noteGeometryLag(t, u, J, K);

  bool copied = false;
  const double cropStarted = steadySeconds();
  if (W > 0 && H > 0 && J > 0 && K > 0 && J % 2 == 0 && K % 2 == 0) {
    copied = frameCropper_.cropPicture(*source, *destination, lumaX, lumaY);
  }
  const double cropMs = (steadySeconds() - cropStarted) * 1000.0;
  if (!copied) {
    std::string reason;
    if (J % 2 != 0 || K % 2 != 0) {
      reason = "odd origin or size — 4:2:0 chroma cannot express it";
    } else {
      reason = "source is " + std::to_string(W) + "x" + std::to_string(H) + " with " +
               std::to_string(destination->planeCount()) + " destination planes";
    }
    noteCropFailure(static_cast<int>(lumaX), static_cast<int>(lumaY), J, K, *source, *destination, reason);
    encoder_->recycleBuffer(std::move(destination));
    return;
  }
  cropped_.fetch_add(1);
  perf_.cropFPS.tick();
  if (reportsSize) reportFirstFrameSize(W, H, J, K);
  perf_.cropDuration.note(cropMs);

  const Rect covered{{lumaX / sx, lumaY / sy}, {J / sx, K / sy}};
  CropHandoff handoff{std::move(destination), presentationTime, duration, covered};
  std::vector<std::shared_ptr<PixelBuffer>> shed;
  bool startPump = false;
  std::size_t depth = 0;
  {
    std::lock_guard lock(handoffLock_);
    lastCropMsValue_ = cropMs;
    handoffQueue_.push_back(std::move(handoff));
    while (handoffQueue_.size() > kMaxHandoffs) {
      shed.push_back(std::move(handoffQueue_.front().buffer));
      handoffQueue_.pop_front();
    }
    depth = handoffQueue_.size();
    if (!encodePumpScheduled_) {
      encodePumpScheduled_ = true;
      startPump = true;
    }
  }
  handoffShedCounter_.note(static_cast<std::int64_t>(shed.size()), static_cast<std::int64_t>(depth));
  for (auto& buffer : shed) encoder_->recycleBuffer(std::move(buffer));
  if (startPump) {
    std::weak_ptr<HostClientPipeline> weak = weak_from_this();
    encodePumpQueue_->post([weak] {
      if (auto self = weak.lock()) self->drainHandoffs();
    });
  }
  notebook_->erase(covered);
}

void HostClientPipeline::reportFirstFrameSize(int sourceWidth, int sourceHeight, int cropWidth, int cropHeight) {
  main_.post([weak = weak_from_this(), sourceWidth, sourceHeight, cropWidth, cropHeight] {
    auto self = weak.lock();
    if (!self || std::exchange(self->loggedFirstFrameSize_, true)) return;
    if (self->callbacks_.setStatusDetail) {
      self->callbacks_.setStatusDetail("SCK " + std::to_string(sourceWidth) + "×" + std::to_string(sourceHeight) +
                                       " → crop/encode " + std::to_string(cropWidth) + "×" +
                                       std::to_string(cropHeight));
    }
    if (self->callbacks_.onOverlayRefreshNeeded) self->callbacks_.onOverlayRefreshNeeded();
  });
}

void HostClientPipeline::drainHandoffs() {
  std::unique_lock lock(handoffLock_);
  while (!handoffQueue_.empty()) {
    CropHandoff handoff = std::move(handoffQueue_.front());
    handoffQueue_.pop_front();
    lock.unlock();
    encoder_->encodeOwned(std::move(handoff.buffer), handoff.presentationTime, handoff.duration,
                          handoff.capture.origin.x, handoff.capture.origin.y, handoff.capture.size.width,
                          handoff.capture.size.height);
    lock.lock();
  }
  encodePumpScheduled_ = false;
}

void HostClientPipeline::clearHandoffs() {
  std::deque<CropHandoff> taken;
  {
    std::lock_guard lock(handoffLock_);
    taken.swap(handoffQueue_);
    encodePumpScheduled_ = false;
    lastCropMsValue_ = 0;
    lastEncodeMsValue_ = 0;
  }
  for (auto& handoff : taken) encoder_->recycleBuffer(std::move(handoff.buffer));
}

void HostClientPipeline::forceNextEncode() {
  encoder_->requestKeyFrame();
  std::lock_guard lock(cropLock_);
  forceNextPeepEncode_ = true;
}

void HostClientPipeline::handleEncodedFrame(const VideoFrameData& frame) {
  const double at = now();
  const auto bytes = static_cast<std::int64_t>(frame.bufferData.size());
  perf_.networkFPS.tick();
  perf_.sendGap.noteInterval(at);
  perf_.videoBytes.add(bytes);
  bool logFirstPicture = false;
  double answeredMs = -1;
  std::int64_t answeredAsks = 0;
  double readyAt = 0;
  double sckMs = 0;
  double vtMs = 0;
  double buildMs = 0;
  {
    std::lock_guard lock(keyFrameLock_);
    ++encodedFrames_;
    videoBytes_ += bytes;
    lastEncodedFrameAt_ = at;
    if (frame.isKeyFrame) {
      lastKeyFrameAt_ = at;
      lastKeyFramePTS_ = frame.presentationTime;
      lastKeyFrameBytes_ = bytes;
      repaintsSinceKeyframe_ = 0;
      ++sessionKeyframesEmitted_;
      if (clientKeyFrameRequestAt_ > 0) {
        answeredMs = (at - clientKeyFrameRequestAt_) * 1000.0;
        answeredAsks = clientKeyFrameAsks_;
        clientKeyFrameRequestAt_ = 0;
        clientKeyFrameAsks_ = 0;
      }
      if (!loggedFirstPicture_ && streamReadyAt_ > 0) {
        loggedFirstPicture_ = true;
        logFirstPicture = true;
        readyAt = streamReadyAt_;
        sckMs = streamStartSckMs_;
        vtMs = streamStartVtMs_;
        buildMs = streamStartVtBuildMs_;
      }
    }
  }
  if (logFirstPicture) {
    TavrelLogSink::emit(
        "%@:first picture +%.0fms since attach (hold=%.0f sck=%.0f vt=%.0f encode=%.0f) vtBuild=%.0f bytes=%d",
        logPrefix, (at - attachedAt_) * 1000.0, (readyAt - attachedAt_) * 1000.0 - sckMs - vtMs, sckMs, vtMs,
        (at - readyAt) * 1000.0, buildMs, bytes);
  }
  if (answeredMs >= 0) {
    TavrelLogSink::emit("%@:keyframe ANSWERED after %.0fms asks=%d bytes=%d", logPrefix, answeredMs, answeredAsks,
                        bytes);
  }
  if (callbacks_.sendVideo) callbacks_.sendVideo(frame);
}

void HostClientPipeline::noteEncodeDuration(double ms) {
  perf_.encodeDuration.note(ms);
  std::lock_guard lock(handoffLock_);
  lastEncodeMsValue_ = ms;
}

void HostClientPipeline::noteCropFailure(int originX, int originY, int outW, int outH, const PixelBuffer& source,
                                         const PixelBuffer& destination, const std::string& reason) {
  const double at = now();
  std::int64_t frames = 0;
  {
    std::lock_guard lock(cropFailureLock_);
    ++cropFailures_;
    ++cropFailuresSinceLog_;
    if (at - lastCropFailureLogAt_ < kRoadLogInterval) return;
    lastCropFailureLogAt_ = at;
    frames = std::exchange(cropFailuresSinceLog_, 0);
  }
  TavrelLogSink::emit(
      "%@:crop REFUSED origin=(%d,%d) out=%dx%d src=%dx%d dst=%dx%d dstPlanes=%d frames=%d — %@, nothing was encoded",
      logPrefix, originX, originY, outW, outH, source.width(), source.height(), destination.width(),
      destination.height(), destination.planeCount(), frames, reason);
}

void HostClientPipeline::noteGeometryLag(int askedW, int askedH, int poolW, int poolH) {
  const double at = now();
  std::int64_t frames = 0;
  {
    std::lock_guard lock(cropFailureLock_);
    ++cropGeometryLag_;
    ++cropGeometryLagSinceLog_;
    if (at - lastCropGeometryLagLogAt_ < kRoadLogInterval) return;
    lastCropGeometryLagLogAt_ = at;
    frames = std::exchange(cropGeometryLagSinceLog_, 0);
  }
  TavrelLogSink::emit(
      "%@:crop geometry lag asked=%dx%d encoder=%dx%d frames=%d — cropped at the encoder's size; these used to be "
      "dropped frames",
      logPrefix, askedW, askedH, poolW, poolH, frames);
}

HostClientPipeline::RoadCounters HostClientPipeline::counters() const {
  RoadCounters out;
  out.dirtySkips = dirtySkipCount_.load();
  {
    std::lock_guard lock(cropLock_);
    out.idleNilDirtySkips = idleNilDirtySkipCount_;
    out.wireHolds = wireHolds_;
  }
  {
    std::lock_guard lock(cropFailureLock_);
    out.cropFailures = cropFailures_;
    out.cropGeometryLag = cropGeometryLag_;
  }
  {
    std::lock_guard lock(keyFrameLock_);
    out.encodedFrames = encodedFrames_;
    out.keyFrames = sessionKeyframesEmitted_;
    out.videoBytes = videoBytes_;
  }
  out.cropped = cropped_.load();
  return out;
}

double HostClientPipeline::lastCropMs() const {
  std::lock_guard lock(handoffLock_);
  return lastCropMsValue_;
}

double HostClientPipeline::lastEncodeMs() const {
  std::lock_guard lock(handoffLock_);
  return lastEncodeMsValue_;
}

std::size_t HostClientPipeline::handoffDepth() const {
  std::lock_guard lock(handoffLock_);
  return handoffQueue_.size();
}

}  // namespace tavrel
