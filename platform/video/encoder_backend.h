#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/byte_buffer.h"
#include "platform/video/media_time.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video/video_status.h"

namespace tavrel {

// The HEVC compression session under the media layer's encoder.
//
// Life of a session:
//   1. EncoderBackend::createSession(spec) for an encode size.
//   2. setProperty(...) for each setting, then prepareToEncode(). (encode() prepares on its
//      own if that was skipped.) Properties may also be changed while frames flow: the
//      bitrate, data-rate limit, frame rate, key-frame intervals and pixel transfer take
//      effect from the next frame encoded.
//   3. encode(...) per picture; each accepted frame is answered once, on the session's
//      output thread, through the handler given with it.
//   4. completeFrames() to wait for the answers; invalidate() to end the session.
//
// Threads: every call is thread-safe and may also be made from inside a handler, except
// completeFrames(), which answers `wouldDeadlock` there. Handlers run on the session's own
// output thread, one at a time, in submission order; never on the caller's thread (a
// handler may run before encode() has returned to its caller). Handlers should be short:
// the next frame is not encoded until the handler returns.
//
// Lifetime and invalidate(): after invalidate() returns no handler is called any more and
// the session holds no pixel buffer. Frames not answered by then are dropped: their
// handlers are destroyed uncalled (with whatever they captured). invalidate() waits for a
// handler that is running on the output thread to return, so the caller must not hold a
// lock that a handler takes; called from inside a handler it returns at once and that
// handler is the last one. Destroying a session invalidates it. Calls after invalidate()
// answer VideoStatus::invalidSession.

// Settings a session takes, one struct per property. The media layer names them in its
// log lines and errors by encoderPropertyName().
namespace encoder_property {

// Encode in real time (latency before throughput).
struct RealTime { bool value = true; bool operator==(const RealTime&) const = default; };
// Reordering means B-frames; a low-latency stream has none.
struct AllowFrameReordering { bool value = false; bool operator==(const AllowFrameReordering&) const = default; };
// The frame rate the rate control plans for (frames come at any pace all the same).
struct ExpectedFrameRate { std::int32_t framesPerSecond = 60; bool operator==(const ExpectedFrameRate&) const = default; };
// A key frame at least every this many frames; 0 = no limit.
struct MaxKeyFrameInterval { std::int32_t frames = 0; bool operator==(const MaxKeyFrameInterval&) const = default; };
// A key frame at least every this many seconds of presentation time; 0 = no limit.
struct MaxKeyFrameIntervalDuration { double seconds = 0; bool operator==(const MaxKeyFrameIntervalDuration&) const = default; };

enum class VideoProfile : std::uint8_t { hevcMainAutoLevel };
struct ProfileLevel { VideoProfile profile = VideoProfile::hevcMainAutoLevel; bool operator==(const ProfileLevel&) const = default; };

// How a submitted picture whose size differs from the session's is brought to it.
enum class ScalingMode : std::uint8_t { normal };           // stretch the whole picture to the session size
enum class DownsamplingMode : std::uint8_t { average };     // area averaging when shrinking
struct PixelTransfer {
  ScalingMode scaling = ScalingMode::normal;
  std::optional<DownsamplingMode> downsampling;
  bool operator==(const PixelTransfer&) const = default;
};

// Long-run average, bits per second.
struct AverageBitRate { std::int64_t bitsPerSecond = 0; bool operator==(const AverageBitRate&) const = default; };
// At most `bytes` in any window of `seconds`.
struct DataRateLimits {
  double bytes = 0;
  double seconds = 1.0;
  bool operator==(const DataRateLimits&) const = default;
};

using Any = std::variant<RealTime, AllowFrameReordering, ExpectedFrameRate, MaxKeyFrameInterval,
                         MaxKeyFrameIntervalDuration, ProfileLevel, PixelTransfer, AverageBitRate, DataRateLimits>;

}  // namespace encoder_property

using EncoderProperty = encoder_property::Any;

// "RealTime", "AllowFrameReordering", "ExpectedFrameRate", "MaxKeyFrameInterval",
// "MaxKeyFrameIntervalDuration", "ProfileLevel", "PixelTransferProperties", "AverageBitRate",
// "DataRateLimits".
std::string_view encoderPropertyName(const EncoderProperty& property);

struct EncoderSessionSpec {
  std::int32_t width = 0;   // encode size: even, 16 ... 8192
  std::int32_t height = 0;
  // Ask for the low-latency rate control. A backend that refuses it fails creation, and the
  // media layer then tries again without it.
  bool lowLatencyRateControl = true;
  bool operator==(const EncoderSessionSpec&) const = default;
};

// One encoded frame.
struct EncodedSample {
  // The stream's parameter sets, VPS, SPS, PPS in that order, each without length or start
  // code. Every sample carries them (they describe the stream, as a format description
  // does); the sender sends them with key frames.
  std::vector<Bytes> parameterSets;
  // The frame's NAL units, each behind a 4-byte big-endian length; no start codes and no
  // parameter sets.
  ByteBuffer data;
  // Decodable on its own (an intra random-access point).
  bool isKeyFrame = false;
  MediaTime presentationTime;
  MediaTime decodeTime;  // may be invalid: then it is the presentation time
  MediaTime duration;    // may be invalid: no duration known
  bool operator==(const EncodedSample&) const = default;
};

// The answer for one frame: `ok` with a sample; `ok` without a sample when the encoder
// dropped the frame; otherwise the failure (no sample). `invalidSession` means the session
// is broken for good and must be rebuilt; other failures concern this frame.
using EncodeHandler = std::function<void(VideoStatus status, std::optional<EncodedSample> sample)>;

class EncoderSession {
 public:
  virtual ~EncoderSession() = default;

