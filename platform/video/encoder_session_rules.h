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
// Key frames: the first frame of a session and every forced frame. The intervals place
// refreshes instead: a frame that reaches either interval begins an intra refresh, which
// codes the picture afresh a strip at a time over the frames that follow (a key frame's cost
// spread out, so that no frame takes several frame times to encode), and the intervals then
// count from it as from a key frame. A decoder that joins or lost data still needs a key
// frame, which it asks for; a refresh heals what a decoder that kept going got wrong. The
// frame interval counts frames encoded since the last key frame or refresh (a dropped frame
// does not count). The seconds interval measures presentation time from that frame; when it
// had no valid time, from the first timed frame after it, and a frame without a valid time
// never begins a refresh by the seconds interval.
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

  enum class FrameKind : std::uint8_t { delta, refresh, key };
  // What the next frame encoded is to be.
  FrameKind nextFrame(bool forced, MediaTime presentationTime) const;
  bool keyFrameDue(bool forced, MediaTime presentationTime) const {
    return nextFrame(forced, presentationTime) == FrameKind::key;
  }
  // A frame came out of the encoder (key or not); dropped frames are not reported. A frame
  // that is not a key frame begins a refresh when one was due for it.
  void frameEncoded(bool keyFrame, MediaTime presentationTime);

 private:
  Settings settings_;
  bool anyKeyFrame_ = false;
  // Since the last key frame or refresh.
  std::int64_t framesSinceKeyFrame_ = 0;
  // Presentation time the seconds interval counts from; none until a timed frame is seen.
  std::optional<double> intervalStart_;
};

}  // namespace tavrel
