#include "core/media/h265_decoder.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

namespace {

constexpr double kNegativeInfinity = -std::numeric_limits<double>::infinity();

std::string statusText(std::int32_t status) { return std::to_string(status); }

DecodeTiming timingOf(const VideoFrameData& frame) {
  return {MediaTime::fromSeconds(frame.presentationTime, MediaTime::kDecodeTimescale),
          MediaTime::fromSeconds(frame.decodeTime, MediaTime::kDecodeTimescale),
          MediaTime::fromSeconds(frame.duration, MediaTime::kDecodeTimescale)};
}

// A request is due after the interval, and also when the clock went backwards.
bool requestDue(double now, double lastRequestAt) {
  const double since = now - lastRequestAt;
  return since >= H265Decoder::keyframeRequestInterval || since < 0;
}

void call(const std::function<void()>& fn) {
  if (fn) fn();
}

}  // namespace

std::string H265DecoderError::errorDescription() const {
  switch (kind) {
    case Kind::formatDescriptionCreationFailed:
      return "Format description failed (" + statusText(status) + ")";
    case Kind::sessionCreationFailed:
      return "Decoder session failed (" + statusText(status) + ")";
    case Kind::blockBufferCreationFailed:
      return "Block buffer failed (" + statusText(status) + ")";
    case Kind::sampleBufferCreationFailed:
      return "Sample buffer failed (" + statusText(status) + ")";
    case Kind::decodingFailed:
      return "Decode failed (" + statusText(status) + ")";
    case Kind::notConfigured:
      return "Decoder not configured";
  }
  return "Decoder not configured";
}

// One submitted frame, handed to the session inside the frame's handler. A session that is
// invalidated destroys the handlers of the frames still inside it uncalled; the context then
// gives the frame's slot back, so that frames lost with a replaced session do not hold slots
// for ever.
struct H265Decoder::FrameContext {
  FrameContext(std::weak_ptr<H265Decoder> owner, VideoFrameData frame, std::uint64_t epoch)
      : decoder(std::move(owner)), frameData(std::move(frame)), epoch(epoch) {}
  FrameContext(const FrameContext&) = delete;
  FrameContext& operator=(const FrameContext&) = delete;
  ~FrameContext() {
    if (settled.exchange(true)) return;
    if (auto owner = decoder.lock()) owner->releaseSlot(epoch);
  }

  const std::weak_ptr<H265Decoder> decoder;
  const VideoFrameData frameData;
  const std::uint64_t epoch;
  // Set once the slot is given back (or about to be) by someone else.
  std::atomic<bool> settled{false};
};

std::shared_ptr<H265Decoder> H265Decoder::make(std::shared_ptr<DecoderBackend> backend, QueueFactory& queues,
                                               const Clock& clock) {
  auto decoder = std::make_shared<H265Decoder>(Token{}, std::move(backend), queues, clock);
  decoder->diagnosticsTimer_->schedule(diagnosticsInterval, diagnosticsInterval,
                                       [weak = std::weak_ptr<H265Decoder>(decoder)] {
                                         if (auto self = weak.lock()) self->diagnosticsTick();
                                       });
  return decoder;
}

H265Decoder::H265Decoder(Token, std::shared_ptr<DecoderBackend> backend, QueueFactory& queues, const Clock& clock)
    : backend_(std::move(backend)),
      clock_(clock),
      callbacks_(std::make_shared<const Callbacks>()),
      decoderQueue_(queues.makeQueue("quolm.tavrel.decoder")),
      diagnosticsTimer_(std::make_unique<RepeatingTimer>(*decoderQueue_)) {}

H265Decoder::~H265Decoder() {
  diagnosticsTimer_.reset();
  if (decompressionSession_) {
    // Answers arriving now find the decoder gone and do nothing. From the session's own
    // output thread waiting is impossible; the frames inside are then simply dropped.
    (void)decompressionSession_->waitForPendingFrames();
    decompressionSession_->invalidate();
  }
}

void H265Decoder::setCallbacks(Callbacks callbacks) {
  callbacks_.store(std::make_shared<const Callbacks>(std::move(callbacks)));
}

// --- locked helpers ---

void H265Decoder::startWaitLocked(const char* reason) {
  if (!waitingForKeyframe_) {
    keyframeWaitArmedAt_ = now();
    keyframeWaitReason_ = reason;
    keyframeWaitPassedBehindKeyframe_ = 0;
    keyframeWaitDroppedSinceArm_ = 0;
    keyframeWaitAsksSinceArm_ = 0;
    keyframeAcceptedForWait_ = false;
  }
  waitingForKeyframe_ = true;
}

