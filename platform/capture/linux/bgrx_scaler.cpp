#include "platform/capture/linux/bgrx_scaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/video/linux/picture_scaler.h"

namespace tavrel {

BgrxScaler::~BgrxScaler() { sws_freeContext(context_); }

bool BgrxScaler::scale(const std::uint8_t* pixels, int stride, int width, int height, PixelBuffer& out, int flags) {
  if (!context_ || inWidth_ != width || inHeight_ != height || outWidth_ != out.width() ||
      outHeight_ != out.height() || outFormat_ != out.format() || flags_ != flags) {
    sws_freeContext(context_);
    context_ = sws_getContext(width, height, AV_PIX_FMT_BGR0, out.width(), out.height(),
                              static_cast<AVPixelFormat>(PictureScaler::avPixelFormat(out.format())), flags, nullptr,
                              nullptr, nullptr);
    if (!context_) return false;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    inWidth_ = width;
    inHeight_ = height;
    outWidth_ = out.width();
    outHeight_ = out.height();
    outFormat_ = out.format();
    flags_ = flags;
  }
  const std::uint8_t* src[1] = {pixels};
  const int srcStride[1] = {stride};
  std::uint8_t* dst[3] = {out.plane(0), out.plane(1), out.planeCount() > 2 ? out.plane(2) : nullptr};
  const int dstStride[3] = {out.stride(0), out.stride(1), out.planeCount() > 2 ? out.stride(2) : 0};
  return sws_scale(context_, src, srcStride, 0, height, dst, dstStride) > 0;
}

}  // namespace tavrel
