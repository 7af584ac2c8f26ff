#include "platform/video/linux/picture_scaler.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tavrel {

PictureScaler::~PictureScaler() { sws_freeContext(context_); }

int PictureScaler::avPixelFormat(PixelFormat format) {
  return format == PixelFormat::nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
}

bool PictureScaler::scale(const PixelBuffer& source, PixelBuffer& destination, Filter filter) {
  std::array<const std::uint8_t*, 4> planes{};
  std::array<int, 4> strides{};
  for (int i = 0; i < source.planeCount(); ++i) {
    planes[i] = source.plane(i);
    strides[i] = source.stride(i);
  }
  return scale(planes, strides, source.width(), source.height(), avPixelFormat(source.format()), destination, filter);
}

bool PictureScaler::scale(const std::array<const std::uint8_t*, 4>& planes, const std::array<int, 4>& strides,
                          int width, int height, int avPixelFormat, PixelBuffer& destination, Filter filter) {
  const int flags = filter == Filter::area ? SWS_AREA : SWS_BILINEAR;
  context_ = sws_getCachedContext(context_, width, height, static_cast<AVPixelFormat>(avPixelFormat),
                                  destination.width(), destination.height(),
                                  static_cast<AVPixelFormat>(PictureScaler::avPixelFormat(destination.format())),
                                  flags, nullptr, nullptr, nullptr);
  if (context_ == nullptr) return false;
  std::array<std::uint8_t*, 4> outPlanes{};
  std::array<int, 4> outStrides{};
  for (int i = 0; i < destination.planeCount(); ++i) {
    outPlanes[i] = destination.plane(i);
    outStrides[i] = destination.stride(i);
  }
  const int rows = sws_scale(context_, planes.data(), strides.data(), 0, height, outPlanes.data(), outStrides.data());
  return rows > 0;
}

}  // namespace tavrel
