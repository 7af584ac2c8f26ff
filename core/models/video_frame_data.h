#pragma once

#include <cstdint>
#include <vector>

#include "base/byte_buffer.h"

namespace tavrel {

// One encoded HEVC picture as it travels between host and client. `bufferData` is shared
// bytes so that a received frame keeps pointing into the datagram or stream buffer it
// arrived in instead of being copied out of it.
struct VideoFrameData {
  // Parameter set units in format-description order, without start codes; empty on
  // frames that are not key frames.
  std::vector<Bytes> parameterSets;
  // NAL units, each preceded by its 4-byte big-endian length.
  ByteBuffer bufferData;
  double presentationTime = 0;
  double decodeTime = 0;
  double duration = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool isKeyFrame = false;
  double captureOriginX = 0;
  double captureOriginY = 0;
  double captureWidthPoints = 0;
  double captureHeightPoints = 0;

  bool operator==(const VideoFrameData&) const = default;
};

}  // namespace tavrel
