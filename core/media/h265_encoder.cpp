// The encoder object, its session and settings. The per-frame road is in
// h265_encoder_encode.cpp.

#include "core/media/h265_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

using namespace encoder_property;

namespace {

std::string statusText(std::int32_t status) { return std::to_string(status); }

}  // namespace

std::string H265EncoderError::description() const {
  switch (kind) {
    case Kind::sessionCreationFailed:
      return "Encoder session creation failed (" + statusText(status) + ")";
    case Kind::configurationFailed:
      return "Encoder configure " + property + " failed (" + statusText(status) + ")";
    case Kind::preparationFailed:
      return "Encoder prepare failed (" + statusText(status) + ")";
    case Kind::encodingFailed:
      return "Encode failed (" + statusText(status) + ")";
  }
  return "Encode failed (" + statusText(status) + ")";
}

std::shared_ptr<H265Encoder> H265Encoder::make(std::shared_ptr<EncoderBackend> backend, QueueFactory& queues,
                                               const Clock& clock, const Executor* mainActor) {
  return std::make_shared<H265Encoder>(Token{}, std::move(backend), queues, clock, mainActor);
}

H265Encoder::H265Encoder(Token, std::shared_ptr<EncoderBackend> backend, QueueFactory& queues, const Clock& clock,
                         const Executor* mainActor)
    : backend_(std::move(backend)),
      poolFormat_(backend_ ? backend_->preferredPixelFormat() : PixelFormat::nv12),
      clock_(clock),
      callbacks_(std::make_shared<const Callbacks>()),
      lastSoftFailLogAt_(-std::numeric_limits<double>::infinity()),
      lastSizeMismatchLogAt_(-std::numeric_limits<double>::infinity()),
      mainActor_(mainActor),
      encoderQueue_(queues.makeQueue("quolm.tavrel.encoder")) {}

// Releasing the encoder releases its session (and with it the session's frames).
H265Encoder::~H265Encoder() = default;

// --- static helpers ---

std::int64_t H265Encoder::ceilingBitrate(std::int64_t width, std::int64_t height) {
  return std::max(width * height * 4, ceilingBitrateFloor);
}

H265Encoder::Dimensions H265Encoder::encodeDimensions(std::int32_t sourceWidth, std::int32_t sourceHeight,
                                                      double scale) {
  if (sourceWidth <= 0 || sourceHeight <= 0) return {sourceWidth, sourceHeight};
  double s = scale;
  if (!(s >= minimumEncodeScale)) {
    s = minimumEncodeScale;  // also a scale that is not a number
  } else if (s >= 1.0) {
    return {sourceWidth, sourceHeight};
  }
  const auto side = [s](std::int32_t source) {
    auto x = static_cast<std::int32_t>(std::llround(static_cast<double>(source) * s));
    x -= x % 2;
    return std::max<std::int32_t>(x, 16);
  };
  return {side(sourceWidth), side(sourceHeight)};
}

void H265Encoder::warmUp(EncoderBackend& backend, const Clock& clock) {
  const double started = clock.monotonicNow();
  auto session = backend.createSession({16, 16, true});
  const VideoStatus status = session ? VideoStatus::ok : session.error();
  if (session) (*session)->invalidate();
  TavrelLogSink::emit("TavrelMac:encoder warm-up %.0f ms status=%d", (clock.monotonicNow() - started) * 1000.0,
                      code(status));
}

// --- locked helpers ---

std::int64_t H265Encoder::currentBitrateLocked() const {
  std::int64_t base = std::max(std::int64_t{4} * width_ * height_, ceilingBitrateFloor);
  if (policyCeilingBitrate_) base = std::min(base, *policyCeilingBitrate_);
  if (targetBitrateOverride_) return std::min(base, std::max(*targetBitrateOverride_, minimumBitrate));
  return base;
}

H265Encoder::KeyFrameInterval H265Encoder::keyFrameIntervalLocked() const {
  if (!policyCeilingBitrate_ && !hostOwnsKeyframeCadence_) {
    return {ownKeyFrameIntervalFrames, ownKeyFrameIntervalSeconds};
  }
  return {longKeyFrameIntervalFrames, longKeyFrameIntervalSeconds};
}

// --- readers ---

