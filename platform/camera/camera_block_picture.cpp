#include "platform/camera/camera_block_picture.h"

#include <algorithm>
#include <cstring>

namespace tavrel {

std::shared_ptr<PixelBuffer> cameraBlockPicture(CameraBlockLayout layout, int width, int height, int maxSide,
                                                const std::uint8_t* data, std::size_t size, int stride) {
  if (!data || width < 2 || height < 2 || width > maxSide || height > maxSide) return nullptr;
  // The block is measured before the picture is made: a short one costs no allocation.
  if (layout == CameraBlockLayout::i420) {
    const std::size_t luma = static_cast<std::size_t>(std::max(stride, width));
    const std::size_t chroma = (luma + 1) / 2;
    const std::size_t chromaRows = static_cast<std::size_t>((height + 1) / 2);
    if (size < luma * static_cast<std::size_t>(height) + 2 * chroma * chromaRows) return nullptr;
    auto picture = PixelBuffer::make(PixelFormat::i420, width, height);
    if (!picture) return nullptr;
    const std::uint8_t* at = data;
    for (int plane = 0; plane < 3; ++plane) {
      const std::size_t rowStride = plane == 0 ? luma : chroma;
      for (int row = 0; row < picture->planeHeight(plane); ++row) {
        std::memcpy(picture->plane(plane) + static_cast<std::ptrdiff_t>(row) * picture->stride(plane), at,
                    static_cast<std::size_t>(picture->planeRowBytes(plane)));
        at += rowStride;
      }
    }
    return picture;
  }
  // Chroma from the even rows.
  const std::size_t rowBytes = static_cast<std::size_t>(std::max(stride, width * 2));
  if (size < rowBytes * static_cast<std::size_t>(height)) return nullptr;
  auto picture = PixelBuffer::make(PixelFormat::i420, width, height);
  if (!picture) return nullptr;
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* in = data + static_cast<std::ptrdiff_t>(row) * static_cast<std::ptrdiff_t>(rowBytes);
    std::uint8_t* y = picture->plane(0) + static_cast<std::ptrdiff_t>(row) * picture->stride(0);
    for (int x = 0; x < width; ++x) y[x] = in[2 * x];
    if (row % 2 != 0) continue;
    std::uint8_t* u = picture->plane(1) + static_cast<std::ptrdiff_t>(row / 2) * picture->stride(1);
    std::uint8_t* v = picture->plane(2) + static_cast<std::ptrdiff_t>(row / 2) * picture->stride(2);
    for (int x = 0; x + 1 < width; x += 2) {
      u[x / 2] = in[2 * x + 1];
      v[x / 2] = in[2 * x + 3];
    }
  }
  return picture;
}

}  // namespace tavrel
