#include "platform/imaging/linux/codec_still_encoder.h"

#include <turbojpeg.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/video/linux/picture_scaler.h"

namespace tavrel {

namespace {

std::optional<Bytes> encodeJPEG(const RGBPicture& picture, double quality) {
  tjhandle compressor = tjInitCompress();
  if (!compressor) return std::nullopt;
  unsigned char* file = nullptr;
  unsigned long size = 0;
  const int level = std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
  const int status = tjCompress2(compressor, picture.rgb.data(), picture.width, picture.width * 3, picture.height,
                                 TJPF_RGB, &file, &size, TJSAMP_420, level, 0);
  std::optional<Bytes> out;
  if (status == 0 && file && size > 0) out = Bytes(file, file + size);
  if (file) tjFree(file);
  tjDestroy(compressor);
  return out;
}

}  // namespace

std::pair<int, int> CodecStillEncoder::scaledSize(int width, int height, int longestSide) {
  const double factor = static_cast<double>(longestSide) / std::max(width, height);
  if (!(factor < 1)) return {width, height};
  // The scaled extent rounded outwards, as an integral rectangle is; the small allowance keeps
  // an exact product such as 5120 x 0.25 from growing by a pixel through rounding.
  const auto side = [factor](int length) {
    return std::max(1, static_cast<int>(std::ceil(length * factor - 1e-6)));
  };
  return {std::min(width, side(width)), std::min(height, side(height))};
}

std::optional<RGBPicture> CodecStillEncoder::scale(const PixelBuffer& frame, int longestSide) {
  if (frame.width() <= 0 || frame.height() <= 0 || longestSide <= 0) return std::nullopt;
  const auto [width, height] = scaledSize(frame.width(), frame.height(), longestSide);
  SwsContext* context =
      sws_getContext(frame.width(), frame.height(), static_cast<AVPixelFormat>(PictureScaler::avPixelFormat(frame.format())),
                     width, height, AV_PIX_FMT_RGB24, SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  if (!context) return std::nullopt;
  // From video-range BT.709 (the capture's) to full-range RGB (what image files hold).
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(context, bt709, 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  RGBPicture picture;
  picture.width = width;
  picture.height = height;
  picture.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  const std::uint8_t* source[4] = {frame.plane(0), frame.plane(1), frame.planeCount() > 2 ? frame.plane(2) : nullptr,
                                   nullptr};
  const int sourceStrides[4] = {frame.stride(0), frame.stride(1), frame.planeCount() > 2 ? frame.stride(2) : 0, 0};
  std::uint8_t* destination[4] = {picture.rgb.data(), nullptr, nullptr, nullptr};
  const int destinationStrides[4] = {width * 3, 0, 0, 0};
  const int rows = sws_scale(context, source, sourceStrides, 0, frame.height(), destination, destinationStrides);
  sws_freeContext(context);
  if (rows != height) return std::nullopt;
  return picture;
}

std::optional<Bytes> CodecStillEncoder::encode(const RGBPicture& picture, StillFormat format, double quality) {
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.rgb.size() != static_cast<std::size_t>(picture.width) * picture.height * 3) {
    return std::nullopt;
  }
  // No HEIC writer: Debian 12's libheif leaks about 1 KB of x265's memory with every image it
  // writes, which a long-running host cannot afford. A HEIC still is refused, and the caller
  // falls back to JPEG.
  if (format == StillFormat::heic) return std::nullopt;
  return encodeJPEG(picture, quality);
}

}  // namespace tavrel
