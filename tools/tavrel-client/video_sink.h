#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/byte_buffer.h"
#include "core/models/video_frame_data.h"
#include "core/protocol/tavrel_message.h"

namespace tavrel {

// Turns the host's video frames into an HEVC elementary stream (Annex B start codes) that a
// player or a probe reads, and keeps that stream decodable the way a phone keeps its
// decoder fed.
//
// A frame is written only when every frame before it was: the stream starts at a key frame,
// and after a gap in the route's frame sequence (a frame lost on the network) or a frame
// whose NAL units do not parse, nothing is written until the next key frame. While it waits
// the sink asks the host for one with `requestKeyframe`, naming the newest key frame it has
// (at once, then at most once per `askInterval` while frames keep arriving).
//
// Key frames are preceded by their parameter sets. Not thread-safe: one caller at a time.
class VideoSink {
 public:
  static constexpr double defaultAskInterval = 0.5;

  enum class Outcome : std::uint8_t {
    written,
    waitingForKeyFrame,  // dropped: it depends on a frame the stream does not have
    badFrame,            // dropped: its NAL units do not parse
    outputFailed,        // the write callback refused the bytes
  };

  struct Counters {
    std::int64_t framesWritten = 0;
    std::int64_t keyFramesWritten = 0;
    std::int64_t bytesWritten = 0;
    std::int64_t framesDropped = 0;  // waiting for a key frame, or unparsable
    std::int64_t gaps = 0;           // breaks in the frame sequence
    std::int64_t keyFrameAsks = 0;
    bool operator==(const Counters&) const = default;
  };

  struct Callbacks {
    // Takes one frame's stream bytes; false when they could not be written.
    std::function<bool(ByteView)> write;
    std::function<void(const msg::RequestKeyframe&)> askForKeyFrame;
  };

  explicit VideoSink(Callbacks callbacks, double askInterval = defaultAskInterval);

  // One frame as it arrived. `sequence` is the route's frame sequence (none when the frame
  // came without one); `now` is monotonic seconds, for spacing the asks.
  Outcome take(const VideoFrameData& frame, std::optional<std::uint32_t> sequence, double now);
  // The host opened a new media socket: its frame sequence starts again at 0. The stream
  // itself goes on.
  void restartSequence() { lastSequence_.reset(); }

  bool isWaitingForKeyFrame() const { return waiting_; }
  // Presentation time of the newest key frame written; what an ask names.
  std::optional<double> newestKeyFrame() const { return newestKeyFrame_; }
  const Counters& counters() const { return counters_; }

  // A frame in Annex B form: its parameter sets (key frames only), then its NAL units, each
  // behind a 4-byte start code. None when the frame's length prefixes do not add up.
  static std::optional<Bytes> annexB(const VideoFrameData& frame);

 private:
  Outcome drop(double now);
  void ask(double now);

  Callbacks callbacks_;
  double askInterval_;
  bool waiting_ = true;
  std::optional<std::uint32_t> lastSequence_;
  std::optional<double> lastAskAt_;
  std::optional<double> newestKeyFrame_;  // presentation time of the newest key frame written
  Counters counters_;
};

}  // namespace tavrel