std::optional<H265Decoder::WaitSummary> H265Decoder::endWaitLocked() {
  const bool wasWaiting = waitingForKeyframe_;
  const double armedAt = keyframeWaitArmedAt_;
  waitingForKeyframe_ = false;
  keyframeWaitArmedAt_ = 0;
  keyframeAcceptedForWait_ = false;
  if (!wasWaiting || !(armedAt > 0)) return std::nullopt;
  const double at = now();
  keyframeWaitEndedAt_ = at;
  return WaitSummary{(at - armedAt) * 1000.0, keyframeWaitReason_, keyframeWaitDroppedSinceArm_,
                     keyframeWaitAsksSinceArm_, keyframeWaitPassedBehindKeyframe_};
}

void H265Decoder::clearStreamLocked() {
  inFlight_ = 0;
  pendingFrames_.clear();
  readyFrames_.clear();
  ++slotEpoch_;
  burstRemaining_ = 0;
  burstHeld_ = 0;
}

void H265Decoder::enqueueLocked(VideoFrameData frame) {
  ++inFlight_;
  readyFrames_.push_back({std::move(frame), slotEpoch_});
}

// --- admission ---

void H265Decoder::decode(VideoFrameData frameData) {
  const bool isKey = frameData.isKeyFrame;
  bool requestKeyframe = false;
  std::vector<VideoFrameData> discarded;
  {
    std::unique_lock lock(stateLock_);
    if (isKey) newestKeyframeReceived_ = std::max(newestKeyframeReceived_, frameData.presentationTime);
    const std::int64_t burstBefore = burstRemaining_;
    if (burstRemaining_ > 0) --burstRemaining_;

    if (waitingForKeyframe_) {
      if (isKey) {
        pendingFrames_.clear();
        burstHeld_ = 0;
        keyframeAcceptedForWait_ = true;
      } else if (keyframeAcceptedForWait_) {
        ++keyframeWaitPassedBehindKeyframe_;
      } else {
        ++diagKeyframeWaitDrop_;
        ++keyframeWaitDroppedSinceArm_;
        const double at = now();
        const bool due = requestDue(at, lastKeyframeWaitRequestAt_);
        if (due) {
          lastKeyframeWaitRequestAt_ = at;
          ++diagKeyframeWaitRequests_;
          ++keyframeWaitAsksSinceArm_;
        }
        lock.unlock();
        const auto callbacks = loadCallbacks();
        call(callbacks->onDecodeDropped);
        if (due) call(callbacks->onNeedKeyframe);
        return;
      }
    }

    if (inFlight_ < maxFramesInFlight) {
      enqueueLocked(std::move(frameData));
      ++diagSubmitted_;
      lock.unlock();
      call(loadCallbacks()->onDecodeSubmitted);
      postQueueStep();
      return;
    }

    pendingFrames_.push_back(std::move(frameData));
    if (burstBefore > 0) ++burstHeld_;
    if (static_cast<std::int64_t>(pendingFrames_.size()) - burstHeld_ < saturationPendingFrames) return;

    // Saturated: frames this late are worth less than a fresh key frame.
    std::deque<VideoFrameData> kept;
    for (auto& frame : pendingFrames_) {
      if (frame.isKeyFrame) {
        kept.push_back(std::move(frame));
      } else {
        discarded.push_back(std::move(frame));
      }
    }
    pendingFrames_ = std::move(kept);
    burstHeld_ = 0;
    diagSaturatedDrop_ += static_cast<std::int64_t>(discarded.size());
    startWaitLocked("saturation");
    lastKeyframeWaitRequestAt_ = now();
    requestKeyframe = pendingFrames_.empty();
  }
  const auto callbacks = loadCallbacks();
  for (std::size_t i = 0; i < discarded.size(); ++i) call(callbacks->onDecodeDropped);
  if (requestKeyframe) call(callbacks->onNeedKeyframe);
}

void H265Decoder::expectBurst(std::int64_t frames) {
  std::lock_guard lock(stateLock_);
  burstRemaining_ = std::max(burstRemaining_, frames);
}

void H265Decoder::postQueueStep() {
  decoderQueue_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<Submission> next;
    {
      std::lock_guard lock(self->stateLock_);
      if (self->readyFrames_.empty()) return;  // forgotten by a reset
      next.emplace(std::move(self->readyFrames_.front()));
      self->readyFrames_.pop_front();
    }
    self->queueStep(std::move(*next));
  });
}

