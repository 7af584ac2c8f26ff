#include "host/capture/capture_verifier.h"

#include <algorithm>
#include <cmath>

#include "base/first_answer.h"
#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

namespace {

constexpr double kKr = 0.2126;
constexpr double kKg = 0.7152;
constexpr double kKb = 0.0722;

HostCaptureVerifier::Cell cellOfRGB(double r, double g, double b) {
  const double y = kKr * r + kKg * g + kKb * b;
  return {y, (b - y) / 1.8556, (r - y) / 1.5748};
}

std::uint8_t clampByte(double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

void logScreenshotFailure(DisplayID displayID, const CaptureError& error) {
  TavrelLogSink::emit("TavrelMac:vpool screenshot of display %u failed — %@", displayID, error.description);
}

}  // namespace

std::optional<HostCaptureVerifier::Grid> HostCaptureVerifier::gridOfFrame(const PixelBuffer& frame) {
  // The stream comes in the encoder's layout: NV12's interleaved pairs or I420's two planes.
  const bool planar = frame.format() == PixelFormat::i420;
  const std::uint8_t* luma = frame.plane(0);
  const std::uint8_t* cbPlane = frame.plane(1);
  const std::uint8_t* crPlane = planar ? frame.plane(2) : frame.plane(1) + 1;
  if (!luma || !cbPlane || !frame.plane(planar ? 2 : 1)) return std::nullopt;
  const int width = frame.width();
  const int height = frame.height();
  if (width < 32 || height < 18) return std::nullopt;
  const int lumaStride = frame.stride(0);
  const int cbStride = frame.stride(1);
  const int crStride = frame.stride(planar ? 2 : 1);
  const int chromaStep = planar ? 1 : 2;

  Grid grid(kColumns * kRows);
  for (int r = 0; r < kRows; ++r) {
    const int y0 = height * r / kRows;
    const int y1 = height * (r + 1) / kRows;
    for (int c = 0; c < kColumns; ++c) {
      const int x0 = width * c / kColumns;
      const int x1 = width * (c + 1) / kColumns;
      double sumY = 0;
      double sumCb = 0;
      double sumCr = 0;
      int n = 0;
      for (int y = y0; y < y1; y += kSampleStep) {
        const std::uint8_t* lumaRow = luma + static_cast<std::ptrdiff_t>(y) * lumaStride;
        const std::uint8_t* cbRow = cbPlane + static_cast<std::ptrdiff_t>(y / 2) * cbStride;
        const std::uint8_t* crRow = crPlane + static_cast<std::ptrdiff_t>(y / 2) * crStride;
        for (int x = x0; x < x1; x += kSampleStep) {
          sumY += lumaRow[x];
          sumCb += cbRow[chromaStep * (x / 2)];
          sumCr += crRow[chromaStep * (x / 2)];
          ++n;
        }
      }
      if (n == 0) continue;
      Cell& cell = grid[r * kColumns + c];
      cell.y = std::clamp((sumY / n - 16.0) * 255.0 / 219.0, 0.0, 255.0);
      cell.cb = (sumCb / n - 128.0) * 255.0 / 224.0;
      cell.cr = (sumCr / n - 128.0) * 255.0 / 224.0;
    }
  }
  return grid;
}

std::pair<int, int> HostCaptureVerifier::screenshotSize(double width, double height) {
  const double across = width < 2 ? 1 : width;
  const double tall = std::trunc(height * kScreenshotWidth / across);
  return {kScreenshotWidth, static_cast<int>(std::max(2.0, std::min(tall, 1e6)))};
}

std::optional<HostCaptureVerifier::RgbImage> HostCaptureVerifier::screenshotImage(const PixelBuffer& shot, int width,
                                                                                  int height) {
  if (shot.format() != PixelFormat::nv12 || width < 1 || height < 1 || shot.width() < 1 || shot.height() < 1) {
    return std::nullopt;
  }
  RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  const int W = shot.width();
  const int H = shot.height();
  for (int ty = 0; ty < height; ++ty) {
    const int y0 = static_cast<int>(static_cast<std::int64_t>(H) * ty / height);
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<std::int64_t>(H) * (ty + 1) / height));
    for (int tx = 0; tx < width; ++tx) {
      const int x0 = static_cast<int>(static_cast<std::int64_t>(W) * tx / width);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<std::int64_t>(W) * (tx + 1) / width));
      double sumY = 0;
      double sumCb = 0;
      double sumCr = 0;
      int n = 0;
      for (int y = y0; y < y1 && y < H; ++y) {
        const std::uint8_t* lumaRow = shot.plane(0) + static_cast<std::ptrdiff_t>(y) * shot.stride(0);
        const std::uint8_t* chromaRow = shot.plane(1) + static_cast<std::ptrdiff_t>(y / 2) * shot.stride(1);
        for (int x = x0; x < x1 && x < W; ++x) {
          sumY += lumaRow[x];
          sumCb += chromaRow[2 * (x / 2)];
          sumCr += chromaRow[2 * (x / 2) + 1];
          ++n;
        }
      }
      // BT.709 video range to full-range RGB; the average of a linear conversion is the
      // conversion of the average.
      const double yy = (sumY / n - 16.0) * 255.0 / 219.0;
      const double cb = (sumCb / n - 128.0) * 255.0 / 224.0;
      const double cr = (sumCr / n - 128.0) * 255.0 / 224.0;
      const double r = yy + 1.5748 * cr;
      const double b = yy + 1.8556 * cb;
      const double g = (yy - kKr * r - kKb * b) / kKg;
      std::uint8_t* out = image.rgb.data() + (static_cast<std::size_t>(ty) * width + tx) * 3;
      out[0] = clampByte(r);
      out[1] = clampByte(g);
      out[2] = clampByte(b);
    }
  }
  return image;
}

