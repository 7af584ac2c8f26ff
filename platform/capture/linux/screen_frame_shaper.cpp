#include "platform/capture/linux/screen_frame_shaper.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

#include "platform/capture/linux/bgrx_scaler.h"

namespace tavrel {

namespace {

// Pictures kept for reuse: one being coded, one being captured and a couple queued between.
constexpr std::size_t kShaperKeptPictures = 4;

// Pixels per point of the picture along each side: the cast is in the monitor's pixels.
std::pair<double, double> shaperPixelsPerPoint(const ReceivedScreenFrame& frame, const CaptureDisplay& display) {
  const double x = display.frame.width > 0 ? frame.width / display.frame.width : 1.0;
  const double y = display.frame.height > 0 ? frame.height / display.frame.height : 1.0;
  return {x, y};
}

// The source rectangle in the display's points, clipped to it; the whole display when none.
DisplayRect shaperSourceOf(const CaptureDisplay& display, const StreamConfiguration& configuration) {
  const DisplayRect whole{0, 0, display.frame.width, display.frame.height};
  if (!configuration.sourceRect) return whole;
  const DisplayRect& s = *configuration.sourceRect;
  const double x0 = std::max(0.0, s.x);
  const double y0 = std::max(0.0, s.y);
  const double x1 = std::min(whole.width, s.x + s.width);
  const double y1 = std::min(whole.height, s.y + s.height);
  return {x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0)};
}

}  // namespace

ScreenFrameShaper::ScreenFrameShaper() : scaler_(std::make_unique<BgrxScaler>()) {}

ScreenFrameShaper::~ScreenFrameShaper() = default;

PixelArea ScreenFrameShaper::regionOf(const ReceivedScreenFrame& frame, const CaptureDisplay& display,
                                      const StreamConfiguration& configuration) {
  if (!configuration.sourceRect) return {0, 0, frame.width, frame.height};
  const auto [px, py] = shaperPixelsPerPoint(frame, display);
  const DisplayRect source = shaperSourceOf(display, configuration);
  const int x0 = std::clamp(static_cast<int>(std::lround(source.x * px)), 0, frame.width);
  const int y0 = std::clamp(static_cast<int>(std::lround(source.y * py)), 0, frame.height);
  const int x1 = std::clamp(static_cast<int>(std::lround((source.x + source.width) * px)), x0, frame.width);
  const int y1 = std::clamp(static_cast<int>(std::lround((source.y + source.height) * py)), y0, frame.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

std::vector<DisplayRect> ScreenFrameShaper::dirtyRects(const ReceivedScreenFrame& frame, const CaptureDisplay& display,
                                                       const StreamConfiguration& configuration) {
  const DisplayRect source = shaperSourceOf(display, configuration);
  if (!frame.damage) return {DisplayRect{0, 0, source.width, source.height}};
  const auto [px, py] = shaperPixelsPerPoint(frame, display);
  std::vector<DisplayRect> out;
  for (const auto& area : *frame.damage) {
    const double x0 = std::max(source.x, area.x / px);
    const double y0 = std::max(source.y, area.y / py);
    const double x1 = std::min(source.x + source.width, (area.x + area.width) / px);
    const double y1 = std::min(source.y + source.height, (area.y + area.height) / py);
    if (x1 <= x0 || y1 <= y0) continue;
    out.push_back({x0 - source.x, y0 - source.y, x1 - x0, y1 - y0});
  }
  return out;
}

std::shared_ptr<PixelBuffer> ScreenFrameShaper::takeBuffer(PixelFormat format, int width, int height) {
  std::erase_if(kept_, [&](const auto& buffer) { return !buffer->sameLayout(format, width, height); });
  // Only the shaper still holds it: its taker is done with it.
  for (const auto& buffer : kept_) {
    if (buffer.use_count() == 1) return buffer;
  }
  auto buffer = PixelBuffer::make(format, width, height);
  if (buffer && kept_.size() < kShaperKeptPictures) kept_.push_back(buffer);
  return buffer;
}

bool ScreenFrameShaper::scale(const ReceivedScreenFrame& frame, const PixelArea& region, PixelBuffer& out) {
  const std::uint8_t* origin = frame.pixels + static_cast<std::ptrdiff_t>(region.y) * frame.stride + region.x * 4;
  return scaler_->scale(origin, frame.stride, region.width, region.height, out, SWS_BILINEAR);
}

std::shared_ptr<PixelBuffer> ScreenFrameShaper::shape(const ReceivedScreenFrame& frame, const CaptureDisplay& display,
                                                      const StreamConfiguration& configuration) {
  const PixelArea region = regionOf(frame, display, configuration);
  if (region.width < 1 || region.height < 1 || !frame.pixels) return nullptr;
  const int outWidth = std::max(configuration.width, 2);
  const int outHeight = std::max(configuration.height, 2);
  auto out = takeBuffer(configuration.pixelFormat, outWidth, outHeight);
  if (!out) return nullptr;
  const bool done =
      region.width == outWidth && region.height == outHeight
          ? convertBgrxToYuv420(frame.pixels + static_cast<std::ptrdiff_t>(region.y) * frame.stride + region.x * 4,
                                frame.stride, region.width, region.height, *out)
          : scale(frame, region, *out);
  return done ? out : nullptr;
}

}  // namespace tavrel
