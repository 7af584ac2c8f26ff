#include "platform/video/sim/sim_decoder_backend.h"

#include <algorithm>
#include <mutex>

#include "platform/video/hevc_nal_units.h"

namespace tavrel {

struct SimDecoderBackend::State {
  struct Countdown {
    VideoStatus status;
    int remaining;
  };
  struct DecodeFailure {
    VideoStatus status;
    SimFailureStage stage;
    int remaining;
  };

  explicit State(Options o) : options(o), answers(o.delivery) {}

  static std::optional<VideoStatus> take(std::optional<Countdown>& countdown) {
    if (!countdown || countdown->remaining <= 0) return std::nullopt;
    const VideoStatus status = countdown->status;
    if (--countdown->remaining == 0) countdown.reset();
    return status;
  }

  const Options options;
  SimAnswerQueue answers;

  mutable std::mutex mutex;
  std::optional<Countdown> formatFailure;
  std::optional<Countdown> creationFailure;
  std::optional<DecodeFailure> decodeFailure;
  int dropsLeft = 0;
  int holdsLeft = 0;
  std::vector<SessionRecord> sessions;
  std::vector<FrameRecord> frames;
  std::size_t live = 0;
};

namespace {

// The size an SPS made by the simulated encoder names, if it is one.
std::optional<std::pair<int, int>> simSize(const HevcFormatDescription& format) {
  for (const Bytes& set : format.parameterSets) {
    if (set.size() == 9 && hevc::nalType(set) == hevc::kSps && set[2] == 'S' && set[3] == 'I' && set[4] == 'M') {
      const int width = (set[5] << 8) | set[6];
      const int height = (set[7] << 8) | set[8];
      if (width > 0 && height > 0) return std::pair{width, height};
    }
  }
  return std::nullopt;
}

// The frame number the simulated encoder wrote behind the slice header, if it did.
std::optional<std::uint64_t> simFrameNumber(const std::vector<ByteView>& units) {
  for (ByteView nal : units) {
    const int type = hevc::nalType(nal);
    if ((type == hevc::kIdrWRadl || type == hevc::kTrailR) && nal.size() >= 10) {
      std::uint64_t number = 0;
      for (int i = 2; i < 10; ++i) number = (number << 8) | nal[i];
      return number;
    }
  }
  return std::nullopt;
}

class SimDecoderSession final : public DecoderSession {
 public:
  SimDecoderSession(std::shared_ptr<SimDecoderBackend::State> state, std::size_t index,
                    const HevcFormatDescription& format, const DecoderSessionOptions& options)
      : state_(std::move(state)),
        index_(index),
        options_(options),
        lane_(state_->answers.openLane("tavrel-simdec")) {
    const auto size = simSize(format);
    width_ = size ? size->first : state_->options.defaultWidth;
    height_ = size ? size->second : state_->options.defaultHeight;
  }

  ~SimDecoderSession() override { invalidate(); }

  VideoStatus decode(ByteView sample, const DecodeTiming& timing, DecodeHandler handler) override {
    if (!handler) return VideoStatus::badParameter;
    auto units = hevc::splitLengthPrefixed(sample);
    VideoStatus status = VideoStatus::ok;
    std::shared_ptr<const PixelBuffer> picture;
    bool hold = false;
    {
      std::lock_guard lock(state_->mutex);
      SimDecoderBackend::FrameRecord frame{index_, timing, sample.size(), false, VideoStatus::ok};
      if (units) {
        frame.containsKeyFrame =
            std::any_of(units->begin(), units->end(), [](ByteView nal) { return hevc::isIrap(hevc::nalType(nal)); });
      }
      VideoStatus refusal = VideoStatus::ok;
      std::optional<VideoStatus> failure;
      if (invalidated_) {
        refusal = VideoStatus::invalidSession;
      } else if (!units) {
        refusal = units.error();
      } else if (state_->decodeFailure) {
        failure = state_->decodeFailure->status;
        if (state_->decodeFailure->stage == SimFailureStage::submit) refusal = *failure;
        if (--state_->decodeFailure->remaining <= 0) state_->decodeFailure.reset();
      }
      frame.submitStatus = refusal;
      state_->frames.push_back(frame);
      if (refusal != VideoStatus::ok) return refusal;

      const std::uint64_t number = simFrameNumber(*units).value_or(count_);
      ++count_;
      if (failure) {
        status = *failure;
      } else if (state_->dropsLeft > 0) {
        --state_->dropsLeft;
      } else {
        picture = makePicture(number);
        if (!picture) status = VideoStatus::allocationFailed;
      }
      if (state_->holdsLeft > 0) {
        --state_->holdsLeft;
        hold = true;
      }
    }
    std::optional<DecodedPicture> decoded;
    if (picture) decoded = DecodedPicture{std::move(picture), timing.presentationTime};
    auto answer = [handler = std::move(handler), status, decoded = std::move(decoded)]() mutable {
      handler(status, std::move(decoded));
    };
    if (hold) {
      state_->answers.hold(*lane_, std::move(answer));
    } else {
      state_->answers.submit(*lane_, std::move(answer));
    }
    return VideoStatus::ok;
  }