H265Encoder::Dimensions H265Encoder::currentEncodeSize() const {
  std::lock_guard lock(stateLock_);
  return {width_, height_};
}

H265Encoder::Dimensions H265Encoder::requestedEncodeSize() const {
  std::lock_guard lock(stateLock_);
  return {requestedWidth_, requestedHeight_};
}

std::int64_t H265Encoder::currentCeilingBitrate() const {
  std::lock_guard lock(stateLock_);
  if (width_ <= 0 || height_ <= 0) return 0;
  return ceilingBitrate(width_, height_);
}

std::int64_t H265Encoder::currentEffectiveCeilingBitrate() const {
  std::lock_guard lock(stateLock_);
  if (width_ <= 0 || height_ <= 0) return 0;
  const std::int64_t ceiling = ceilingBitrate(width_, height_);
  return policyCeilingBitrate_ ? std::min(ceiling, *policyCeilingBitrate_) : ceiling;
}

std::int64_t H265Encoder::currentBitrate() const {
  std::lock_guard lock(stateLock_);
  return currentBitrateLocked();
}

void H265Encoder::setCallbacks(Callbacks callbacks) {
  callbacks_.store(std::make_shared<const Callbacks>(std::move(callbacks)));
}

// --- configuration ---

template <class Work>
auto H265Encoder::timedSync(const char* name, Work&& work) {
  const bool onMain = mainActor_ && mainActor_->isCurrent();
  const double started = now();
  double waitMs = 0;
  auto step = [&] {
    waitMs = (now() - started) * 1000.0;
    return work();
  };
  const auto logTiming = [&] {
    const double totalMs = (now() - started) * 1000.0;
    TavrelLogSink::emit("Tavrel:encoder %@ wait=%.1fms work=%.1fms total=%.1fms main=%d", name, waitMs,
                        totalMs - waitMs, totalMs, onMain ? 1 : 0);
  };
  if constexpr (std::is_void_v<decltype(work())>) {
    encoderQueue_->sync(step);
    logTiming();
  } else {
    auto result = encoderQueue_->sync(step);
    logTiming();
    return result;
  }
}

std::expected<void, H265EncoderError> H265Encoder::configure(std::int32_t sourceWidth, std::int32_t sourceHeight,
                                                             double encodeScale) {
  const Dimensions size = encodeDimensions(sourceWidth, sourceHeight, encodeScale);
  {
    std::lock_guard lock(stateLock_);
    requestedWidth_ = size.width;
    requestedHeight_ = size.height;
  }
  return timedSync("configure", [&] { return buildStep(sourceWidth, sourceHeight, encodeScale, false); });
}

void H265Encoder::configureAsync(std::int32_t sourceWidth, std::int32_t sourceHeight, double encodeScale,
                                 bool forceRebuild, Completion completion) {
  const Dimensions size = encodeDimensions(sourceWidth, sourceHeight, encodeScale);
  {
    std::lock_guard lock(stateLock_);
    requestedWidth_ = size.width;
    requestedHeight_ = size.height;
  }
  // Held strongly: the build and its completion run even when the owner lets go meanwhile.
  encoderQueue_->post([self = shared_from_this(), sourceWidth, sourceHeight, encodeScale, forceRebuild,
                       completion = std::move(completion)]() mutable {
    auto result = self->buildStep(sourceWidth, sourceHeight, encodeScale, forceRebuild);
    if (completion) completion(std::move(result));
  });
}

void H265Encoder::postSessionStep(std::move_only_function<void(H265Encoder&, EncoderSession&)> step) {
  encoderQueue_->post([weak = weak_from_this(), step = std::move(step)]() mutable {
    auto self = weak.lock();
    if (!self || !self->compressionSession_) return;
    step(*self, *self->compressionSession_);
  });
}

void H265Encoder::prepareAhead(std::int32_t sourceWidth, std::int32_t sourceHeight, double encodeScale,
                               PreparationUrgency urgency) {
  const Dimensions size = encodeDimensions(sourceWidth, sourceHeight, encodeScale);
  if (size.width <= 0 || size.height <= 0) return;
  std::int32_t framesPerSecond = 0;
  {
    std::lock_guard lock(stateLock_);
    framesPerSecond = expectedFrameRate_;
  }
  backend_->prepareAhead({size.width, size.height, true}, framesPerSecond, urgency);
}

