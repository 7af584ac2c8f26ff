#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/byte_buffer.h"
#include "platform/video/video_status.h"

namespace tavrel {

// HEVC NAL unit helpers for the two framings in use: samples carry NAL units each behind a
// 4-byte big-endian length (no start codes), the decoder library wants Annex B start codes.
namespace hevc {

inline constexpr std::size_t kLengthPrefixSize = 4;

// NAL unit types this layer looks at.
enum NalType : int {
  kTrailR = 1,
  kBlaWLp = 16,     // first intra random-access point type
  kIdrWRadl = 19,
  kIdrNLp = 20,
  kCraNut = 21,     // last intra random-access point type
  kVps = 32,
  kSps = 33,
  kPps = 34,
  kPrefixSei = 39,
};

// The type in a NAL unit's 2-byte header, or -1 when there is no valid header (too short,
// or the forbidden bit set).
int nalType(ByteView nal);
// A picture that can be decoded without earlier ones (IDR, CRA, BLA).
inline bool isIrap(int type) { return type >= kBlaWLp && type <= kCraNut; }

// Splits a length-prefixed sample into its NAL units (views into `sample`). Every prefix is
// checked against the bytes that are there before it is followed: a prefix running past the
// end, fewer than 4 bytes left for a prefix, a zero length or a NAL unit without a valid
// header is `badData`; an empty sample is `badData` too.
std::expected<std::vector<ByteView>, VideoStatus> splitLengthPrefixed(ByteView sample);

// Appends `nal` behind its 4-byte big-endian length.
void appendLengthPrefixed(Bytes& out, ByteView nal);
// Appends `nal` behind a 4-byte start code (00 00 00 01).
void appendAnnexB(Bytes& out, ByteView nal);

// The sample rewritten with start codes; fails as splitLengthPrefixed does.
std::expected<Bytes, VideoStatus> lengthPrefixedToAnnexB(ByteView sample);

// Whether any NAL unit of a (valid) length-prefixed sample is an intra random-access point.
bool containsIrap(ByteView sample);

}  // namespace hevc
}  // namespace tavrel
