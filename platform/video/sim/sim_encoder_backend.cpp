#include "platform/video/sim/sim_encoder_backend.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "platform/video/encoder_session_rules.h"
#include "platform/video/hevc_nal_units.h"

namespace tavrel {

using namespace encoder_property;

struct SimEncoderBackend::State {
  struct Countdown {
    VideoStatus status;
    int remaining;
  };
  struct EncodeFailure {
    VideoStatus status;
    SimFailureStage stage;
    int remaining;   // frames; negative while timed
    double until;    // monotonic seconds, when timed
  };

  explicit State(Options o) : options(o), clock(o.clock ? o.clock : &Clock::system()), answers(o.delivery) {}

  // A countdown that fires `remaining` more times.
  static std::optional<VideoStatus> take(std::optional<Countdown>& countdown) {
    if (!countdown || countdown->remaining <= 0) return std::nullopt;
    const VideoStatus status = countdown->status;
    if (--countdown->remaining == 0) countdown.reset();
    return status;
  }

  std::optional<EncodeFailure> takeEncodeFailure() {
    if (!encodeFailure) return std::nullopt;
    EncodeFailure failure = *encodeFailure;
    if (failure.remaining < 0) {
      if (clock->monotonicNow() < failure.until) return failure;
      encodeFailure.reset();
      return std::nullopt;
    }
    if (--encodeFailure->remaining <= 0) encodeFailure.reset();
    return failure;
  }

  const Options options;
  const Clock* clock;
  SimAnswerQueue answers;

  mutable std::mutex mutex;
  std::optional<VideoStatus> lowLatencyRefusal;
  std::optional<Countdown> creationFailure;
  std::optional<Countdown> prepareFailure;
  std::map<std::string, Countdown, std::less<>> propertyFailures;
  std::optional<EncodeFailure> encodeFailure;
  int dropsLeft = 0;
  int holdsLeft = 0;
  std::function<void(EncodedSample&)> mutator;
  std::vector<SessionRecord> sessions;
  std::vector<FrameRecord> frames;
  std::vector<PreparedRecord> prepared;
  std::size_t live = 0;
};

namespace {

std::vector<Bytes> simParameterSets(int width, int height) {
  const auto hi = [](int v) { return static_cast<std::uint8_t>((v >> 8) & 0xff); };
  const auto lo = [](int v) { return static_cast<std::uint8_t>(v & 0xff); };
  return {
      Bytes{hevc::kVps << 1, 0x01, 0x0c, 0x01, 0xff, 0xff},
      Bytes{hevc::kSps << 1, 0x01, 'S', 'I', 'M', hi(width), lo(width), hi(height), lo(height)},
      Bytes{hevc::kPps << 1, 0x01, 0xc1, 0x72},
  };
}

class SimEncoderSession final : public EncoderSession {
 public:
  SimEncoderSession(std::shared_ptr<SimEncoderBackend::State> state, std::size_t index, const EncoderSessionSpec& spec)
      : state_(std::move(state)), index_(index), spec_(spec), lane_(state_->answers.openLane("tavrel-simenc")) {}

  ~SimEncoderSession() override { invalidate(); }

  VideoStatus setProperty(const EncoderProperty& property) override {
    std::lock_guard lock(state_->mutex);
    VideoStatus status = VideoStatus::invalidSession;
    if (!invalidated_) {
      auto failure = state_->propertyFailures.find(encoderPropertyName(property));
      if (failure != state_->propertyFailures.end()) {
        status = failure->second.status;
        if (--failure->second.remaining <= 0) state_->propertyFailures.erase(failure);
      } else {
        status = rules_.apply(property);
      }
    }
    record().properties.push_back({property, status});
    return status;
  }

  std::expected<std::string, VideoStatus> encoderIdentity() const override {
    std::lock_guard lock(state_->mutex);
    if (invalidated_) return std::unexpected(VideoStatus::invalidSession);
    return std::string("simulated HEVC encoder");
  }

  VideoStatus prepareToEncode() override {
    std::lock_guard lock(state_->mutex);
    if (invalidated_) return VideoStatus::invalidSession;
    ++record().prepareCalls;
    return SimEncoderBackend::State::take(state_->prepareFailure).value_or(VideoStatus::ok);
  }

