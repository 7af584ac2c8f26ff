#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/byte_buffer.h"
#include "platform/video/pixel_buffer.h"

namespace tavrel {

enum class StillFormat : std::uint8_t { jpeg, heic };

// A picture ready to be written as a still: 8-bit RGB, three bytes a pixel, row after row.
struct RGBPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  bool operator==(const RGBPicture&) const = default;
};

// Makes still pictures of captured frames: scales a frame down and writes it as one image
// file. Safe from any thread; each call stands alone.
class StillEncoder {
 public:
  virtual ~StillEncoder() = default;
  // The frame (video-range BT.709, as the capture makes it) in full-range RGB, scaled so that
  // its longer side is at most `longestSide` pixels; never enlarged. None for an empty frame or
  // a conversion that cannot be set up.
  virtual std::optional<RGBPicture> scale(const PixelBuffer& frame, int longestSide) = 0;
  // The picture as a JPEG or HEIC file at `quality` (0 to 1, lossy); none when it cannot be
  // written in that format (a backend may write no HEIC at all).
  virtual std::optional<Bytes> encode(const RGBPicture& picture, StillFormat format, double quality) = 0;
};

// libswscale for the scaling and libjpeg-turbo for JPEG; no HEIC.
std::shared_ptr<StillEncoder> makeStillEncoder();

}  // namespace tavrel
