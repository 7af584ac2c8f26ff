#include "host/capture/host_client_pipeline.h"

#include <cmath>
#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_message.h"
#include "host/capture/frame_times_trace.h"
#include "platform/video/pixel_buffer.h"

namespace tavrel {

namespace {

constexpr double kDefaultFrameDuration = 1.0 / 60.0;

}  // namespace

std::shared_ptr<HostClientPipeline> HostClientPipeline::make(HostClientID id,
                                                             RateControlProfile profile,
                                                             std::shared_ptr<H265Encoder> encoder, Executor& main,
                                                             QueueFactory& queues, Callbacks callbacks) {
  TAVREL_CHECK(encoder != nullptr, "a pipeline needs its encoder");
  auto pipeline =
      std::make_shared<HostClientPipeline>(Token{}, id, profile, std::move(encoder), main, std::move(callbacks));
  pipeline->makeViewport(queues);
  pipeline->makeBackdropStills(queues);
  return pipeline;
}

HostClientPipeline::HostClientPipeline(Token, HostClientID id, RateControlProfile profile,
                                       std::shared_ptr<H265Encoder> encoder, Executor& main, Callbacks callbacks)
    : id(id),
      logPrefix("TavrelMac:client=" + id.shortID()),
      rateProfile(profile),
      holdsForWire(profile == RateControlProfile::p2p),
      encoder_(std::move(encoder)),
      main_(main),
      callbacks_(std::move(callbacks)),
      perf_(main.clock()),
      notebook_(std::make_shared<DirtyNotebook>(logPrefix)),
      attachedAt_(main.clock().monotonicNow()),
      gate_(logPrefix, main.clock(), holdsForWire,
            {.wireVideoDepth = callbacks_.wireVideoDepth,
             .onDirtySkip = [&skips = perf_.dirtySkips] { skips.note(1, 0); }}),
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

PipelineState HostClientPipeline::state() const {
  requireOn(main_);
  return {viewerActive,      streamingActive(), streamingStartInFlight, hasVideoRoute,      dataSaverMode(),
          captureOrigin,     captureSizePoints, visibleSizePoints,      localOffset,        capturePixelWidth,
          capturePixelHeight};
}

void HostClientPipeline::commitCropGeometry(double displayWidth, double displayHeight) {
  requireOn(main_);
  gate_.setGeometry({captureOrigin, captureSizePoints, capturePixelWidth, capturePixelHeight,
                     {displayWidth, displayHeight}});
}

// --- the stream's life ---

void HostClientPipeline::startStreaming(bool sendGeometry) {
  requireOn(main_);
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
  self->gate_.forceNext();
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
  requireOn(main_);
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
  gate_.rearmIdleForce();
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
  requireOn(main_);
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
  requireOn(main_);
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
  if (fed.forcePeepEncode) gate_.forceNext();
  if (fed.repaint) noteRepaint();
  // While the pan drives the crop its re-crops make the frames.
  if (viewport_->panDrivesCrop()) return;
  if (gate_.shouldSkipForPacing()) return;
  if (gate_.shouldHoldForWire()) return;
  if (!gate_.shouldEncode(dirtyRects, *buffer)) return;
  gate_.notePacedEncode();
  cropAndHandOff(buffer, presentationTime, duration, std::nullopt, true);
}

void HostClientPipeline::noteRepaint() {
  std::lock_guard lock(keyFrameLock_);
  ++repaintsSinceKeyframe_;
}

Size HostClientPipeline::cropDisplaySize() const { return gate_.geometry().displayPoints; }

void HostClientPipeline::cropAndHandOff(const std::shared_ptr<const PixelBuffer>& source, MediaTime presentationTime,
                                        MediaTime duration, std::optional<Point> explicitOrigin, bool reportsSize) {
  if (!source) return;
  PipelineFrameGate::Cut cut = gate_.cut(*source, explicitOrigin, [this] { return encoder_->checkoutBuffer(); });
  switch (cut.kind) {
    case PipelineFrameGate::Cut::Kind::none:
      return;
    case PipelineFrameGate::Cut::Kind::refused:
      encoder_->recycleBuffer(std::move(cut.buffer));
      return;
    case PipelineFrameGate::Cut::Kind::whole:
    case PipelineFrameGate::Cut::Kind::cut:
      break;
  }
  perf_.cropFPS.tick();
  if (reportsSize) reportFirstFrameSize(source->width(), source->height(), cut.width, cut.height);
  perf_.cropDuration.note(cut.cropMs);
  const Rect covered = cut.covered;
  {
    std::lock_guard lock(timingLock_);
    lastCropMsValue_ = cut.cropMs;
  }
  if (cut.kind == PipelineFrameGate::Cut::Kind::whole) {
    encoder_->encodeBorrowed(source, presentationTime, duration, covered.origin.x, covered.origin.y,
                             covered.size.width, covered.size.height);
  } else {
    encoder_->encodeOwned(std::move(cut.buffer), presentationTime, duration, covered.origin.x, covered.origin.y,
                          covered.size.width, covered.size.height);
  }
  notebook_->erase(covered);
}

void HostClientPipeline::reportFirstFrameSize(int sourceWidth, int sourceHeight, int cropWidth, int cropHeight) {
  if (reportedFirstFrameSize_.load(std::memory_order_relaxed) || reportedFirstFrameSize_.exchange(true)) return;
  main_.post([weak = weak_from_this(), sourceWidth, sourceHeight, cropWidth, cropHeight] {
    auto self = weak.lock();
    if (!self) return;
    if (self->callbacks_.setStatusDetail) {
      self->callbacks_.setStatusDetail("SCK " + std::to_string(sourceWidth) + "×" + std::to_string(sourceHeight) +
                                       " → crop/encode " + std::to_string(cropWidth) + "×" +
                                       std::to_string(cropHeight));
    }
    if (self->callbacks_.onOverlayRefreshNeeded) self->callbacks_.onOverlayRefreshNeeded();
  });
}

void HostClientPipeline::clearHandoffs() {
  encoder_->dropWaiting();
  std::lock_guard lock(timingLock_);
  lastCropMsValue_ = 0;
  lastEncodeMsValue_ = 0;
}

void HostClientPipeline::forceNextEncode() {
  encoder_->requestKeyFrame();
  gate_.forceNext();
}

void HostClientPipeline::handleEncodedFrame(const VideoFrameData& frame) {
  const double at = now();
  const auto bytes = static_cast<std::int64_t>(frame.bufferData.size());
  perf_.networkFPS.tick();
  perf_.sendGap.noteInterval(at);
  perf_.videoBytes.add(bytes);
  perf_.framesSent.fetch_add(1, std::memory_order_relaxed);
  perf_.bytesSent.fetch_add(bytes, std::memory_order_relaxed);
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
  if (FrameTimesTrace::enabled()) {
    TavrelLogSink::emit("%@ frame sent pts=%.6f encoded=%.6f sent=%.6f encodeMs=%.2f bytes=%d key=%d", logPrefix,
                        frame.presentationTime, at, now(), lastEncodeMs(), bytes, frame.isKeyFrame ? 1 : 0);
  }
}

void HostClientPipeline::noteEncodeDuration(double ms) {
  perf_.encodeDuration.note(ms);
  std::lock_guard lock(timingLock_);
  lastEncodeMsValue_ = ms;
}

HostClientPipeline::RoadCounters HostClientPipeline::counters() const {
  RoadCounters out;
  const PipelineFrameGate::Counters road = gate_.counters();
  out.dirtySkips = road.dirtySkips;
  out.idleNilDirtySkips = road.idleNilDirtySkips;
  out.wireHolds = road.wireHolds;
  out.cropFailures = road.cropFailures;
  out.cropGeometryLag = road.cropGeometryLag;
  out.cropped = road.cropped;
  {
    std::lock_guard lock(keyFrameLock_);
    out.encodedFrames = encodedFrames_;
    out.keyFrames = sessionKeyframesEmitted_;
    out.videoBytes = videoBytes_;
  }
  return out;
}

double HostClientPipeline::lastCropMs() const {
  std::lock_guard lock(timingLock_);
  return lastCropMsValue_;
}

double HostClientPipeline::lastEncodeMs() const {
  std::lock_guard lock(timingLock_);
  return lastEncodeMsValue_;
}

}  // namespace tavrel
