#include "core/media/video_uni_reorder_buffer.h"

#include <algorithm>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_binary_codec.h"

namespace tavrel {

std::shared_ptr<VideoUniReorderBuffer> VideoUniReorderBuffer::make(TavrelMessageType expecting, std::string queueLabel,
                                                                   std::string logLabel, QueueFactory& queues,
                                                                   const Clock& clock) {
  return std::make_shared<VideoUniReorderBuffer>(Token{}, expecting, std::move(queueLabel), std::move(logLabel), queues,
                                                 clock);
}

VideoUniReorderBuffer::VideoUniReorderBuffer(Token, TavrelMessageType expecting, std::string queueLabel,
                                             std::string logLabel, QueueFactory& queues, const Clock& clock)
    : expecting_(expecting),
      logLabel_(std::move(logLabel)),
      clock_(clock),
      queue_(queues.makeQueue(std::move(queueLabel))) {}

// --- setters ---

void VideoUniReorderBuffer::setFrameHandler(std::function<void(VideoFrameData)> handler) {
  std::lock_guard lock(lock_);
  handlers_.frame = std::move(handler);
}

void VideoUniReorderBuffer::setBytesHandler(std::function<void(std::int64_t)> handler) {
  std::lock_guard lock(lock_);
  handlers_.bytes = std::move(handler);
}

void VideoUniReorderBuffer::setReorderGapHandler(std::function<void()> handler) {
  std::lock_guard lock(lock_);
  handlers_.gap = std::move(handler);
}

void VideoUniReorderBuffer::setAwaitingKeyframeProvider(std::function<bool()> provider) {
  std::lock_guard lock(lock_);
  handlers_.awaitingKeyframe = std::move(provider);
}

void VideoUniReorderBuffer::setHoldsUntilResolved(bool holds) {
  std::lock_guard lock(lock_);
  holdsUntilResolved_ = holds;
}

void VideoUniReorderBuffer::setReleaseAnnouncer(std::function<void(std::int64_t)> announcer) {
  std::lock_guard lock(lock_);
  handlers_.announcer = std::move(announcer);
}

std::optional<double> VideoUniReorderBuffer::heldGapAge() const {
  std::lock_guard lock(lock_);
  if (!(heldGapOpenedAt_ > 0)) return std::nullopt;
  return now() - heldGapOpenedAt_;
}

VideoUniReorderBuffer::Handlers VideoUniReorderBuffer::handlers() const {
  std::lock_guard lock(lock_);
  return handlers_;
}

bool VideoUniReorderBuffer::awaitingKeyframe(const Handlers& handlers) const {
  return handlers.awaitingKeyframe && handlers.awaitingKeyframe();
}

// --- public steps ---

void VideoUniReorderBuffer::post(std::move_only_function<void(VideoUniReorderBuffer&)> step) {
  queue_->post([weak = weak_from_this(), step = std::move(step)]() mutable {
    if (auto self = weak.lock()) step(*self);
  });
}

void VideoUniReorderBuffer::handleFrameBody(ByteBuffer body, std::uint64_t sequence) {
  post([body = std::move(body), sequence](VideoUniReorderBuffer& self) { self.decodeStep(body, sequence); });
}

void VideoUniReorderBuffer::resolveSlot(std::uint64_t sequence) {
  post([sequence](VideoUniReorderBuffer& self) { self.settleOther(sequence); });
}

void VideoUniReorderBuffer::start(std::uint64_t sequence) {
  post([sequence](VideoUniReorderBuffer& self) {
    if (self.lowWatermark_ >= sequence) return;
    self.lowWatermark_ = sequence;
    std::erase_if(self.pendingFrames_, [&self, sequence](const auto& entry) {
      if (entry.first >= sequence) return false;
      self.pendingBytes_ -= entry.second.bufferData.size();
      return true;
    });
    std::erase_if(self.resolvedOther_, [sequence](std::uint64_t slot) { return slot < sequence; });
    self.releasePass();
  });
}

void VideoUniReorderBuffer::discardReleases(std::uint64_t below) {
  post([below](VideoUniReorderBuffer& self) { self.deliveryFloor_ = std::max(self.deliveryFloor_, below); });
}

// --- queue steps ---

void VideoUniReorderBuffer::decodeStep(const ByteBuffer& body, std::uint64_t sequence) {
  requireOn(*queue_);
  const Handlers handlers = this->handlers();
  auto message = TavrelBinaryCodec::decode(body);
  if (!message) {
    // An unreadable body still settles its slot, so the order never stalls on it.
    settleOther(sequence);
    return;
  }
  const VideoFrameData* frame = nullptr;
  if (expecting_ == TavrelMessageType::videoFrame) {
    if (const auto* video = message->getIf<msg::VideoFrame>()) frame = &video->frame;
  } else if (expecting_ == TavrelMessageType::cameraFrame) {
    if (const auto* camera = message->getIf<msg::CameraFrame>()) frame = &camera->frame;
  }
  if (frame == nullptr) {
    settleOther(sequence);
    return;
  }
  if (handlers.bytes) handlers.bytes(static_cast<std::int64_t>(body.size()) + 1);
  insertFrame(*frame, sequence);
}

void VideoUniReorderBuffer::settleOther(std::uint64_t sequence) {
  if (sequence < lowWatermark_) return;
  resolvedOther_.insert(sequence);
  releasePass();
}

void VideoUniReorderBuffer::insertFrame(VideoFrameData frame, std::uint64_t sequence) {
  requireOn(*queue_);
  if (sequence >= lowWatermark_) {
    auto [slot, inserted] = pendingFrames_.try_emplace(sequence);
    if (!inserted) pendingBytes_ -= slot->second.bufferData.size();
    pendingBytes_ += frame.bufferData.size();
    slot->second = std::move(frame);
    releasePass();
    return;
  }
  if (frame.isKeyFrame) {
    TavrelLogSink::emit("%@ reorder DISCARDED A KEYFRAME seq=%llu low=%llu — it arrived after its slot was skipped",
                        logLabel_, sequence, lowWatermark_);
  }
  if (lastSkip_ && sequence >= lastSkip_->from && sequence < lastSkip_->to) {
    TavrelLogSink::emit("%@ reorder late seq=%llu arrived %.0fms after its slot was skipped (%@)", logLabel_, sequence,
                        (now() - lastSkip_->at) * 1000.0, frame.isKeyFrame ? "keyframe" : "frame");
  }
}

void VideoUniReorderBuffer::releasePass() {
  requireOn(*queue_);
  const std::uint64_t start = lowWatermark_;
  const Handlers handlers = this->handlers();

  if (handlers.announcer) {
    std::int64_t count = 0;
    for (std::uint64_t i = start;; ++i) {
      if (pendingFrames_.contains(i)) {
        if (i >= deliveryFloor_) ++count;
      } else if (!resolvedOther_.contains(i)) {
        break;
      }
    }
    if (count >= 2) handlers.announcer(count);
  }

  const char* description = "?";
  bool consumed = false;
  std::uint64_t i = start;
  for (;; ++i) {
    if (auto node = pendingFrames_.extract(i)) {
      VideoFrameData& frame = node.mapped();
      pendingBytes_ -= frame.bufferData.size();
      if (i == start) description = frame.isKeyFrame ? "keyframe" : "frame";
      if (i >= deliveryFloor_) {
        if (handlers.frame) handlers.frame(std::move(frame));
      } else if (frame.isKeyFrame) {
        TavrelLogSink::emit("%@ reorder dropped a keyframe of a closed connection seq=%llu floor=%llu", logLabel_, i,
                            deliveryFloor_);
      }
      consumed = true;
    } else if (resolvedOther_.erase(i) > 0) {
      if (i == start) description = "other";
    } else {
      break;
    }
  }
  lowWatermark_ = i;

  if (consumed) {
    const double elapsed = now() - gapOpenedAt_;
    if (gapOpenedAt_ > 0 && gapHeldUntilResolved_ && elapsed > maxReorderWait) {
      TavrelLogSink::emit("%@ reorder held seq=%llu for %.0fms (bound %.0fms) slot=%@", logLabel_, start,
                          elapsed * 1000.0, gapBound_ * 1000.0, description);
    }
    clearGap();
  }
  // Whatever is still kept lies above the watermark: a gap is open.
  if (!pendingFrames_.empty() || !resolvedOther_.empty()) armGapTimer();
  depthCheck();
}

void VideoUniReorderBuffer::clearGap() {
  if (reorderTimeoutWorkItem_) {
    reorderTimeoutWorkItem_->cancel();
    reorderTimeoutWorkItem_.reset();
  }
  gapOpenedAt_ = 0;
  gapBound_ = 0;
  gapHeldUntilResolved_ = false;
  std::lock_guard lock(lock_);
  heldGapOpenedAt_ = 0;
}

void VideoUniReorderBuffer::armGapTimer() {
  if (reorderTimeoutWorkItem_) return;  // the running timer keeps its start
  bool holds = false;
  {
    std::lock_guard lock(lock_);
    holds = holdsUntilResolved_;
  }
  double wait = maxReorderWait;
  if (holds) {
    wait = unresolvedSlotBackstop;
  } else if (awaitingKeyframe(handlers())) {
    wait = maxReorderWaitAwaitingKeyframe;
  }
  const double at = now();
  gapOpenedAt_ = at;
  gapBound_ = wait;
  gapHeldUntilResolved_ = holds;
  {
    std::lock_guard lock(lock_);
    heldGapOpenedAt_ = holds ? at : 0;
  }
  reorderTimeoutWorkItem_ = queue_->postAfter(wait, [weak = weak_from_this(), holds] {
    auto self = weak.lock();
    if (!self) return;
    self->reorderTimeoutWorkItem_.reset();
    self->skipGap(holds ? "backstop" : "timeout");
  });
}

void VideoUniReorderBuffer::depthCheck() {
  bool holds = false;
  {
    std::lock_guard lock(lock_);
    holds = holdsUntilResolved_;
  }
  std::size_t limit = maxPendingDepthHoldingUntilResolved;
  if (!holds) {
    if (awaitingKeyframe(handlers())) {
      // The backlog gathered while a key frame is awaited may drain at the relaxed limit too.
      std::uint64_t highest = relaxedDepthUntil_;
      if (!pendingFrames_.empty()) highest = std::max(highest, pendingFrames_.rbegin()->first);
      if (!resolvedOther_.empty()) highest = std::max(highest, *resolvedOther_.rbegin());
      relaxedDepthUntil_ = highest;
      limit = maxPendingDepthAwaitingKeyframe;
    } else if (relaxedDepthUntil_ != 0 && relaxedDepthUntil_ >= lowWatermark_) {
      limit = maxPendingDepthAwaitingKeyframe;
    } else {
      relaxedDepthUntil_ = 0;
      limit = maxPendingDepth;
    }
  }
  if (pendingFrames_.size() + resolvedOther_.size() > limit) {
    skipGap("depth");
    return;
  }
  if (pendingBytes_ > pendingByteLimit_.load(std::memory_order_relaxed)) skipGap("bytes");
}

void VideoUniReorderBuffer::skipGap(const char* reason) {
  requireOn(*queue_);
  clearGap();
  const std::uint64_t low = lowWatermark_;
  std::optional<std::uint64_t> target;
  if (auto it = pendingFrames_.upper_bound(low); it != pendingFrames_.end()) target = it->first;
  if (auto it = resolvedOther_.upper_bound(low); it != resolvedOther_.end()) {
    target = target ? std::min(*target, *it) : *it;
  }
  if (!target) return;
  TavrelLogSink::emit("%@ reorder gap skip low=%llu target=%llu reason=%@", logLabel_, low, *target, reason);
  lastSkip_ = Skip{low, *target, now()};
  lowWatermark_ = *target;
  if (const auto gap = handlers().gap) gap();
  releasePass();
}

}  // namespace tavrel