void H265Encoder::setExpectedFrameRate(std::int32_t framesPerSecond) {
  const std::int32_t rate = std::max<std::int32_t>(framesPerSecond, 1);
  {
    std::lock_guard lock(stateLock_);
    if (expectedFrameRate_ == rate) return;
    expectedFrameRate_ = rate;
  }
  postSessionStep([rate](H265Encoder&, EncoderSession& session) {
    const VideoStatus status = session.setProperty(ExpectedFrameRate{rate});
    if (status != VideoStatus::ok) {
      TavrelLogSink::emit("TavrelMac:encoder ExpectedFrameRate rejected status=%d", code(status));
    }
  });
}

void H265Encoder::setTargetBitrate(std::int64_t bitsPerSecond) {
  const std::int64_t target = std::max(bitsPerSecond, minimumBitrate);
  std::int64_t bitrate = 0;
  bool policySet = false;
  {
    std::lock_guard lock(stateLock_);
    if (targetBitrateOverride_ == target) return;
    targetBitrateOverride_ = target;
    bitrate = currentBitrateLocked();
    policySet = policyCeilingBitrate_.has_value();
  }
  // A refused average on a live change keeps the previous one; nothing to tell anyone.
  postSessionStep([bitrate, policySet](H265Encoder& self, EncoderSession& session) {
    self.bitrateStep(session, bitrate, policySet);
  });
}

void H265Encoder::resetTargetBitrate() {
  std::int64_t bitrate = 0;
  bool policySet = false;
  {
    std::lock_guard lock(stateLock_);
    if (!targetBitrateOverride_) return;
    targetBitrateOverride_.reset();
    bitrate = currentBitrateLocked();
    policySet = policyCeilingBitrate_.has_value();
  }
  postSessionStep([bitrate, policySet](H265Encoder& self, EncoderSession& session) {
    self.bitrateStep(session, bitrate, policySet);
  });
}

void H265Encoder::setPolicyCeilingBitrate(std::optional<std::int64_t> bitsPerSecond) {
  std::int64_t bitrate = 0;
  KeyFrameInterval interval{};
  {
    std::lock_guard lock(stateLock_);
    if (policyCeilingBitrate_ == bitsPerSecond) return;
    policyCeilingBitrate_ = bitsPerSecond;
    bitrate = currentBitrateLocked();
    interval = keyFrameIntervalLocked();
  }
  const bool policySet = bitsPerSecond.has_value();
  postSessionStep([bitrate, policySet, interval](H265Encoder& self, EncoderSession& session) {
    self.bitrateStep(session, bitrate, policySet);
    self.keyFrameStep(session, interval);
  });
}

void H265Encoder::setHostOwnsKeyframeCadence(bool ownsCadence) {
  KeyFrameInterval interval{};
  {
    std::lock_guard lock(stateLock_);
    if (hostOwnsKeyframeCadence_ == ownsCadence) return;
    hostOwnsKeyframeCadence_ = ownsCadence;
    interval = keyFrameIntervalLocked();
  }
  postSessionStep([interval](H265Encoder& self, EncoderSession& session) { self.keyFrameStep(session, interval); });
}

// --- queue steps ---