void H265Decoder::releaseSlot(std::uint64_t epoch) {
  {
    std::lock_guard lock(stateLock_);
    if (epoch != slotEpoch_) return;  // the count it belonged to was already cleared
    inFlight_ = std::max<std::int64_t>(0, inFlight_ - 1);
    if (pendingFrames_.empty() || inFlight_ >= maxFramesInFlight) return;
    VideoFrameData next = std::move(pendingFrames_.front());
    pendingFrames_.pop_front();
    if (burstHeld_ > 0) --burstHeld_;
    enqueueLocked(std::move(next));
  }
  call(loadCallbacks()->onDecodeSubmitted);
  postQueueStep();
}

// --- decoder queue ---

void H265Decoder::queueStep(Submission submission) {
  requireOn(*decoderQueue_);
  const VideoFrameData& frame = submission.frame;
  if (frame.isKeyFrame && !frame.parameterSets.empty()) {
    if (!isConfigured_ || frame.parameterSets != lastParameterSets_) {
      const bool wasConfigured = isConfigured_;
      if (auto error = buildSession(frame.parameterSets)) {
        preparationFailure(*error, frame, submission.epoch);
        return;
      }
      lastParameterSets_ = frame.parameterSets;
      TavrelLogSink::emit("Tavrel:decoder %@ %dx%d parameterSets=%d", wasConfigured ? "reconfigured" : "configured",
                          frame.width, frame.height, frame.parameterSets.size());
    }
    if (isConfigured_) {
      std::optional<WaitSummary> summary;
      {
        std::lock_guard lock(stateLock_);
        summary = endWaitLocked();
        lastKeyframeWaitRequestAt_ = 0;
      }
      if (summary) {
        TavrelLogSink::emit("Tavrel:decoder keyframe wait ENDED after %.0fms armed=%@ dropped=%d asks=%d behind=%d",
                            summary->ms, summary->reason, summary->dropped, summary->asks, summary->behind);
      }
    }
  }

  bool heldBack = false;
  {
    std::lock_guard lock(stateLock_);
    if (frame.isKeyFrame && waitingForKeyframe_) keyframeAcceptedForWait_ = false;
    heldBack = !frame.isKeyFrame && waitingForKeyframe_;
  }
  if (!isConfigured_ || heldBack) {
    blocked(frame, heldBack, submission.epoch);
    return;
  }
  auto context = std::make_shared<FrameContext>(weak_from_this(), std::move(submission.frame), submission.epoch);
  if (auto error = handToSession(context)) {
    context->settled = true;
    preparationFailure(*error, context->frameData, context->epoch);
  }
}

std::optional<H265DecoderError> H265Decoder::buildSession(const std::vector<Bytes>& parameterSets) {
  requireOn(*decoderQueue_);
  teardownSession();
  {
    std::lock_guard lock(stateLock_);
    lastDecodedKeyframeTime_ = kNegativeInfinity;
  }
  if (parameterSets.empty()) return H265DecoderError::notConfigured();
  auto format = backend_->makeFormatDescription(parameterSets);
  if (!format) return H265DecoderError::formatDescriptionCreationFailed(code(format.error()));
  formatDescription_ = *format;
  auto session = backend_->createSession(*format, {PixelFormat::nv12});
  if (!session) return H265DecoderError::sessionCreationFailed(code(session.error()));
  decompressionSession_ = std::move(*session);
  isConfigured_ = true;
  return std::nullopt;
}

std::optional<H265DecoderError> H265Decoder::handToSession(const std::shared_ptr<FrameContext>& context) {
  requireOn(*decoderQueue_);
  if (!decompressionSession_ || !formatDescription_) return H265DecoderError::notConfigured();
  const VideoFrameData& frame = context->frameData;
  if (frame.bufferData.empty()) return H265DecoderError::blockBufferCreationFailed(-1);
  // The session checks every length prefix before it reads a byte behind one.
  const VideoStatus status = decompressionSession_->decode(
      frame.bufferData, timingOf(frame), [context](VideoStatus result, std::optional<DecodedPicture> picture) {
        if (context->settled.exchange(true)) return;
        if (auto self = context->decoder.lock()) self->handleOutput(*context, result, std::move(picture));
      });
  if (status != VideoStatus::ok) return H265DecoderError::decodingFailed(code(status));
  return std::nullopt;
}

