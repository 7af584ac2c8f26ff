#include "host/displays/frame_cropper.h"

#include <algorithm>
#include <cstring>

#include "platform/video/pixel_buffer.h"

namespace tavrel {

namespace {

FrameCropper::PlaneView viewOf(const PixelBuffer& buffer, int plane, int bytesPerPixel) {
  if (plane < 0 || plane >= buffer.planeCount() || bytesPerPixel <= 0) return {};
  return {const_cast<std::uint8_t*>(buffer.plane(plane)), buffer.planeRowBytes(plane) / bytesPerPixel,
          buffer.planeHeight(plane), buffer.stride(plane)};
}

std::uint8_t* rowOf(const FrameCropper::PlaneView& view, std::int64_t row) { return view.data + row * view.bytesPerRow; }

constexpr std::uint8_t kBlackLuma = 16;
constexpr std::uint8_t kBlackChroma = 128;

// Cb and Cr of chroma sample (x, y) of either layout's picture.
struct ChromaPair {
  std::uint8_t cb = kBlackChroma;
  std::uint8_t cr = kBlackChroma;
};

ChromaPair chromaAt(const PixelBuffer& picture, std::int64_t x, std::int64_t y) {
  if (picture.format() == PixelFormat::nv12) {
    const std::uint8_t* pair = picture.plane(1) + y * picture.stride(1) + 2 * x;
    return {pair[0], pair[1]};
  }
  return {picture.plane(1)[y * picture.stride(1) + x], picture.plane(2)[y * picture.stride(2) + x]};
}

void setChroma(PixelBuffer& picture, std::int64_t x, std::int64_t y, ChromaPair value) {
  if (picture.format() == PixelFormat::nv12) {
    std::uint8_t* pair = picture.plane(1) + y * picture.stride(1) + 2 * x;
    pair[0] = value.cb;
    pair[1] = value.cr;
    return;
  }
  picture.plane(1)[y * picture.stride(1) + x] = value.cb;
  picture.plane(2)[y * picture.stride(2) + x] = value.cr;
}

// Chroma between layouts: no row copy fits, so sample by sample. Only a capture and an
// encoder that disagree on the layout come here.
void cropChromaAcrossLayouts(const PixelBuffer& source, PixelBuffer& destination, std::int64_t originX,
                             std::int64_t originY) {
  const std::int64_t sourceWidth = (source.width() + 1) / 2;
  const std::int64_t sourceHeight = source.planeHeight(1);
  const std::int64_t width = (destination.width() + 1) / 2;
  for (std::int64_t y = 0; y < destination.planeHeight(1); ++y) {
    const std::int64_t sy = originY + y;
    const bool rowInside = sy >= 0 && sy < sourceHeight;
    for (std::int64_t x = 0; x < width; ++x) {
      const std::int64_t sx = originX + x;
      setChroma(destination, x, y, rowInside && sx >= 0 && sx < sourceWidth ? chromaAt(source, sx, sy) : ChromaPair{});
    }
  }
}

}  // namespace

bool FrameCropper::cropPicture(const PixelBuffer& source, PixelBuffer& destination, std::int64_t originX,
                               std::int64_t originY) const {
  if (originX % 2 != 0 || originY % 2 != 0) return false;
  if (!crop(source, destination, 0, 1, originX, originY, kBlackLuma)) return false;
  const std::int64_t chromaX = originX / 2;
  const std::int64_t chromaY = originY / 2;
  if (source.format() != destination.format()) {
    cropChromaAcrossLayouts(source, destination, chromaX, chromaY);
    return true;
  }
  if (source.format() == PixelFormat::nv12) return crop(source, destination, 1, 2, chromaX, chromaY, kBlackChroma);
  return crop(source, destination, 1, 1, chromaX, chromaY, kBlackChroma) &&
         crop(source, destination, 2, 1, chromaX, chromaY, kBlackChroma);
}

bool FrameCropper::crop(const PixelBuffer& source, PixelBuffer& destination, int plane, int bytesPerPixel,
                        std::int64_t originX, std::int64_t originY, std::uint8_t fill) const {
  return cropPlane(viewOf(source, plane, bytesPerPixel), viewOf(destination, plane, bytesPerPixel), bytesPerPixel,
                   originX, originY, fill);
}

bool FrameCropper::cropPlane(const PlaneView& source, const PlaneView& destination, int bytesPerPixel,
                             std::int64_t originX, std::int64_t originY, std::uint8_t fill) const {
  const std::int64_t W = source.width, H = source.height, w = destination.width, h = destination.height;
  const std::int64_t b = bytesPerPixel;
  if (W <= 0 || H <= 0 || w <= 0 || h <= 0 || b <= 0) return false;
  if (source.data == nullptr || destination.data == nullptr) return false;
  // Every row must hold its samples; sizes come from outside, so the products are 64-bit and bounded.
  constexpr std::int64_t kMaxSide = std::int64_t{1} << 24;
  if (W > kMaxSide || w > kMaxSide || H > kMaxSide || h > kMaxSide || b > 16) return false;
  if (source.bytesPerRow < W * b || destination.bytesPerRow < w * b) return false;
  if (originX < -kMaxSide || originX > kMaxSide || originY < -kMaxSide || originY > kMaxSide) return false;

  const std::int64_t rowLength = w * b;
  const std::int64_t left = std::max<std::int64_t>(originX, 0);
  const std::int64_t top = std::max<std::int64_t>(originY, 0);
  const std::int64_t right = std::min(originX + w, W);
  const std::int64_t bottom = std::min(originY + h, H);

  auto fillRows = [&](std::int64_t first, std::int64_t count) {
    if (count <= 0) return;
    if (destination.bytesPerRow == rowLength) {
      std::memset(rowOf(destination, first), fill, static_cast<std::size_t>(count * rowLength));
      return;
    }
    for (std::int64_t row = first; row < first + count; ++row) {
      std::memset(rowOf(destination, row), fill, static_cast<std::size_t>(rowLength));
    }
  };

  if (left >= right || top >= bottom) {
    fillRows(0, h);
    return true;
  }

  const std::int64_t topMargin = top - originY;
  const std::int64_t clippedHeight = bottom - top;
  const std::int64_t clippedWidth = right - left;
  const std::int64_t leftMargin = left - originX;
  const bool inside = originX >= 0 && originY >= 0 && originX + w <= W && originY + h <= H;
  if (!inside) {
    fillRows(0, topMargin);
    fillRows(topMargin + clippedHeight, h - topMargin - clippedHeight);
    const std::int64_t rightStart = (leftMargin + clippedWidth) * b;
    for (std::int64_t row = topMargin; row < topMargin + clippedHeight; ++row) {
      std::uint8_t* line = rowOf(destination, row);
      if (leftMargin > 0) std::memset(line, fill, static_cast<std::size_t>(leftMargin * b));
      if (rightStart < rowLength) std::memset(line + rightStart, fill, static_cast<std::size_t>(rowLength - rightStart));
    }
  }
  for (std::int64_t i = 0; i < clippedHeight; ++i) {
    std::memcpy(rowOf(destination, topMargin + i) + leftMargin * b, rowOf(source, top + i) + left * b,
                static_cast<std::size_t>(clippedWidth * b));
  }
  return true;
}

}  // namespace tavrel
