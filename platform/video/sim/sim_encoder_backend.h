#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/video/encoder_backend.h"
#include "platform/video/sim/sim_delivery.h"

namespace tavrel {

// A deterministic encoder for tests of the media layer. It makes well-formed samples
// without encoding anything: parameter sets with valid VPS/SPS/PPS headers (the SPS names
// the session size), and one slice NAL unit per frame behind a 4-byte length (an IDR slice
// for key frames, a trailing slice otherwise) whose payload starts with the frame's number
// (8 bytes, big-endian) and whose size follows the rate settings: average bitrate (capped
// by the data-rate limit) / 8 / expected frame rate, four times that for key frames, at
// least 10 bytes. Sizes, property values and key frames follow EncoderSessionRules, as the
// real backend's do.
//
// Tests inject what real sessions do when things go wrong (refused specs and properties,
// a session error that repeats for a while, dropped frames, frames that never complete,
// answers that come only when the test says) and read back what the sessions were asked.
class SimEncoderBackend final : public EncoderBackend {
 public:
  struct Options {
    SimDelivery delivery = SimDelivery::worker;
    // Times failEncodesFor(); the system clock when null. Must outlive the backend.
    const Clock* clock = nullptr;
    // Average bitrate while a session has none set.
    std::int64_t defaultBitsPerSecond = 2'000'000;
    // What preferredPixelFormat() answers (sessions take either layout all the same).
    PixelFormat preferredPixelFormat = PixelFormat::nv12;
  };

  struct PropertyRecord {
    EncoderProperty property;
    VideoStatus status = VideoStatus::ok;
    bool operator==(const PropertyRecord&) const = default;
  };
  struct SessionRecord {
    EncoderSessionSpec spec;
    VideoStatus creationStatus = VideoStatus::ok;  // a failed creation is recorded too
    std::vector<PropertyRecord> properties;  // every setProperty call, refused ones included
    int prepareCalls = 0;
    bool invalidated = false;
  };
  struct PreparedRecord {
    EncoderSessionSpec spec;
    std::int32_t framesPerSecond = 0;
    PreparationUrgency urgency = PreparationUrgency::likely;
    bool operator==(const PreparedRecord&) const = default;
  };
  struct FrameRecord {
    std::size_t session = 0;  // index into sessions()
    MediaTime presentationTime;
    MediaTime duration;
    bool forceKeyFrame = false;
    PixelFormat format = PixelFormat::nv12;
    int width = 0;
    int height = 0;
    VideoStatus submitStatus = VideoStatus::ok;  // what encode() answered
    const PixelBuffer* picture = nullptr;          // the picture handed in (for identity only)
  };

  SimEncoderBackend();
  explicit SimEncoderBackend(Options options);
  ~SimEncoderBackend() override;

  std::string_view name() const override { return "sim"; }
  PixelFormat preferredPixelFormat() const override;
  // Records every attempt, the failed ones included.
  std::expected<std::unique_ptr<EncoderSession>, VideoStatus> createSession(const EncoderSessionSpec& spec) override;
  // Records what it was asked to prepare (it prepares nothing: its sessions cost nothing to open).
  void prepareAhead(const EncoderSessionSpec& spec, std::int32_t framesPerSecond,
                    PreparationUrgency urgency = PreparationUrgency::likely) override;

  // --- faults (each applies to the next matching calls of any session) ---
  // Creation asking for low-latency rate control fails with `status` (until called with
  // nothing); without it, creation works.
  void refuseLowLatency(std::optional<VideoStatus> status);
  void failSessionCreation(VideoStatus status, int times = 1);
  // `name` as encoderPropertyName() gives it.
  void failProperty(std::string name, VideoStatus status, int times = 1);
  void failPrepare(VideoStatus status, int times = 1);
  // The next `frames` encodes fail with `status`.
  void failEncodes(VideoStatus status, int frames, SimFailureStage stage = SimFailureStage::output);
  // Every encode fails with `status` for `seconds` from now, on the options' clock.
  void failEncodesFor(VideoStatus status, double seconds, SimFailureStage stage = SimFailureStage::output);
  void clearEncodeFailures();
  // The next `frames` are answered `ok` without a sample (the encoder dropped them).
  void dropFrames(int frames);
  // The next `frames` are never answered: stuck inside the session until it is invalidated.
  // They do not count for completeFrames().
  void holdFrames(int frames);
  // Runs on each sample before it is handed out (to clear its times, empty its data, ...).
  void setSampleMutator(std::function<void(EncodedSample&)> mutator);

  // --- manual delivery ---
  // (A session's completeFrames() then answers that session's waiting frames on the calling
  // thread.)
  std::size_t waitingAnswers() const;
  // Answers up to `count` of the oldest waiting frames, on this thread; how many were.
  std::size_t deliver(std::size_t count = 1);
  std::size_t deliverAll() { return deliver(SIZE_MAX); }

  // --- what was asked ---
  std::vector<SessionRecord> sessions() const;
  std::vector<FrameRecord> frames() const;
  std::vector<PreparedRecord> preparedAhead() const;
  std::size_t liveSessions() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrel
