#include "host/capture/live_configuration.h"

#include <array>
#include <cmath>

#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

bool sameSize(const Size& a, double scaleA, const Size& b, double scaleB) {
  return std::abs(a.width - b.width) < 1 && std::abs(a.height - b.height) < 1 && std::abs(scaleA - scaleB) < 0.01;
}

bool sameConfiguration(const LiveConfiguration& a, const LiveConfiguration& b) {
  return sameSize(a.pointSize, a.pixelScale, b.pointSize, b.pixelScale) && a.frameRate == b.frameRate &&
         a.showsCursor == b.showsCursor;
}

std::string configurationSummary(const LiveConfiguration& c) {
  const std::array<FormatArg, 5> args{FormatArg(c.pointSize.width), FormatArg(c.pointSize.height),
                                      FormatArg(c.pixelScale), FormatArg(c.frameRate),
                                      FormatArg(c.showsCursor ? "in" : "out")};
  return TavrelLogSink::render("%.0f×%.0f pt @%.0fx %d fps, cursor %@", args);
}

std::string configurationChanges(const LiveConfiguration& from, const LiveConfiguration& to) {
  std::string out;
  auto add = [&](const char* word) {
    if (!out.empty()) out += "+";
    out += word;
  };
  if (!sameSize(from.pointSize, from.pixelScale, to.pointSize, to.pixelScale)) add("size");
  if (from.frameRate != to.frameRate) add("rate");
  if (from.showsCursor != to.showsCursor) add("cursor");
  return out;
}

std::optional<int> evenPixels(double points, double scale) {
  const double product = points * scale;
  if (!std::isfinite(product) || std::abs(product) >= 9.2e18) return std::nullopt;
  const auto rounded = static_cast<std::int64_t>(std::round(product));  // half away from zero
  const std::int64_t even = std::max<std::int64_t>(rounded - rounded % 2, 2);
  if (even > PixelBuffer::kMaxSide) return std::nullopt;
  return static_cast<int>(even);
}

std::optional<StreamConfiguration> makeStreamConfiguration(const Size& pointSize, double scale, std::int32_t frameRate,
                                                           bool showsCursor, bool wholeDisplaySource,
                                                           PixelFormat pixelFormat) {
  const auto width = evenPixels(pointSize.width, scale);
  const auto height = evenPixels(pointSize.height, scale);
  if (!width || !height) return std::nullopt;
  StreamConfiguration c;
  if (!wholeDisplaySource) c.sourceRect = DisplayRect{0, 0, pointSize.width, pointSize.height};
  c.width = *width;
  c.height = *height;
  c.minimumFrameInterval = MediaTime::make(1, std::max<std::int32_t>(frameRate, 1));
  c.pixelFormat = pixelFormat;
  c.colorMatrix = CaptureColorMatrix::bt709;
  c.showsCursor = showsCursor;
  c.queueDepth = 8;
  return c;
}

bool ConfigurationWaiter::metBy(const LiveConfiguration& c) const {
  if (const auto* cursor = std::get_if<bool>(&wants)) return c.showsCursor == *cursor;
  const auto& size = std::get<SizeWant>(wants);
  return sameSize(c.pointSize, c.pixelScale, size.pointSize, size.pixelScale);
}

}  // namespace tavrel