std::expected<void, H265EncoderError> H265Encoder::buildStep(std::int32_t sourceWidth, std::int32_t sourceHeight,
                                                             double scale, bool force) {
  requireOn(*encoderQueue_);
  const Dimensions size = encodeDimensions(sourceWidth, sourceHeight, scale);
  Dimensions old;
  {
    std::lock_guard lock(stateLock_);
    old = {width_, height_};
  }
  if (!force && compressionSession_ && size == old) {
    sameSizeUpdate(sourceWidth, sourceHeight, scale);
    return {};
  }

  std::string suffix;
  if (sourceWidth != size.width || sourceHeight != size.height) {
    const std::array<FormatArg, 3> args{FormatArg(sourceWidth), FormatArg(sourceHeight), FormatArg(scale)};
    suffix = TavrelLogSink::render(" src=%dx%d scale=%.2f", args);
  }
  TavrelLogSink::emit("TavrelMac:encoder %@ %dx%d -> %dx%d%@ generation=%llu",
                      force ? "rebuild (the session was failing)" : "reconfigure", old.width, old.height, size.width,
                      size.height, suffix, sessionGeneration_.load() + 1);
  {
    std::lock_guard lock(stateLock_);
    sessionGeneration_.fetch_add(1);
    liveSession_.reset();
    pendingQueue_.clear();  // let go, not recycled: the pool is rebuilt below
    inFlight_ = 0;
    invalidSessionRunStartedAt_.reset();
    invalidSessionRunFrames_ = 0;
    width_ = size.width;
    height_ = size.height;
    sourceWidth_ = sourceWidth;
    sourceHeight_ = sourceHeight;
    encodeScale_ = scale;
    freeBuffers_.clear();
  }
  if (compressionSession_) {
    hasSession_ = false;
    // Outside the lock: invalidate() waits for a running output handler, which takes it.
    auto retired = std::move(compressionSession_);
    retired->invalidate();
  }

  std::optional<VideoStatus> refusedLowLatency;
  auto created = backend_->createSession({size.width, size.height, true});
  if (!created) {
    refusedLowLatency = created.error();
    created = backend_->createSession({size.width, size.height, false});
    if (!created) return std::unexpected(H265EncoderError::sessionCreationFailed(code(created.error())));
  }
  compressionSession_ = std::move(*created);
  {
    std::lock_guard plan(planLock_);
    keyFramePlan_ = EncoderSessionRules{};
  }
  const auto applied = applySessionProperties(*compressionSession_);
  // Frames reach the session only once it is set up (a session that refused a property
  // still takes them, as it always did).
  {
    std::lock_guard lock(stateLock_);
    liveSession_ = compressionSession_;
  }
  hasSession_ = true;
  if (!applied) return applied;
  logEncoderIdentity(*compressionSession_, refusedLowLatency);
  return {};
}

void H265Encoder::sameSizeUpdate(std::int32_t sourceWidth, std::int32_t sourceHeight, double scale) {
  {
    std::lock_guard lock(stateLock_);
    encodeScale_ = scale;
    if (sourceWidth == sourceWidth_ && sourceHeight == sourceHeight_) return;
    sourceWidth_ = sourceWidth;
    sourceHeight_ = sourceHeight;
    pendingQueue_.clear();
    freeBuffers_.clear();
  }
  pixelTransferStep(*compressionSession_);
}

std::expected<void, H265EncoderError> H265Encoder::applySessionProperties(EncoderSession& session) {
  requireOn(*encoderQueue_);
  std::int32_t frameRate = 0;
  KeyFrameInterval interval{};
  {
    std::lock_guard lock(stateLock_);
    frameRate = expectedFrameRate_;
    interval = keyFrameIntervalLocked();
  }
  const EncoderProperty properties[] = {RealTime{true},
                                        AllowFrameReordering{false},
                                        ExpectedFrameRate{frameRate},
                                        MaxKeyFrameInterval{interval.frames},
                                        MaxKeyFrameIntervalDuration{interval.seconds},
                                        ProfileLevel{VideoProfile::hevcMainAutoLevel}};
  for (const EncoderProperty& property : properties) {
    {
      std::lock_guard plan(planLock_);
      keyFramePlan_.apply(property);
    }
    const VideoStatus status = session.setProperty(property);
    if (status != VideoStatus::ok) {
      return std::unexpected(
          H265EncoderError::configurationFailed(std::string(encoderPropertyName(property)), code(status)));
    }
  }
  pixelTransferStep(session);

  std::int64_t bitrate = 0;
  bool policySet = false;
  {
    std::lock_guard lock(stateLock_);
    bitrate = currentBitrateLocked();
    policySet = policyCeilingBitrate_.has_value();
  }
  if (const VideoStatus status = bitrateStep(session, bitrate, policySet); status != VideoStatus::ok) {
    return std::unexpected(H265EncoderError::configurationFailed("AverageBitRate", code(status)));
  }
  if (const VideoStatus status = session.prepareToEncode(); status != VideoStatus::ok) {
    return std::unexpected(H265EncoderError::preparationFailed(code(status)));
  }
  return {};
}