  VideoStatus encode(std::shared_ptr<const PixelBuffer> picture, MediaTime presentationTime, MediaTime duration,
                     bool forceKeyFrame, EncodeHandler handler) override {
    if (!picture || !handler) return VideoStatus::badParameter;
    VideoStatus status = VideoStatus::ok;
    std::optional<EncodedSample> sample;
    bool hold = false;
    std::function<void(EncodedSample&)> mutator;
    {
      std::lock_guard lock(state_->mutex);
      SimEncoderBackend::FrameRecord frame{index_, presentationTime, duration, forceKeyFrame, picture->format(),
                                           picture->width(), picture->height(), VideoStatus::ok, picture.get()};
      if (invalidated_) {
        frame.submitStatus = VideoStatus::invalidSession;
        state_->frames.push_back(frame);
        return VideoStatus::invalidSession;
      }
      const auto failure = state_->takeEncodeFailure();
      if (failure && failure->stage == SimFailureStage::submit) {
        frame.submitStatus = failure->status;
        state_->frames.push_back(frame);
        return failure->status;
      }
      state_->frames.push_back(frame);
      if (failure) {
        status = failure->status;
      } else if (state_->dropsLeft > 0) {
        --state_->dropsLeft;
      } else {
        sample = makeSample(presentationTime, duration, forceKeyFrame);
        mutator = state_->mutator;
      }
      if (state_->holdsLeft > 0) {
        --state_->holdsLeft;
        hold = true;
      }
    }
    if (sample && mutator) mutator(*sample);
    auto answer = [handler = std::move(handler), status, sample = std::move(sample)]() mutable {
      handler(status, std::move(sample));
    };
    if (hold) {
      state_->answers.hold(*lane_, std::move(answer));
    } else {
      state_->answers.submit(*lane_, std::move(answer));
    }
    return VideoStatus::ok;
  }

  VideoStatus completeFrames() override {
    if (state_->answers.isLaneThread(*lane_)) return VideoStatus::wouldDeadlock;
    {
      std::lock_guard lock(state_->mutex);
      if (invalidated_) return VideoStatus::invalidSession;
    }
    return state_->answers.flush(*lane_) ? VideoStatus::ok : VideoStatus::invalidSession;
  }

  void invalidate() override {
    {
      std::lock_guard lock(state_->mutex);
      if (!invalidated_) {
        invalidated_ = true;
        record().invalidated = true;
        --state_->live;
      }
    }
    state_->answers.close(*lane_);
  }

 private:
  SimEncoderBackend::SessionRecord& record() { return state_->sessions[index_]; }

  EncodedSample makeSample(MediaTime presentationTime, MediaTime duration, bool force) {
    const bool key = rules_.keyFrameDue(force, presentationTime);
    rules_.frameEncoded(key, presentationTime);

    const EncoderSessionRules::Settings& settings = rules_.settings();
    double bits = static_cast<double>(settings.averageBitsPerSecond.value_or(state_->options.defaultBitsPerSecond));
    if (settings.dataRateLimits) {
      bits = std::min(bits, settings.dataRateLimits->bytes * 8.0 / settings.dataRateLimits->seconds);
    }
    double bytes = bits / 8.0 / settings.expectedFrameRate * (key ? 4.0 : 1.0);
    const auto size = static_cast<std::size_t>(std::clamp(bytes, 10.0, 1024.0 * 1024.0));

    Bytes nal;
    nal.reserve(size);
    nal.push_back(static_cast<std::uint8_t>((key ? hevc::kIdrWRadl : hevc::kTrailR) << 1));
    nal.push_back(0x01);
    const std::uint64_t number = frameNumber_++;
    for (int shift = 56; shift >= 0; shift -= 8) nal.push_back(static_cast<std::uint8_t>(number >> shift));
    nal.resize(size, 0xa5);
    Bytes data;
    hevc::appendLengthPrefixed(data, nal);
    return EncodedSample{simParameterSets(spec_.width, spec_.height), ByteBuffer(std::move(data)), key,
                         presentationTime, presentationTime, duration};
  }

