#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/task.h"
#include "host/ports/capture_management.h"
#include "platform/capture/screen_capture.h"
#include "platform/video/pixel_buffer.h"

namespace tavrel {

// Answers whether a frame a capture stream delivered for a display really shows that display
// (some virtual displays deliver another display's picture): it takes an independent
// screenshot of the display, reduces both pictures to 16 x 9 average colours and compares
// them. Stateless; calls may overlap.
class HostCaptureVerifier {
 public:
  HostCaptureVerifier() = delete;

  static constexpr int kColumns = 16;
  static constexpr int kRows = 9;
  static constexpr int kScreenshotWidth = 320;
  static constexpr int kSampleStep = 8;
  static constexpr double kBlackStreamLuma = 10;
  static constexpr double kLitScreenshotLuma = 28;
  static constexpr double kLumaLimit = 56;
  static constexpr double kChromaLimit = 24;

  // One cell's average colour: luma on 0-255, colour differences centred on 0 on that scale.
  struct Cell {
    double y = 0;
    double cb = 0;
    double cr = 0;
    bool operator==(const Cell&) const = default;
  };
  // 144 cells, row-major, row 0 at the top.
  using Grid = std::vector<Cell>;

  // The session's record of a verdict.
  using Comparison = HostCaptureVerifierPort::Comparison;

  // A small RGB picture, 3 bytes per pixel, rows packed.
  struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    bool operator==(const RgbImage&) const = default;
  };

  // Compares `frame` (bi-planar 4:2:0, video range) with a screenshot of `displayID` (on the
  // executor the task runs on); none when either grid cannot be made. `capture` must outlive
  // the task.
  static Task<std::optional<Comparison>> compare(ScreenCapture& capture, std::shared_ptr<const PixelBuffer> frame,
                                                 DisplayID displayID);

  // The grid of a captured frame, every 8th row and column of each cell sampled; none for a
  // buffer that is not bi-planar or smaller than 32 x 18.
  static std::optional<Grid> gridOfFrame(const PixelBuffer& frame);
  // The screenshot's size for a display of `width` x `height`: 320 wide, the display's shape.
  static std::pair<int, int> screenshotSize(double width, double height);
  // A screenshot reduced to `width` x `height` RGB (each pixel the average of its area).
  static std::optional<RgbImage> screenshotImage(const PixelBuffer& screenshot, int width, int height);
  // The grid of an image: its area averages in 16 x 9, as BT.709 luma and colour differences.
  static std::optional<Grid> gridOfImage(const RgbImage& image);
  // The verdict on two grids.
  static Comparison compareGrids(const Grid& stream, const Grid& screenshot);
};

}  // namespace tavrel
