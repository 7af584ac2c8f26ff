// The encoder's per-frame road: the buffer pool, submission with its in-flight window and
// waiting queue, the output records, and recovery from a failing session.

#include <algorithm>
#include <cstring>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/media/h265_encoder.h"

namespace tavrel {

// --- pool ---

bool H265Encoder::hasSourceSizeLocked(const PixelBuffer& buffer) const {
  return buffer.width() == sourceWidth_ && buffer.height() == sourceHeight_;
}

void H265Encoder::recycleLocked(std::shared_ptr<PixelBuffer> buffer) {
  if (buffer && buffer->sameLayout(poolFormat_, sourceWidth_, sourceHeight_) &&
      freeBuffers_.size() < static_cast<std::size_t>(poolSize)) {
    freeBuffers_.push_back(std::move(buffer));
  }
}

void H265Encoder::recycleBuffer(std::shared_ptr<PixelBuffer> buffer) {
  std::lock_guard lock(stateLock_);
  recycleLocked(std::move(buffer));
}

std::shared_ptr<PixelBuffer> H265Encoder::checkoutBuffer() {
  std::int32_t width = 0;
  std::int32_t height = 0;
  {
    std::lock_guard lock(stateLock_);
    if (!freeBuffers_.empty()) {
      // Last in, first out: the buffer most likely still in cache.
      auto buffer = std::move(freeBuffers_.back());
      freeBuffers_.pop_back();
      return buffer;
    }
    width = sourceWidth_;
    height = sourceHeight_;
  }
  if (width < 1 || height < 1) return nullptr;
  // Made as first needed, and kept when it comes back (up to poolSize): a stream needs as
  // many as it has frames on the road, a few mostly, and a 1080p buffer is 3 MB.
  return PixelBuffer::make(poolFormat_, width, height);
}

namespace {

void copyPicture(const PixelBuffer& from, PixelBuffer& to) {
  for (int plane = 0; plane < from.planeCount(); ++plane) {
    const auto bytes = static_cast<std::size_t>(from.planeRowBytes(plane));
    for (int row = 0; row < from.planeHeight(plane); ++row) {
      std::memcpy(to.plane(plane) + static_cast<std::ptrdiff_t>(row) * to.stride(plane),
                  from.plane(plane) + static_cast<std::ptrdiff_t>(row) * from.stride(plane), bytes);
    }
  }
}

}  // namespace

// --- submission ---

int H265Encoder::startWaitingLocked() {
  if (!isRunning_) return 0;
  int started = 0;
  while (inFlight_ < maxFramesInFlight && !pendingQueue_.empty()) {
    PendingEncode& pending = pendingQueue_.front();
    readyQueue_.push_back({sessionGeneration_.load(), std::move(pending.buffer), nullptr, pending.presentationTime,
                           pending.duration, pending.capture});
    pendingQueue_.pop_front();
    ++inFlight_;
    ++started;
  }
  return started;
}

std::size_t H265Encoder::waitingFrames() const {
  std::lock_guard lock(stateLock_);
  return pendingQueue_.size();
}

void H265Encoder::dropWaiting() {
  std::lock_guard lock(stateLock_);
  for (PendingEncode& pending : pendingQueue_) recycleLocked(std::move(pending.buffer));
  pendingQueue_.clear();
}

void H265Encoder::encodeOwned(std::shared_ptr<PixelBuffer> pixelBuffer, MediaTime presentationTime,
                              MediaTime duration, double captureOriginX, double captureOriginY,
                              double captureWidthPoints, double captureHeightPoints) {
  if (!pixelBuffer) return;
  if (!isRunning_ || !hasSession_) {
    recycleBuffer(std::move(pixelBuffer));
    return;
  }
  const CaptureRect capture{captureOriginX, captureOriginY, captureWidthPoints, captureHeightPoints};
  const int width = pixelBuffer->width();
  const int height = pixelBuffer->height();
  bool mismatch = false;
  int toStart = 0;
  std::int64_t shed = 0;
  std::optional<std::int64_t> depth;
  {
    std::lock_guard lock(stateLock_);
    if (!hasSourceSizeLocked(*pixelBuffer)) {
      mismatch = true;  // a buffer of another size is let go: the pool keeps only this size
      pixelBuffer.reset();
    } else if (inFlight_ < maxFramesInFlight && pendingQueue_.empty()) {
      ++inFlight_;
      readyQueue_.push_back(
          {sessionGeneration_.load(), std::move(pixelBuffer), nullptr, presentationTime, duration, capture});
      toStart = 1;
    } else {
      // Behind the frames already waiting, so that frames never overtake each other.
      pendingQueue_.push_back({std::move(pixelBuffer), presentationTime, duration, capture});
      toStart = startWaitingLocked();
      while (pendingQueue_.size() > maxWaitingFrames) {
        recycleLocked(std::move(pendingQueue_.front().buffer));
        pendingQueue_.pop_front();
        ++shed;
      }
      depth = static_cast<std::int64_t>(pendingQueue_.size());
    }
  }
  if (mismatch) noteSizeMismatch(width, height);
  if (toStart > 0) submitReady();
  if (depth) pendingShedCounter_.note(shed, *depth);
}

void H265Encoder::encodeBorrowed(std::shared_ptr<const PixelBuffer> pixelBuffer, MediaTime presentationTime,
                                 MediaTime duration, double captureOriginX, double captureOriginY,
                                 double captureWidthPoints, double captureHeightPoints) {
  if (!pixelBuffer || !isRunning_ || !hasSession_) return;
  const CaptureRect capture{captureOriginX, captureOriginY, captureWidthPoints, captureHeightPoints};
  int toStart = 0;
  bool mismatch = false;
  bool waitAsCopy = false;
  std::shared_ptr<PixelBuffer> copy;
  std::optional<std::int64_t> refusedAtDepth;
  {
    std::lock_guard lock(stateLock_);
    if (!hasSourceSizeLocked(*pixelBuffer)) {
      mismatch = true;
    } else {
      // Older waiting frames go first.
      toStart = startWaitingLocked();
      if (inFlight_ < maxFramesInFlight) {
        ++inFlight_;
        readyQueue_.push_back(
            {sessionGeneration_.load(), nullptr, std::move(pixelBuffer), presentationTime, duration, capture});
        ++toStart;
      } else if (keyFramesInFlight_->load() > 0 && pendingQueue_.size() < maxWaitingDuringKeyFrame &&
                 pixelBuffer->sameLayout(poolFormat_, sourceWidth_, sourceHeight_)) {
        waitAsCopy = true;
        if (!freeBuffers_.empty()) {
          copy = std::move(freeBuffers_.back());
          freeBuffers_.pop_back();
        }
      } else {
        refusedAtDepth = static_cast<std::int64_t>(pendingQueue_.size());
      }
    }
  }
  if (mismatch) noteSizeMismatch(pixelBuffer->width(), pixelBuffer->height());
  if (toStart > 0) submitReady();
  if (waitAsCopy) {
    // The caller keeps the buffer and will overwrite it, so a borrowed frame waits as a copy.
    // One buffer at a time, not the whole pool: a whole-display stream never uses the pool
    // otherwise, and at most maxWaitingDuringKeyFrame of these ever join it.
    if (!copy) copy = PixelBuffer::make(poolFormat_, pixelBuffer->width(), pixelBuffer->height());
    if (copy) {
      copyPicture(*pixelBuffer, *copy);
      encodeOwned(std::move(copy), presentationTime, duration, captureOriginX, captureOriginY, captureWidthPoints,
                  captureHeightPoints);
      return;
    }
    refusedAtDepth = 0;
  }
  // Otherwise borrowed frames do not wait: the session is behind, and a newer frame follows.
  if (refusedAtDepth) pendingShedCounter_.note(1, *refusedAtDepth);
}

// --- submission to the session ---

void H265Encoder::submitReady() {
  {
    std::lock_guard lock(stateLock_);
    if (submitting_ || readyQueue_.empty()) return;
    submitting_ = true;
  }
  for (;;) {
    Submission frame;
    std::shared_ptr<EncoderSession> session;
    {
      std::lock_guard lock(stateLock_);
      if (readyQueue_.empty()) {
        submitting_ = false;
        return;
      }
      frame = std::move(readyQueue_.front());
      readyQueue_.pop_front();
      if (frame.generation == sessionGeneration_) session = liveSession_;
    }
    submit(std::move(frame), std::move(session));
  }
}

void H265Encoder::submit(Submission frame, std::shared_ptr<EncoderSession> session) {
  const std::uint64_t generation = frame.generation;
  if (!isRunning_ || !session) {
    finishFrame(std::move(frame.owned), generation);
    return;
  }
  std::shared_ptr<const PixelBuffer> picture = frame.owned ? frame.owned : frame.borrowed;
  bool sizeOk = false;
  {
    std::lock_guard lock(stateLock_);
    sizeOk = hasSourceSizeLocked(*picture);
  }
  if (!sizeOk) {
    noteSizeMismatch(picture->width(), picture->height());
    finishFrame(std::move(frame.owned), generation);
    return;
  }

  bool current = false;
  bool forceKeyFrame = false;
  bool keyFrame = false;
  {
    // Checked under the plan's lock: a build starts its generation before it resets the plan,
    // so a frame of a retired session never counts in the plan of the next one.
    std::lock_guard plan(planLock_);
    current = generation == sessionGeneration_;
    if (current) {
      forceKeyFrame = forceNextKeyFrame_.exchange(false);
      keyFrame = keyFramePlan_.keyFrameDue(forceKeyFrame, frame.presentationTime);
      keyFramePlan_.frameEncoded(keyFrame, frame.presentationTime);
    }
  }
  if (!current) {
    finishFrame(std::move(frame.owned), generation);
    return;
  }
  // Counted while the handler lives: it is called or dropped uncalled, never kept.
  std::shared_ptr<void> keyFrameMark;
  if (keyFrame) {
    keyFramesInFlight_->fetch_add(1);
    keyFrameMark = std::shared_ptr<void>(nullptr, [count = keyFramesInFlight_](void*) { count->fetch_sub(1); });
  }
  const double submittedAt = now();
  auto handler = [weak = weak_from_this(), submittedAt, generation, capture = frame.capture, owned = frame.owned,
                  keyFrameMark = std::move(keyFrameMark)](VideoStatus status,
                                                         std::optional<EncodedSample> sample) mutable {
    if (auto self = weak.lock()) {
      self->handleOutput(status, std::move(sample), submittedAt, generation, capture, std::move(owned));
    }
  };
  const VideoStatus status =
      session->encode(std::move(picture), frame.presentationTime, frame.duration, forceKeyFrame, std::move(handler));
  if (status != VideoStatus::ok) {
    // Refused: no handler comes, so the frame ends here. A session retired meanwhile refuses
    // as a matter of course; only the current one's refusals count.
    if (generation == sessionGeneration_) handleEncodeFailure(status);
    finishFrame(std::move(frame.owned), generation);
  }
}

// --- output thread ---

void H265Encoder::handleOutput(VideoStatus status, std::optional<EncodedSample> sample, double submittedAt,
                               std::uint64_t generation, const CaptureRect& capture,
                               std::shared_ptr<PixelBuffer> owned) {
  bool current = false;
  Dimensions size;
  {
    std::lock_guard lock(stateLock_);
    current = generation == sessionGeneration_;
    size = {width_, height_};
    if (current && status == VideoStatus::ok) {
      invalidSessionRunStartedAt_.reset();
      invalidSessionRunFrames_ = 0;
    }
  }
  if (current) {
    const auto callbacks = this->callbacks();
    if (callbacks->onEncodeDurationMs) callbacks->onEncodeDurationMs((now() - submittedAt) * 1000.0);
    if (status != VideoStatus::ok) {
      handleEncodeFailure(status);
    } else if (sample) {
      deliver(std::move(*sample), capture, size);
    } else {
      frameDropCounter_.note(1, 0);
    }
  }
  finishFrame(std::move(owned), generation);
}

void H265Encoder::deliver(EncodedSample sample, const CaptureRect& capture, Dimensions size) {
  // A sample without data or without the stream's description cannot be sent or decoded.
  if (sample.data.empty() || sample.parameterSets.empty()) return;
  VideoFrameData frame;
  frame.isKeyFrame = sample.isKeyFrame;
  if (frame.isKeyFrame) frame.parameterSets = std::move(sample.parameterSets);
  frame.bufferData = std::move(sample.data);
  frame.presentationTime = sample.presentationTime.seconds();
  frame.decodeTime = sample.decodeTime.isValid() ? sample.decodeTime.seconds() : frame.presentationTime;
  frame.duration = sample.duration.isValid() ? sample.duration.seconds() : defaultFrameDuration;
  frame.width = size.width;
  frame.height = size.height;
  frame.captureOriginX = capture.originX;
  frame.captureOriginY = capture.originY;
  frame.captureWidthPoints = capture.widthPoints;
  frame.captureHeightPoints = capture.heightPoints;
  const auto callbacks = this->callbacks();
  if (callbacks->onEncodedFrame) callbacks->onEncodedFrame(frame);
}

void H265Encoder::handleEncodeFailure(VideoStatus status) {
  if (status != VideoStatus::invalidSession) {
    reportError(H265EncoderError::encodingFailed(code(status)));
    return;
  }
  const double at = now();
  double elapsed = 0;
  bool dead = false;
  {
    std::lock_guard lock(stateLock_);
    if (!invalidSessionRunStartedAt_) invalidSessionRunStartedAt_ = at;
    ++invalidSessionRunFrames_;
    elapsed = at - *invalidSessionRunStartedAt_;
    if (elapsed >= deadSessionSeconds && invalidSessionRunFrames_ >= deadSessionFrames) {
      invalidSessionRunStartedAt_.reset();
      invalidSessionRunFrames_ = 0;
      dead = true;
    }
  }
  if (dead) {
    TavrelLogSink::emit(
        "TavrelMac:encode soft-fail status=%d has gone on %.1fs with nothing encoding — the session is dead",
        code(status), elapsed);
    reportError(H265EncoderError::encodingFailed(code(status)));
    return;
  }
  // A session that goes invalid often recovers on its own (or is rebuilt by its owner in
  // the meantime): lose the frame, count it, and say so at most once a second.
  std::optional<std::int64_t> logCount;
  {
    std::lock_guard lock(stateLock_);
    ++softFailsSinceLog_;
    if (at - lastSoftFailLogAt_ >= hotPathLogInterval) {
      lastSoftFailLogAt_ = at;
      logCount = softFailsSinceLog_;
      softFailsSinceLog_ = 0;
    }
  }
  if (logCount) {
    TavrelLogSink::emit("TavrelMac:encode soft-fail status=%d (stale/invalid session) frames=%d", code(status),
                        *logCount);
  }
}

void H265Encoder::reportError(const H265EncoderError& error) {
  const auto callbacks = this->callbacks();
  if (callbacks->onError) callbacks->onError(error);
}

void H265Encoder::finishFrame(std::shared_ptr<PixelBuffer> owned, std::uint64_t generation) {
  int toStart = 0;
  {
    std::lock_guard lock(stateLock_);
    recycleLocked(std::move(owned));
    // A frame of an older generation was already forgotten by the build, pause or stop that
    // began the newer one: it must not free a slot of frames it never shared.
    if (generation == sessionGeneration_) {
      inFlight_ = std::max<std::int64_t>(inFlight_ - 1, 0);
      toStart = startWaitingLocked();
    }
  }
  if (toStart > 0) submitReady();
}

void H265Encoder::noteSizeMismatch(int gotWidth, int gotHeight) {
  const double at = now();
  std::optional<std::int64_t> logCount;
  std::int32_t wantWidth = 0;
  std::int32_t wantHeight = 0;
  {
    std::lock_guard lock(stateLock_);
    ++sizeMismatchesSinceLog_;
    if (at - lastSizeMismatchLogAt_ >= hotPathLogInterval) {
      lastSizeMismatchLogAt_ = at;
      logCount = sizeMismatchesSinceLog_;
      sizeMismatchesSinceLog_ = 0;
      wantWidth = sourceWidth_;
      wantHeight = sourceHeight_;
    }
  }
  if (logCount) {
    TavrelLogSink::emit("TavrelMac:encode source size mismatch got=%dx%d want=%dx%d frames=%d", gotWidth, gotHeight,
                        wantWidth, wantHeight, *logCount);
  }
}

}  // namespace tavrel
