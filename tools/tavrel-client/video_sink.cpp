#include "tools/tavrel-client/video_sink.h"

#include "platform/video/hevc_nal_units.h"

namespace tavrel {

VideoSink::VideoSink(Callbacks callbacks, double askInterval)
    : callbacks_(std::move(callbacks)), askInterval_(askInterval) {}

std::optional<Bytes> VideoSink::annexB(const VideoFrameData& frame) {
  auto units = hevc::splitLengthPrefixed(frame.bufferData);
  if (!units) return std::nullopt;
  Bytes out;
  out.reserve(frame.bufferData.size() + 64);
  if (frame.isKeyFrame) {
    for (const Bytes& set : frame.parameterSets) hevc::appendAnnexB(out, set);
  }
  for (ByteView unit : *units) hevc::appendAnnexB(out, unit);
  return out;
}

VideoSink::Outcome VideoSink::take(const VideoFrameData& frame, std::optional<std::uint32_t> sequence, double now) {
  if (sequence) {
    // Unsigned arithmetic: the sequence wraps from 2^32 - 1 to 0.
    if (lastSequence_ && static_cast<std::uint32_t>(*sequence - *lastSequence_) != 1) {
      ++counters_.gaps;
      if (!waiting_) {
        waiting_ = true;
        lastAskAt_.reset();
      }
    }
    lastSequence_ = sequence;
  }
  if (waiting_ && !frame.isKeyFrame) return drop(now);

  auto bytes = annexB(frame);
  if (!bytes) {
    // The frames after it refer to a picture the player never saw.
    ++counters_.framesDropped;
    if (!waiting_) {
      waiting_ = true;
      lastAskAt_.reset();
    }
    ask(now);
    return Outcome::badFrame;
  }
  if (!callbacks_.write || !callbacks_.write(*bytes)) return Outcome::outputFailed;
  waiting_ = false;
  lastAskAt_.reset();
  ++counters_.framesWritten;
  counters_.bytesWritten += static_cast<std::int64_t>(bytes->size());
  if (frame.isKeyFrame) {
    ++counters_.keyFramesWritten;
    newestKeyFrame_ = frame.presentationTime;
  }
  return Outcome::written;
}

VideoSink::Outcome VideoSink::drop(double now) {
  ++counters_.framesDropped;
  ask(now);
  return Outcome::waitingForKeyFrame;
}

void VideoSink::ask(double now) {
  if (lastAskAt_ && now - *lastAskAt_ < askInterval_) return;
  lastAskAt_ = now;
  ++counters_.keyFrameAsks;
  if (callbacks_.askForKeyFrame) callbacks_.askForKeyFrame(msg::RequestKeyframe{newestKeyFrame_});
}

}  // namespace tavrel