  // `ok`, or why the property is refused: `badParameter` (value out of range),
  // `unsupported` (a value this backend cannot honour), `invalidSession`.
  virtual VideoStatus setProperty(const EncoderProperty& property) = 0;
  // A human-readable name of the encoder in use, for the log.
  virtual std::expected<std::string, VideoStatus> encoderIdentity() const = 0;
  virtual VideoStatus prepareToEncode() = 0;

  // Submits one picture (NV12 or I420, of any size: a size other than the session's is
  // scaled). The session keeps a reference to `picture` only until it has read the pixels,
  // and always drops it before the handler is called. When the answer is not `ok` the frame
  // was refused and `handler` is not called; otherwise it is called exactly once (unless
  // the session is invalidated first). `forceKeyFrame` makes this frame a key frame.
  virtual VideoStatus encode(std::shared_ptr<const PixelBuffer> picture, MediaTime presentationTime,
                             MediaTime duration, bool forceKeyFrame, EncodeHandler handler) = 0;

  // Blocks until every frame submitted before the call has been answered. `wouldDeadlock`
  // from a handler; `invalidSession` after invalidate().
  virtual VideoStatus completeFrames() = 0;

  // See the notes at the top of this file.
  virtual void invalidate() = 0;
};

// How soon a session prepareAhead() gets ready for is expected: likely (a viewer connected),
// or imminent (a display is being made for a viewer who waits for its first picture).
enum class PreparationUrgency : std::uint8_t { likely, imminent };

// Makes sessions. Thread-safe; shared by every encoder of the process.
class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;
  virtual std::string_view name() const = 0;
  // The layout a session codes without converting it first: what capture should deliver.
  virtual PixelFormat preferredPixelFormat() const { return PixelFormat::nv12; }
  // `badParameter` for an impossible size, `unsupported` when the backend refuses the requested session.
  virtual std::expected<std::unique_ptr<EncoderSession>, VideoStatus> createSession(const EncoderSessionSpec& spec) = 0;
  // A session of this size and frame rate is likely to open soon: a backend whose first
  // frames are slow may get ready for it in the background. Returns at once.
  virtual void prepareAhead(const EncoderSessionSpec& /*spec*/, std::int32_t /*framesPerSecond*/,
                            PreparationUrgency /*urgency*/ = PreparationUrgency::likely) {}
  // No session is likely to follow any more: what prepareAhead got ready is let go now rather
  // than kept for its while. Returns at once.
  virtual void dropPreparedAhead() {}
};

}  // namespace tavrel
