#include "platform/pipewire/pipewire_video_format.h"

#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <cstring>

namespace tavrel {

std::optional<PipeWireVideoFormat> PipeWireVideoFormat::read(const spa_pod* param, int maxSide) {
  if (!param) return std::nullopt;
  std::uint32_t mediaType = 0;
  std::uint32_t mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
    return std::nullopt;
  }
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return std::nullopt;
  const auto side = static_cast<std::uint32_t>(maxSide);
  if (info.size.width < 1 || info.size.height < 1 || info.size.width > side || info.size.height > side) {
    return std::nullopt;
  }
  // The parser stores the peer's id as it came into an enum field, which may hold none of the
  // enum's values; read as the number it is.
  std::uint32_t format = 0;
  static_assert(sizeof format == sizeof info.format);
  std::memcpy(&format, &info.format, sizeof format);
  return PipeWireVideoFormat{format, static_cast<int>(info.size.width), static_cast<int>(info.size.height)};
}

std::optional<PipeWireVideoFormat::Area> PipeWireVideoFormat::clip(std::int32_t x, std::int32_t y,
                                                                  std::uint32_t regionWidth,
                                                                  std::uint32_t regionHeight) const {
  // In 64 bits: the far edge of a region near the end of the int range is beyond it.
  const std::int64_t x0 = std::clamp<std::int64_t>(x, 0, width);
  const std::int64_t y0 = std::clamp<std::int64_t>(y, 0, height);
  const std::int64_t x1 = std::clamp<std::int64_t>(std::int64_t{x} + regionWidth, 0, width);
  const std::int64_t y1 = std::clamp<std::int64_t>(std::int64_t{y} + regionHeight, 0, height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return Area{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

}  // namespace tavrel