std::optional<HostCaptureVerifier::Grid> HostCaptureVerifier::gridOfImage(const RgbImage& image) {
  if (image.width < 1 || image.height < 1 ||
      image.rgb.size() < static_cast<std::size_t>(image.width) * image.height * 3) {
    return std::nullopt;
  }
  Grid grid(kColumns * kRows);
  for (int r = 0; r < kRows; ++r) {
    const int y0 = image.height * r / kRows;
    const int y1 = std::max(y0 + 1, image.height * (r + 1) / kRows);
    for (int c = 0; c < kColumns; ++c) {
      const int x0 = image.width * c / kColumns;
      const int x1 = std::max(x0 + 1, image.width * (c + 1) / kColumns);
      double red = 0;
      double green = 0;
      double blue = 0;
      int n = 0;
      for (int y = y0; y < y1 && y < image.height; ++y) {
        for (int x = x0; x < x1 && x < image.width; ++x) {
          const std::uint8_t* p = image.rgb.data() + (static_cast<std::size_t>(y) * image.width + x) * 3;
          red += p[0];
          green += p[1];
          blue += p[2];
          ++n;
        }
      }
      // A cell's pixel of the 16 x 9 drawing holds whole bytes.
      if (n > 0) grid[r * kColumns + c] = cellOfRGB(std::round(red / n), std::round(green / n), std::round(blue / n));
    }
  }
  return grid;
}

HostCaptureVerifier::Comparison HostCaptureVerifier::compareGrids(const Grid& stream, const Grid& screenshot) {
  Comparison out;
  const std::size_t n = stream.size();
  if (n == 0) return out;
  double streamLuma = 0;
  double shotLuma = 0;
  for (const Cell& cell : stream) streamLuma += cell.y;
  for (std::size_t i = 0; i < std::min(n, screenshot.size()); ++i) shotLuma += screenshot[i].y;
  double luma = 0;
  double chroma = 0;
  for (std::size_t i = 0; i < std::min(n, screenshot.size()); ++i) {
    const Cell& a = stream[i];
    const Cell& b = screenshot[i];
    luma += std::abs(a.y - b.y);
    chroma += (std::abs(a.cb - b.cb) + std::abs(a.cr - b.cr)) / 2;
  }
  out.streamMeanLuma = streamLuma / n;
  out.screenshotMeanLuma = shotLuma / n;
  out.lumaDifference = luma / n;
  out.chromaDifference = chroma / n;
  const bool blackStreamOfLitDisplay =
      out.streamMeanLuma < kBlackStreamLuma && out.screenshotMeanLuma > kLitScreenshotLuma;
  out.looksRight = !blackStreamOfLitDisplay && out.lumaDifference < kLumaLimit && out.chromaDifference < kChromaLimit;
  return out;
}

Task<std::optional<HostCaptureVerifier::Comparison>> HostCaptureVerifier::compare(
    ScreenCapture& capture, std::shared_ptr<const PixelBuffer> frame, DisplayID displayID) {
  if (!frame) co_return std::nullopt;
  const std::optional<Grid> streamGrid = gridOfFrame(*frame);
  if (!streamGrid) co_return std::nullopt;

  using ContentAnswer = std::expected<ShareableContent, CaptureError>;
  FirstAnswer<ContentAnswer> content(
      std::unexpected(captureStreamError(kCaptureFailedToStart, "The capture gave no answer.")));
  capture.fullContent([producer = content.producer()](ContentAnswer answer) { producer.settle(std::move(answer)); });
  ContentAnswer listed = co_await content;
  if (!listed) {
    logScreenshotFailure(displayID, listed.error());
    co_return std::nullopt;
  }
  const auto& displays = listed->displays;
  const auto found = std::find_if(displays.begin(), displays.end(),
                                  [&](const CaptureDisplay& d) { return d.displayID == displayID; });
  if (found == displays.end()) co_return std::nullopt;
  const CaptureDisplay display = *found;
  const std::pair<int, int> shotSize = screenshotSize(display.frame.width, display.frame.height);

  using ShotAnswer = std::expected<std::shared_ptr<PixelBuffer>, CaptureError>;
  FirstAnswer<ShotAnswer> shot(std::unexpected(captureStreamError(kCaptureFailedToStart, "The capture gave no answer.")));
  capture.screenshot(display, [producer = shot.producer()](ShotAnswer answer) { producer.settle(std::move(answer)); });
  ShotAnswer taken = co_await shot;
  if (!taken || !*taken) {
    logScreenshotFailure(displayID, taken ? captureStreamError(kCaptureNoDisplay, "No picture.") : taken.error());
    co_return std::nullopt;
  }
  const std::optional<RgbImage> image = screenshotImage(**taken, shotSize.first, shotSize.second);
  if (!image) co_return std::nullopt;
  const std::optional<Grid> shotGrid = gridOfImage(*image);
  if (!shotGrid) co_return std::nullopt;
  co_return compareGrids(*streamGrid, *shotGrid);
}

}  // namespace tavrel