void H265Encoder::pixelTransferStep(EncoderSession& session) {
  {
    std::lock_guard lock(stateLock_);
    if (width_ == sourceWidth_ && height_ == sourceHeight_) return;
  }
  if (session.setProperty(PixelTransfer{ScalingMode::normal, DownsamplingMode::average}) == VideoStatus::ok) return;
  const VideoStatus status = session.setProperty(PixelTransfer{ScalingMode::normal, std::nullopt});
  if (status != VideoStatus::ok) {
    TavrelLogSink::emit("TavrelMac:encoder PixelTransferProperties rejected status=%d", code(status));
  }
}

VideoStatus H265Encoder::bitrateStep(EncoderSession& session, std::int64_t bitsPerSecond, bool policyCeilingSet) {
  const std::int64_t average = std::max(bitsPerSecond, minimumBitrate);
  const VideoStatus status = session.setProperty(AverageBitRate{average});
  if (status != VideoStatus::ok) return status;
  const double factor = policyCeilingSet ? dataRateBurstFactorUnderPolicy : dataRateBurstFactor;
  const VideoStatus limit = session.setProperty(DataRateLimits{static_cast<double>(average) * factor * 0.125, 1.0});
  if (limit != VideoStatus::ok) {
    TavrelLogSink::emit("TavrelMac:encoder DataRateLimits rejected status=%d (average still applied)", code(limit));
  }
  return VideoStatus::ok;
}

void H265Encoder::keyFrameStep(EncoderSession& session, KeyFrameInterval interval) {
  {
    std::lock_guard plan(planLock_);
    keyFramePlan_.apply(MaxKeyFrameInterval{interval.frames});
    keyFramePlan_.apply(MaxKeyFrameIntervalDuration{interval.seconds});
  }
  if (const VideoStatus status = session.setProperty(MaxKeyFrameInterval{interval.frames});
      status != VideoStatus::ok) {
    TavrelLogSink::emit("TavrelMac:encoder MaxKeyFrameInterval rejected status=%d", code(status));
  }
  if (const VideoStatus status = session.setProperty(MaxKeyFrameIntervalDuration{interval.seconds});
      status != VideoStatus::ok) {
    TavrelLogSink::emit("TavrelMac:encoder MaxKeyFrameIntervalDuration rejected status=%d", code(status));
  }
}

void H265Encoder::logEncoderIdentity(EncoderSession& session, std::optional<VideoStatus> refusedLowLatency) {
  const auto identity = session.encoderIdentity();
  std::string text = identity ? *identity : "unreadable(" + statusText(code(identity.error())) + ")";
  if (refusedLowLatency) {
    text += " — low-latency spec REFUSED status=" + statusText(code(*refusedLowLatency)) +
            ", fell back to the default encoder";
  } else {
    text += " (low-latency spec)";
  }
  if (loggedEncoderIdentity_ == text) return;
  loggedEncoderIdentity_ = text;
  TavrelLogSink::emit("TavrelMac:encoder using %@", text);
}

void H265Encoder::drainStep(bool keepSession) {
  requireOn(*encoderQueue_);
  {
    std::lock_guard lock(stateLock_);
    sessionGeneration_.fetch_add(1);
    if (!keepSession) liveSession_.reset();
    for (PendingEncode& pending : pendingQueue_) recycleLocked(std::move(pending.buffer));
    pendingQueue_.clear();
    inFlight_ = 0;
  }
  if (!keepSession && compressionSession_) {
    hasSession_ = false;
    auto retired = std::move(compressionSession_);
    retired->invalidate();
  }
}

// --- running state ---

void H265Encoder::start() { isRunning_ = true; }

void H265Encoder::pause() {
  isRunning_ = false;
  timedSync("pause", [this] { drainStep(true); });
}

void H265Encoder::stop() {
  isRunning_ = false;
  const double calledAt = now();
  encoderQueue_->post([self = shared_from_this(), calledAt] {
    const double startedAt = self->now();
    self->drainStep(false);
    TavrelLogSink::emit("Tavrel:encoder stop async wait=%.1fms work=%.1fms", (startedAt - calledAt) * 1000.0,
                        (self->now() - startedAt) * 1000.0);
  });
}

void H265Encoder::requestKeyFrame() { forceNextKeyFrame_ = true; }

}  // namespace tavrel
