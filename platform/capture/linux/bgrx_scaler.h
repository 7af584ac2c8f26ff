#pragma once

#include <cstdint>

#include "platform/video/pixel_buffer.h"

struct SwsContext;

namespace tavrel {

// Scales and converts a captured BGRX picture into a video picture: full-range RGB in,
// video-range BT.709 out. Keeps one conversion context per shape, made again only when the
// shape changes, with the colour matrix set each time it is made. Not sws_getCachedContext:
// libswscale records a BGR0 source as BGRA, so a cached context never matched and was made
// again for every picture, and one made again at the freed one's address kept the library's
// default BT.601 matrix (its address said it was the one already set up).
class BgrxScaler {
 public:
  BgrxScaler() = default;
  BgrxScaler(const BgrxScaler&) = delete;
  BgrxScaler& operator=(const BgrxScaler&) = delete;
  ~BgrxScaler();

  // `flags` are libswscale's (the filter); false when no context could be made.
  bool scale(const std::uint8_t* pixels, int stride, int width, int height, PixelBuffer& out, int flags);

 private:
  SwsContext* context_ = nullptr;
  int inWidth_ = 0;
  int inHeight_ = 0;
  int outWidth_ = 0;
  int outHeight_ = 0;
  PixelFormat outFormat_ = PixelFormat::nv12;
  int flags_ = 0;
};

}  // namespace tavrel