void H265Decoder::blocked(const VideoFrameData& frame, bool heldBack, std::uint64_t epoch) {
  bool suspended = false;
  {
    std::lock_guard lock(stateLock_);
    suspended = suspended_;
    if (!suspended) {
      startWaitLocked("blocked");
      lastKeyframeWaitRequestAt_ = now();
    }
    ++diagBlocked_;
  }
  releaseSlot(epoch);
  if (suspended) return;
  TavrelLogSink::emit("Tavrel:decoder blocked isConfigured=%d waitingForKeyframe=%d keyframe=%d",
                      isConfigured_ ? 1 : 0, heldBack ? 1 : 0, frame.isKeyFrame ? 1 : 0);
  call(loadCallbacks()->onNeedKeyframe);
}

void H265Decoder::preparationFailure(const H265DecoderError& error, const VideoFrameData& frame, std::uint64_t epoch) {
  bool suspended = false;
  {
    std::lock_guard lock(stateLock_);
    if (frame.isKeyFrame) keyframeAcceptedForWait_ = false;
    ++diagPrepFail_;
    suspended = suspended_;
    if (!suspended) {
      startWaitLocked("prepFail");
      lastKeyframeWaitRequestAt_ = now();
    }
  }
  releaseSlot(epoch);
  if (suspended) return;
  TavrelLogSink::emit("Tavrel:decoder prep fail error=%@ keyframe=%d", error.errorDescription(),
                      frame.isKeyFrame ? 1 : 0);
  const auto callbacks = loadCallbacks();
  call(callbacks->onNeedKeyframe);
  if (callbacks->onError) callbacks->onError(error);
}

void H265Decoder::teardownSession() {
  if (decompressionSession_) {
    // Frames still inside are dropped; their contexts give their slots back.
    decompressionSession_->invalidate();
    decompressionSession_.reset();
  }
  formatDescription_.reset();
  isConfigured_ = false;
}

// --- output thread ---

void H265Decoder::handleOutput(FrameContext& context, VideoStatus status, std::optional<DecodedPicture> picture) {
  const VideoFrameData& frame = context.frameData;
  if (status != VideoStatus::ok) {
    bool suppressed = false;
    bool stale = false;
    const double pts = frame.presentationTime;
    double lastKeyframe = kNegativeInfinity;
    {
      std::lock_guard lock(stateLock_);
      suppressed = suspended_ || draining_;
      ++diagVTFail_;
      lastKeyframe = lastDecodedKeyframeTime_;
      // Not newer than the last key frame that decoded: a leftover of an older stretch of
      // the stream, which a new key frame would not help.
      stale = lastKeyframe >= pts;
      if (!stale && !suppressed) {
        startWaitLocked("vtFail");
        lastKeyframeWaitRequestAt_ = now();
      }
    }
    if (suppressed) {
      releaseSlot(context.epoch);
      return;
    }
    TavrelLogSink::emit("Tavrel:decoder VT fail status=%d keyframe=%d stale=%d pts=%.3f lastKf=%.3f", code(status),
                        frame.isKeyFrame ? 1 : 0, stale ? 1 : 0, pts, lastKeyframe);
    const auto callbacks = loadCallbacks();
    if (!stale) call(callbacks->onNeedKeyframe);
    if (callbacks->onError) callbacks->onError(H265DecoderError::decodingFailed(code(status)));
    releaseSlot(context.epoch);
    return;
  }
  if (picture && picture->picture) {
    {
      std::lock_guard lock(stateLock_);
      ++diagCompleted_;
      if (frame.isKeyFrame && !draining_) {
        lastDecodedKeyframeTime_ = std::max(lastDecodedKeyframeTime_, frame.presentationTime);
      }
    }
    const auto callbacks = loadCallbacks();
    if (callbacks->onDecodedFrame) callbacks->onDecodedFrame(picture->picture, picture->presentationTime, frame);
  }
  releaseSlot(context.epoch);
}

// --- owner's operations ---

void H265Decoder::reset(std::move_only_function<void()> then) {
  {
    std::lock_guard lock(stateLock_);
    suspended_ = false;
    clearStreamLocked();
    endWaitLocked();
    lastKeyframeWaitRequestAt_ = 0;
    lastDecodedKeyframeTime_ = kNegativeInfinity;
    newestKeyframeReceived_ = kNegativeInfinity;
  }
  // Held strongly: the teardown and the completion run even when the owner lets go meanwhile.
  decoderQueue_->post([self = shared_from_this(), then = std::move(then)]() mutable {
    if (self->decompressionSession_ && then) {
      {
        std::lock_guard lock(self->stateLock_);
        self->draining_ = true;
      }
      (void)self->decompressionSession_->waitForPendingFrames();
      std::lock_guard lock(self->stateLock_);
      self->draining_ = false;
    }
    self->teardownSession();
    self->lastParameterSets_.clear();
    if (then) then();
  });
}