  const std::shared_ptr<SimEncoderBackend::State> state_;
  const std::size_t index_;
  const EncoderSessionSpec spec_;
  const std::shared_ptr<SimAnswerQueue::Lane> lane_;
  // Under state_->mutex.
  bool invalidated_ = false;
  EncoderSessionRules rules_;
  std::uint64_t frameNumber_ = 0;
};

}  // namespace

SimEncoderBackend::SimEncoderBackend() : SimEncoderBackend(Options{}) {}
SimEncoderBackend::SimEncoderBackend(Options options) : state_(std::make_shared<State>(options)) {}

PixelFormat SimEncoderBackend::preferredPixelFormat() const { return state_->options.preferredPixelFormat; }
SimEncoderBackend::~SimEncoderBackend() = default;

std::expected<std::unique_ptr<EncoderSession>, VideoStatus> SimEncoderBackend::createSession(
    const EncoderSessionSpec& spec) {
  std::lock_guard lock(state_->mutex);
  SessionRecord record{spec, VideoStatus::ok, {}, 0, false};
  if (const VideoStatus sizeOk = EncoderSessionRules::checkSpec(spec); sizeOk != VideoStatus::ok) {
    record.creationStatus = sizeOk;
  } else if (spec.lowLatencyRateControl && state_->lowLatencyRefusal) {
    record.creationStatus = *state_->lowLatencyRefusal;
  } else if (auto failure = State::take(state_->creationFailure)) {
    record.creationStatus = *failure;
  }
  state_->sessions.push_back(record);
  if (record.creationStatus != VideoStatus::ok) return std::unexpected(record.creationStatus);
  ++state_->live;
  return std::make_unique<SimEncoderSession>(state_, state_->sessions.size() - 1, spec);
}

void SimEncoderBackend::refuseLowLatency(std::optional<VideoStatus> status) {
  std::lock_guard lock(state_->mutex);
  state_->lowLatencyRefusal = status;
}

void SimEncoderBackend::failSessionCreation(VideoStatus status, int times) {
  std::lock_guard lock(state_->mutex);
  state_->creationFailure = State::Countdown{status, times};
}

void SimEncoderBackend::failProperty(std::string name, VideoStatus status, int times) {
  std::lock_guard lock(state_->mutex);
  state_->propertyFailures[std::move(name)] = State::Countdown{status, times};
}

void SimEncoderBackend::failPrepare(VideoStatus status, int times) {
  std::lock_guard lock(state_->mutex);
  state_->prepareFailure = State::Countdown{status, times};
}

void SimEncoderBackend::failEncodes(VideoStatus status, int frames, SimFailureStage stage) {
  std::lock_guard lock(state_->mutex);
  if (frames <= 0) {
    state_->encodeFailure.reset();
    return;
  }
  state_->encodeFailure = State::EncodeFailure{status, stage, frames, 0};
}

void SimEncoderBackend::failEncodesFor(VideoStatus status, double seconds, SimFailureStage stage) {
  std::lock_guard lock(state_->mutex);
  state_->encodeFailure = State::EncodeFailure{status, stage, -1, state_->clock->monotonicNow() + seconds};
}

void SimEncoderBackend::clearEncodeFailures() {
  std::lock_guard lock(state_->mutex);
  state_->encodeFailure.reset();
}

void SimEncoderBackend::dropFrames(int frames) {
  std::lock_guard lock(state_->mutex);
  state_->dropsLeft = std::max(frames, 0);
}

void SimEncoderBackend::holdFrames(int frames) {
  std::lock_guard lock(state_->mutex);
  state_->holdsLeft = std::max(frames, 0);
}

void SimEncoderBackend::setSampleMutator(std::function<void(EncodedSample&)> mutator) {
  std::lock_guard lock(state_->mutex);
  state_->mutator = std::move(mutator);
}

std::size_t SimEncoderBackend::waitingAnswers() const { return state_->answers.waiting(); }

std::size_t SimEncoderBackend::deliver(std::size_t count) { return state_->answers.deliver(count); }

void SimEncoderBackend::prepareAhead(const EncoderSessionSpec& spec, std::int32_t framesPerSecond,
                                     PreparationUrgency urgency) {
  std::lock_guard lock(state_->mutex);
  state_->prepared.push_back({spec, framesPerSecond, urgency});
}

std::vector<SimEncoderBackend::PreparedRecord> SimEncoderBackend::preparedAhead() const {
  std::lock_guard lock(state_->mutex);
  return state_->prepared;
}

std::vector<SimEncoderBackend::SessionRecord> SimEncoderBackend::sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions;
}

std::vector<SimEncoderBackend::FrameRecord> SimEncoderBackend::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::size_t SimEncoderBackend::liveSessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

}  // namespace tavrel