  VideoStatus waitForPendingFrames() override {
    if (state_->answers.isLaneThread(*lane_)) return VideoStatus::wouldDeadlock;
    {
      std::lock_guard lock(state_->mutex);
      if (invalidated_) return VideoStatus::invalidSession;
      ++state_->sessions[index_].waitCalls;
    }
    return state_->answers.flush(*lane_) ? VideoStatus::ok : VideoStatus::invalidSession;
  }

  void invalidate() override {
    {
      std::lock_guard lock(state_->mutex);
      if (!invalidated_) {
        invalidated_ = true;
        state_->sessions[index_].invalidated = true;
        --state_->live;
      }
    }
    state_->answers.close(*lane_);
  }

 private:
  std::shared_ptr<const PixelBuffer> makePicture(std::uint64_t number) const {
    auto picture = PixelBuffer::make(options_.outputFormat, width_, height_);
    if (picture) picture->fill(static_cast<std::uint8_t>(number & 0xff), 128, 128);
    return picture;
  }

  const std::shared_ptr<SimDecoderBackend::State> state_;
  const std::size_t index_;
  const DecoderSessionOptions options_;
  const std::shared_ptr<SimAnswerQueue::Lane> lane_;
  int width_ = 0;
  int height_ = 0;
  // Under state_->mutex.
  bool invalidated_ = false;
  std::uint64_t count_ = 0;
};

}  // namespace

SimDecoderBackend::SimDecoderBackend() : SimDecoderBackend(Options{}) {}
SimDecoderBackend::SimDecoderBackend(Options options) : state_(std::make_shared<State>(options)) {}
SimDecoderBackend::~SimDecoderBackend() = default;

std::expected<HevcFormatDescription, VideoStatus> SimDecoderBackend::makeFormatDescription(
    std::span<const Bytes> parameterSets) {
  {
    std::lock_guard lock(state_->mutex);
    if (auto failure = State::take(state_->formatFailure)) return std::unexpected(*failure);
  }
  return DecoderBackend::makeFormatDescription(parameterSets);
}

std::expected<std::unique_ptr<DecoderSession>, VideoStatus> SimDecoderBackend::createSession(
    const HevcFormatDescription& format, const DecoderSessionOptions& options) {
  std::lock_guard lock(state_->mutex);
  if (format.parameterSets.empty() || format.nalUnitLengthSize != 4) return std::unexpected(VideoStatus::badParameter);
  if (auto failure = State::take(state_->creationFailure)) return std::unexpected(*failure);
  state_->sessions.push_back({format, options, false, 0});
  ++state_->live;
  return std::make_unique<SimDecoderSession>(state_, state_->sessions.size() - 1, format, options);
}

void SimDecoderBackend::failFormatDescription(VideoStatus status, int times) {
  std::lock_guard lock(state_->mutex);
  state_->formatFailure = State::Countdown{status, times};
}

void SimDecoderBackend::failSessionCreation(VideoStatus status, int times) {
  std::lock_guard lock(state_->mutex);
  state_->creationFailure = State::Countdown{status, times};
}

void SimDecoderBackend::failDecodes(VideoStatus status, int frames, SimFailureStage stage) {
  std::lock_guard lock(state_->mutex);
  if (frames <= 0) {
    state_->decodeFailure.reset();
    return;
  }
  state_->decodeFailure = State::DecodeFailure{status, stage, frames};
}

void SimDecoderBackend::dropPictures(int frames) {
  std::lock_guard lock(state_->mutex);
  state_->dropsLeft = std::max(frames, 0);
}

void SimDecoderBackend::holdFrames(int frames) {
  std::lock_guard lock(state_->mutex);
  state_->holdsLeft = std::max(frames, 0);
}

std::size_t SimDecoderBackend::waitingAnswers() const { return state_->answers.waiting(); }

std::size_t SimDecoderBackend::deliver(std::size_t count) { return state_->answers.deliver(count); }

std::vector<SimDecoderBackend::SessionRecord> SimDecoderBackend::sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions;
}

std::vector<SimDecoderBackend::FrameRecord> SimDecoderBackend::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::size_t SimDecoderBackend::liveSessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

}  // namespace tavrel