void H265Decoder::noteEnteredBackground() {
  std::lock_guard lock(stateLock_);
  suspended_ = true;
  endWaitLocked();
}

void H265Decoder::prepareForForegroundResume() {
  {
    std::lock_guard lock(stateLock_);
    suspended_ = false;
    clearStreamLocked();
    keyframeAcceptedForWait_ = false;
    startWaitLocked("foregroundResume");
    lastDecodedKeyframeTime_ = kNegativeInfinity;
    newestKeyframeReceived_ = kNegativeInfinity;
    lastKeyframeWaitRequestAt_ = now();
  }
  decoderQueue_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->teardownSession();
    self->lastParameterSets_.clear();
  });
  call(loadCallbacks()->onNeedKeyframe);
}

void H265Decoder::pokeKeyframeWaitIfStalled() {
  {
    std::lock_guard lock(stateLock_);
    const double at = now();
    if (!waitingForKeyframe_ || !requestDue(at, lastKeyframeWaitRequestAt_)) return;
    lastKeyframeWaitRequestAt_ = at;
    ++diagKeyframeWaitRequests_;
    ++keyframeWaitAsksSinceArm_;
  }
  call(loadCallbacks()->onNeedKeyframe);
}

// --- readers ---

bool H265Decoder::isAwaitingKeyframe() const {
  std::lock_guard lock(stateLock_);
  return waitingForKeyframe_;
}

std::optional<double> H265Decoder::keyframeWaitAge() const {
  std::lock_guard lock(stateLock_);
  if (!waitingForKeyframe_ || !(keyframeWaitArmedAt_ > 0)) return std::nullopt;
  return now() - keyframeWaitArmedAt_;
}

double H265Decoder::newestKeyframeReceived() const {
  std::lock_guard lock(stateLock_);
  return newestKeyframeReceived_;
}

double H265Decoder::keyframeWaitEndedAt() const {
  std::lock_guard lock(stateLock_);
  return keyframeWaitEndedAt_;
}

std::int64_t H265Decoder::framesInFlight() const {
  std::lock_guard lock(stateLock_);
  return inFlight_;
}

std::size_t H265Decoder::framesWaiting() const {
  std::lock_guard lock(stateLock_);
  return pendingFrames_.size();
}

// --- diagnostics ---

void H265Decoder::diagnosticsTick() {
  std::int64_t submitted = 0, completed = 0, vtFail = 0, prepFail = 0, blockedCount = 0, satDrop = 0, waitDrop = 0,
               rerequests = 0;
  bool waiting = false;
  double waitMs = 0;
  std::string reason = "-";
  {
    std::lock_guard lock(stateLock_);
    submitted = std::exchange(diagSubmitted_, 0);
    completed = std::exchange(diagCompleted_, 0);
    vtFail = std::exchange(diagVTFail_, 0);
    prepFail = std::exchange(diagPrepFail_, 0);
    blockedCount = std::exchange(diagBlocked_, 0);
    satDrop = std::exchange(diagSaturatedDrop_, 0);
    waitDrop = std::exchange(diagKeyframeWaitDrop_, 0);
    rerequests = std::exchange(diagKeyframeWaitRequests_, 0);
    waiting = waitingForKeyframe_;
    if (waiting) {
      reason = keyframeWaitReason_;
      if (keyframeWaitArmedAt_ > 0) waitMs = (now() - keyframeWaitArmedAt_) * 1000.0;
    }
  }
  if (vtFail + prepFail + blockedCount + satDrop + waitDrop + rerequests == 0) return;
  TavrelLogSink::emit(
      "Tavrel:decode 1s submitted=%d completed=%d vtFail=%d prepFail=%d blocked=%d satDrop=%d keyframeWaitDrop=%d "
      "kfRerequest=%d waitingForKeyframe=%d waitMs=%.0f waitArmed=%@",
      submitted, completed, vtFail, prepFail, blockedCount, satDrop, waitDrop, rerequests, waiting ? 1 : 0, waitMs,
      reason);
}

}  // namespace tavrel
