#pragma once

#include <cstdint>
#include <optional>

#include "platform/video/encoder_backend.h"
#include "platform/video/media_time.h"
#include "platform/video/video_status.h"

namespace tavrel {

// The rules every encoder backend applies to its sessions: which sizes a session may have,
// which property values it takes, and which frames become key frames. The simulated and the
// real backends both hold one, so that a media-layer test that passes on the simulation
// means the same on the real encoder. Not thread-safe: the backend guards it with the
// session's own lock.
//
// Properties: RealTime any value; AllowFrameReordering false only (`unsupported`);
// ExpectedFrameRate 1 ... kMaxFrameRate; MaxKeyFrameInterval >= 0 frames;
// MaxKeyFrameIntervalDuration finite and >= 0 seconds; ProfileLevel HEVC Main;
// PixelTransfer any; AverageBitRate > 0; DataRateLimits finite, both > 0. A refused value
// (`badParameter` or `unsupported`) leaves the settings as they were.
//
// Key frames: the first frame of a session, every forced frame, and every frame that reaches
// either interval: the periodic key frame a decoder that joins or lost data starts again from,
// without having to ask. The frame interval counts frames encoded since the last key frame (a
// dropped frame does not count). The seconds interval measures presentation time from that
// key frame; when it had no valid time, from the first timed frame after it, and a frame
// without a valid time never becomes a key frame by the seconds interval.
class EncoderSessionRules {
 public:
  static constexpr std::int32_t kMinSide = 16;
  static constexpr std::int32_t kMaxSide = 8192;
  static constexpr std::int32_t kMaxFrameRate = 1000;

  struct Settings {
    std::int32_t expectedFrameRate = 60;
    std::int32_t maxKeyFrameInterval = 0;  // 0: none
    double maxKeyFrameSeconds = 0;         // 0: none
    std::optional<std::int64_t> averageBitsPerSecond;
    std::optional<encoder_property::DataRateLimits> dataRateLimits;
    encoder_property::PixelTransfer pixelTransfer;
    bool realTime = true;
    bool operator==(const Settings&) const = default;
  };

  // `ok`, or `badParameter` for a size a session cannot have (odd, or outside 16 ... 8192).
  static VideoStatus checkSpec(const EncoderSessionSpec& spec);

  // `ok` and the value taken, or why it is refused (nothing changes then).
  VideoStatus apply(const EncoderProperty& property);
  const Settings& settings() const { return settings_; }

  // Whether the next frame encoded is to be a key frame.
  bool keyFrameDue(bool forced, MediaTime presentationTime) const;
  // A frame came out of the encoder (key or not); dropped frames are not reported.
  void frameEncoded(bool keyFrame, MediaTime presentationTime);

 private:
  Settings settings_;
  bool anyKeyFrame_ = false;
  // Since the last key frame.
  std::int64_t framesSinceKeyFrame_ = 0;
  // Presentation time the seconds interval counts from; none until a timed frame is seen.
  std::optional<double> intervalStart_;
};

}  // namespace tavrel
