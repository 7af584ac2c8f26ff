#include "platform/camera/camera_picture_fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrel {

std::shared_ptr<const PixelBuffer> fitCameraPicture(const std::shared_ptr<const PixelBuffer>& source, int width,
                                                    int height, PictureScaler& scaler) {
  if (!source) return nullptr;
  if (source->sameLayout(PixelFormat::i420, width, height)) return source;
  auto fitted = PixelBuffer::make(PixelFormat::i420, width, height);
  if (!fitted) return nullptr;
  // A decoder's picture of the camera's own size only changes layout: copied plane by plane,
  // the chroma pairs split, which costs a fraction of a scaler's pass.
  if (source->sameLayout(PixelFormat::nv12, width, height)) {
    for (int row = 0; row < height; ++row) {
      std::memcpy(fitted->plane(0) + static_cast<std::ptrdiff_t>(row) * fitted->stride(0),
                  source->plane(0) + static_cast<std::ptrdiff_t>(row) * source->stride(0),
                  static_cast<std::size_t>(width));
    }
    for (int row = 0; row < source->planeHeight(1); ++row) {
      const std::uint8_t* pairs = source->plane(1) + static_cast<std::ptrdiff_t>(row) * source->stride(1);
      std::uint8_t* cb = fitted->plane(1) + static_cast<std::ptrdiff_t>(row) * fitted->stride(1);
      std::uint8_t* cr = fitted->plane(2) + static_cast<std::ptrdiff_t>(row) * fitted->stride(2);
      for (int x = 0; x < fitted->planeRowBytes(1); ++x) {
        cb[x] = pairs[2 * x];
        cr[x] = pairs[2 * x + 1];
      }
    }
    return fitted;
  }
  fitted->fill(16, 128, 128);
  const double scale = std::min(static_cast<double>(width) / source->width(), static_cast<double>(height) / source->height());
  // Even sizes and offsets keep the chroma planes aligned with the luma.
  const int w = std::clamp(static_cast<int>(std::lround(source->width() * scale / 2)) * 2, 2, width / 2 * 2);
  const int h = std::clamp(static_cast<int>(std::lround(source->height() * scale / 2)) * 2, 2, height / 2 * 2);
  const int x = (width - w) / 4 * 2, y = (height - h) / 4 * 2;
  const std::array<std::uint8_t*, 3> planes = {
      fitted->plane(0) + static_cast<std::ptrdiff_t>(y) * fitted->stride(0) + x,
      fitted->plane(1) + static_cast<std::ptrdiff_t>(y / 2) * fitted->stride(1) + x / 2,
      fitted->plane(2) + static_cast<std::ptrdiff_t>(y / 2) * fitted->stride(2) + x / 2};
  const std::array<int, 3> strides = {fitted->stride(0), fitted->stride(1), fitted->stride(2)};
  auto region = PixelBuffer::wrap(PixelFormat::i420, w, h, planes, strides, fitted);
  if (!region || !scaler.scale(*source, *region, PictureScaler::Filter::bilinear)) return nullptr;
  return fitted;
}

}  // namespace tavrel
