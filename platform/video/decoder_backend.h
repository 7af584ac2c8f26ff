#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "platform/video/media_time.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video/video_status.h"

namespace tavrel {

// The HEVC decompression session under the media layer's decoder.
//
// Life of a session:
//   1. DecoderBackend::makeFormatDescription(parameterSets) from the VPS/SPS/PPS that ride
//      on a key frame.
//   2. DecoderBackend::createSession(format, options).
//   3. decode(sample, timing, handler) per received frame; each accepted frame is answered
//      once, on the session's output thread, through its handler.
//   4. waitForPendingFrames() to let the frames inside finish; invalidate() to end it.
//
// Threads: every call is thread-safe and may be made from inside a handler, except
// waitForPendingFrames(), which answers `wouldDeadlock` there. Handlers run on the session's
// own output thread, one at a time, in submission order (a handler may run before
// decode() has returned to its caller); never on the caller's thread.
//
// Lifetime and invalidate(): after invalidate() returns no handler is called any more.
// Frames not answered by then are dropped: their handlers are destroyed uncalled. It does
// not wait for frames inside the decoder (call waitForPendingFrames() first for that), but
// it does wait for a handler that is running on the output thread to return, so the caller
// must not hold a lock that a handler takes; called from inside a handler it returns at
// once and that handler is the last one. Destroying a session invalidates it. Calls after
// invalidate() answer VideoStatus::invalidSession.

// What a session decodes: an HEVC stream whose samples carry NAL units behind 4-byte
// lengths, described by its parameter sets.
struct HevcFormatDescription {
  // At most three (VPS, SPS, PPS as they came), none empty.
  std::vector<Bytes> parameterSets;
  int nalUnitLengthSize = 4;
  bool operator==(const HevcFormatDescription&) const = default;
};

struct DecodeTiming {
  MediaTime presentationTime;  // the media layer uses a timescale of 600
  MediaTime decodeTime;
  MediaTime duration;
  bool operator==(const DecodeTiming&) const = default;
};

struct DecodedPicture {
  std::shared_ptr<const PixelBuffer> picture;  // NV12 or I420, as the session was asked
  MediaTime presentationTime;                  // the frame's, as given to decode()
};

// The answer for one frame: `ok` with a picture; `ok` without one when the sample held no
// picture to show (parameter sets only, or a picture the decoder dropped); otherwise the
// failure, e.g. `decodeFailed` for a damaged frame (missing references included).
using DecodeHandler = std::function<void(VideoStatus status, std::optional<DecodedPicture> picture)>;

struct DecoderSessionOptions {
  PixelFormat outputFormat = PixelFormat::nv12;
  bool operator==(const DecoderSessionOptions&) const = default;
};

class DecoderSession {
 public:
  virtual ~DecoderSession() = default;

  // Submits one length-prefixed sample. Every length prefix is checked against the sample
  // first: a malformed sample (empty, a prefix past the end, a zero-length or headerless NAL
  // unit) answers `badData` at once and the handler is not called. When the answer is not
  // `ok` the frame was refused; otherwise the handler is called exactly once (unless the
  // session is invalidated first). The bytes are copied; `sample` may be reused afterwards.
  virtual VideoStatus decode(ByteView sample, const DecodeTiming& timing, DecodeHandler handler) = 0;

  // Blocks until every frame submitted before the call has been answered. A picture the
  // decoder still held back for reordering is pushed out by this.
  virtual VideoStatus waitForPendingFrames() = 0;

  // See the notes at the top of this file.
  virtual void invalidate() = 0;
};

// Makes format descriptions and sessions. Thread-safe; shared by every decoder.
class DecoderBackend {
 public:
  virtual ~DecoderBackend() = default;
  virtual std::string_view name() const = 0;

  // A description from the parameter sets as they came with a key frame: all of them when
  // there are one or two, the first three when there are more. Fails with `badParameter`
  // for an empty list or an empty parameter set and `badData` for one without a valid NAL
  // header or of a type other than VPS, SPS or PPS.
  virtual std::expected<HevcFormatDescription, VideoStatus> makeFormatDescription(
      std::span<const Bytes> parameterSets);

  // `badData` when the backend cannot make sense of the parameter sets.
  virtual std::expected<std::unique_ptr<DecoderSession>, VideoStatus> createSession(
      const HevcFormatDescription& format, const DecoderSessionOptions& options) = 0;
};

}  // namespace tavrel
