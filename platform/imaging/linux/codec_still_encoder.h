#pragma once

#include "platform/imaging/still_encoder.h"

namespace tavrel {

// Scales with libswscale (area averaging) and writes JPEG with libjpeg-turbo. It writes no HEIC
// (see encode()): a HEIC still is refused, so its caller falls back to JPEG.
class CodecStillEncoder final : public StillEncoder {
 public:
  std::optional<RGBPicture> scale(const PixelBuffer& frame, int longestSide) override;
  std::optional<Bytes> encode(const RGBPicture& picture, StillFormat format, double quality) override;

  // The size `width` x `height` takes when its longer side is held to `longestSide`: the
  // scaled extent rounded outwards, at least 1, never larger than the frame.
  static std::pair<int, int> scaledSize(int width, int height, int longestSide);
};

}  // namespace tavrel
