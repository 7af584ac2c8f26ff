#include <cmath>
#include <limits>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/capture/host_client_pipeline.h"

namespace tavrel {

void HostClientPipeline::requestKeyframe(std::optional<double> have) {
  requireOn(main_);
  const double at = now();
  std::int64_t asks = 0;
  double waitingMs = 0;
  double sinceKeyframeMs = -1;
  double sinceEncodeMs = -1;
  std::int64_t lastBytes = 0;
  double lastPTS = 0;
  bool hasKeyframe = false;
  {
    std::lock_guard lock(keyFrameLock_);
    if (clientKeyFrameRequestAt_ == 0) clientKeyFrameRequestAt_ = at;
    asks = ++clientKeyFrameAsks_;
    ++sessionKeyframeRequests_;
    waitingMs = (at - clientKeyFrameRequestAt_) * 1000.0;
    if (lastKeyFrameAt_ > 0) sinceKeyframeMs = (at - lastKeyFrameAt_) * 1000.0;
    if (lastEncodedFrameAt_ > 0) sinceEncodeMs = (at - lastEncodedFrameAt_) * 1000.0;
    lastBytes = lastKeyFrameBytes_;
    lastPTS = lastKeyFramePTS_;
    hasKeyframe = lastKeyFrameAt_ > 0;
  }
  const char* haveText = !have ? "-" : (hasKeyframe && *have >= lastPTS ? "newest" : "older");
  TavrelLogSink::emit(
      "%@:keyframe REQUEST from client asks=%d waitingMs=%.0f sinceKeyframeMs=%.0f sinceEncodeMs=%.0f streaming=%d "
      "viewer=%d rttMs=%.0f capKbps=%.0f lastKeyframeBytes=%d have=%@",
      logPrefix, asks, waitingMs, sinceKeyframeMs, sinceEncodeMs, streamingActive() ? 1 : 0, viewerActive ? 1 : 0,
      -1.0, -1.0, lastBytes, haveText);
  if (!absorbKeyframeAsk(have)) askAndForce();
}

bool HostClientPipeline::absorbKeyframeAsk(std::optional<double> have) {
  double P = 0;
  double T = 0;
  {
    std::lock_guard lock(keyFrameLock_);
    P = lastKeyFramePTS_;
    T = lastKeyFrameAt_;
  }
  const bool noKeyframeYet = !(T > 0) || P <= -1e299;
  if (noKeyframeYet || (have && *have >= P)) return false;
  const double at = now();
  const double sinceMs = (at - T) * 1000.0;

  if (rateProfile == RateControlProfile::lan) {
    if (sinceMs >= kCoalesceWindow * 1000.0) return false;
    TavrelLogSink::emit("%@:keyframe COALESCED — one sent %.0fms ago is still on the wire, honouring in %.0fms",
                        logPrefix, sinceMs, kCoalesceWindow * 1000.0 - sinceMs);
    if (!hasPendingCoalescedKeyframe_) {
      hasPendingCoalescedKeyframe_ = true;
      std::weak_ptr<HostClientPipeline> weak = weak_from_this();
      main_.postAfter(std::max(0.0, kCoalesceWindow - sinceMs / 1000.0), [weak, at] {
        if (auto self = weak.lock()) self->coalescedAskTimer(at);
      });
    }
    return true;
  }

  if (keyframeResolution_ && keyframeResolution_->pts == P) {
    if (!keyframeResolution_->delivered || !have) return false;
    const double ageMs = (at - keyframeResolution_->at) * 1000.0;
    if (ageMs >= kOvertakenReportAge * 1000.0) return false;
    TavrelLogSink::emit("%@:keyframe ask dropped — sent before the keyframe acknowledged %.0fms ago reached the device",
                        logPrefix, ageMs);
    clearClientAsk();
    return true;
  }
  if (sinceMs < kHeldAskLimit * 1000.0) {
    TavrelLogSink::emit("%@:keyframe HELD — the one sent %.0fms ago is still on its way%@", logPrefix, sinceMs,
                        heldKeyframeAsk_ ? " (with an ask held already)" : "");
    if (!heldKeyframeAsk_) {
      heldKeyframeAsk_ = P;
      scheduleHeldAskCheck((kHeldAskLimit * 1000.0 - sinceMs) / 1000.0);
    }
    return true;
  }
  TavrelLogSink::emit("%@:keyframe still unacknowledged after %.0fms — answering the ask anyway", logPrefix, sinceMs);
  return false;
}

void HostClientPipeline::askAndForce() {
  encoder_->requestKeyFrame();
  gate_.forceNext();
  answerFromHeldPicture();
}

void HostClientPipeline::answerFromHeldPicture() {
  // A still screen brings no captured frame to carry the key frame: unless one comes soon,
  // the picture the surface holds is encoded again to carry it.
  if (!streamingActive() || !callbacks_.latestFrame) return;
  const double askedAt = now();
  (void)viewport_->recropQueue().postAfter(kStillAnswerDelay, [weak = weak_from_this(), askedAt] {
    auto self = weak.lock();
    if (!self || !self->streamingActive() || self->viewport_->panDrivesCrop()) return;
    {
      std::lock_guard lock(self->keyFrameLock_);
      if (self->lastKeyFrameAt_ >= askedAt) return;
    }
    self->recropLatestFrame(self->cropOrigin());
  });
}

void HostClientPipeline::clearClientAsk() {
  std::lock_guard lock(keyFrameLock_);
  clientKeyFrameRequestAt_ = 0;
  clientKeyFrameAsks_ = 0;
}

void HostClientPipeline::coalescedAskTimer(double askedAt) {
  requireOn(main_);
  hasPendingCoalescedKeyframe_ = false;
  if (!streamingActive()) return;
  double lastAt = 0;
  {
    std::lock_guard lock(keyFrameLock_);
    lastAt = lastKeyFrameAt_;
  }
  if (lastAt > askedAt) {
    TavrelLogSink::emit("%@:keyframe COALESCED ask already satisfied", logPrefix);
    return;
  }
  TavrelLogSink::emit("%@:keyframe COALESCED ask honoured now", logPrefix);
  askAndForce();
}

void HostClientPipeline::scheduleHeldAskCheck(double seconds) {
  const std::uint64_t serial = ++heldAskSerial_;
  std::weak_ptr<HostClientPipeline> weak = weak_from_this();
  main_.postAfter(seconds, [weak, serial] {
    if (auto self = weak.lock()) self->heldAskCheck(serial);
  });
}

void HostClientPipeline::heldAskCheck(std::uint64_t serial) {
  requireOn(main_);
  if (!heldKeyframeAsk_ || serial != heldAskSerial_) return;
  double P = 0;
  double T = 0;
  {
    std::lock_guard lock(keyFrameLock_);
    P = lastKeyFramePTS_;
    T = lastKeyFrameAt_;
  }
  const double since = now() - T;
  if (P != *heldKeyframeAsk_ && since < kHeldAskLimit) {
    heldKeyframeAsk_ = P;
    scheduleHeldAskCheck(kHeldAskLimit - since);
    return;
  }
  heldKeyframeAsk_.reset();
  TavrelLogSink::emit("%@:keyframe HELD ask answered — still unacknowledged after %.0fms", logPrefix, since * 1000.0);
  if (streamingActive()) askAndForce();
}

void HostClientPipeline::resolveHeldKeyframeAsk(bool delivered, double pts) {
  requireOn(main_);
  if (keyframeResolution_ && pts < keyframeResolution_->pts) return;
  const double at = now();
  keyframeResolution_ = KeyframeResolution{pts, delivered, at};
  double P = 0;
  double T = 0;
  {
    std::lock_guard lock(keyFrameLock_);
    P = lastKeyFramePTS_;
    T = lastKeyFrameAt_;
  }
  if (!heldKeyframeAsk_ || pts != P) return;
  heldKeyframeAsk_.reset();
  if (delivered) {
    TavrelLogSink::emit("%@:keyframe HELD ask dropped — the keyframe it was about arrived after %.0fms", logPrefix,
                        (at - T) * 1000.0);
    clearClientAsk();
    return;
  }
  TavrelLogSink::emit("%@:keyframe HELD ask answered — the keyframe on its way was lost after %.0fms", logPrefix,
                      (at - T) * 1000.0);
  if (streamingActive()) askAndForce();
}

void HostClientPipeline::checkPeriodicKeyframe() {
  requireOn(main_);
  if (!streamingActive()) return;
  if (!holdsForWire && !rateController_.policyCeilingBps) return;
  const double at = now();
  double since = 0;
  std::int64_t repaints = 0;
  {
    std::lock_guard lock(keyFrameLock_);
    if (lastKeyFrameAt_ == 0) {
      lastKeyFrameAt_ = at;
      repaintsSinceKeyframe_ = 0;
      return;
    }
    since = at - lastKeyFrameAt_;
    const bool due = since >= kPeriodicKeyframeInterval && repaintsSinceKeyframe_ > 0 &&
                     (lastKeyFrameRequestAt_ == 0 || at - lastKeyFrameRequestAt_ >= kPeriodicKeyframeInterval);
    if (!due) return;
    lastKeyFrameRequestAt_ = at;
    repaints = repaintsSinceKeyframe_;
  }
  TavrelLogSink::emit("%@:periodic IDR — %.0fs since last, repaints=%d", logPrefix, since, repaints);
  // No force: the key frame comes with the next frame the gates let through.
  encoder_->requestKeyFrame();
}

void HostClientPipeline::handleEncoderError(const std::string& description) {
  requireOn(main_);
  if (!streamingActive() || encoderRebuildPending_) return;
  const double at = now();
  while (!encoderRebuilds_.empty() && encoderRebuilds_.front() < at - kRebuildWindow) encoderRebuilds_.pop_front();
  if (encoderRebuilds_.size() >= static_cast<std::size_t>(kMaxRebuilds)) {
    TavrelLogSink::emit("%@:encoder failed again after %d rebuilds in %.0fs — dropping the peer", logPrefix,
                        static_cast<std::int64_t>(encoderRebuilds_.size()), kRebuildWindow);
    if (callbacks_.onPipelineFailed) callbacks_.onPipelineFailed("Encoder failed repeatedly: " + description, std::nullopt);
    return;
  }
  encoderRebuilds_.push_back(at);
  encoderRebuildPending_ = true;
  TavrelLogSink::emit("%@:encoder error — rebuilding the session (%d of %d in %.0fs)", logPrefix,
                      static_cast<std::int64_t>(encoderRebuilds_.size()), kMaxRebuilds, kRebuildWindow);
  std::weak_ptr<HostClientPipeline> weak = weak_from_this();
  reconfigure(capturePixelWidth, capturePixelHeight, true, "Encoder rebuild failed", [weak] {
    if (auto self = weak.lock()) self->encoderRebuildPending_ = false;
  });
}

void HostClientPipeline::reconfigure(int width, int height, bool force, std::string reason,
                                     std::function<void()> done) {
  std::weak_ptr<HostClientPipeline> weak = weak_from_this();
  Executor* main = &main_;
  encoder_->configureAsync(
      width, height, currentEncodeScale(), force,
      [weak, main, width, height, reason = std::move(reason), done = std::move(done)](
          std::expected<void, H265EncoderError> result) mutable {
        std::optional<std::string> failure;
        if (!result) failure = result.error().description();
        auto self = weak.lock();
        if (!self) return;
        main->post([weak, width, height, reason, done, failure] {
          if (done) done();
          auto pipeline = weak.lock();
          if (!pipeline || !pipeline->streamingActive()) return;
          if (pipeline->capturePixelWidth != width || pipeline->capturePixelHeight != height) return;
          if (failure) {
            if (pipeline->callbacks_.onPipelineFailed) pipeline->callbacks_.onPipelineFailed(reason + ": " + *failure, failure);
            return;
          }
          pipeline->encoder_->start();
          pipeline->askAndForce();
        });
      });
}

}  // namespace tavrel
