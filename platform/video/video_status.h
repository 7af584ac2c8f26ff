#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace tavrel {

// Outcome of a video session call or of one frame. The values are stable signed 32-bit
// codes so that the media layer can carry them in its errors and log lines unchanged.
enum class VideoStatus : std::int32_t {
  ok = 0,
  // The session is gone: invalidated, or broken beyond use. Frames keep failing with this
  // until the owner builds a new session.
  invalidSession = -12903,
  // An argument the session cannot take (size, property value, empty sample, ...).
  badParameter = -13001,
  // A property or format this backend does not offer.
  unsupported = -13002,
  // Memory or a library object could not be made.
  allocationFailed = -13003,
  // The encoder failed on a frame.
  encodeFailed = -13004,
  // The decoder failed on a frame, or produced a picture it marked as damaged.
  decodeFailed = -13005,
  // Malformed input: a NAL length prefix past the end of the sample, a zero-length or
  // headerless NAL unit, unreadable parameter sets.
  badData = -13006,
  // The call would wait on the thread that would have to answer it (made from a callback).
  wouldDeadlock = -13007,
};

constexpr std::int32_t code(VideoStatus status) { return static_cast<std::int32_t>(status); }

// A short lower-case name for log lines ("invalidSession", ...).
std::string_view videoStatusName(VideoStatus status);
std::ostream& operator<<(std::ostream& out, VideoStatus status);

}  // namespace tavrel
