#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/capture/linux/pipewire_screen_receiver.h"
#include "platform/capture/screen_capture.h"

namespace tavrel {

class BgrxScaler;

// Turns a screen cast's BGRX pictures into the pictures a stream's configuration asks for:
// its source rectangle (points of the display) cut out, scaled to its size and converted to
// its 4:2:0 layout (BT.709, video range; straight at the same size, through libswscale when
// scaling), in pictures it takes back once their takers let them go. Use from one thread at a
// time.
class ScreenFrameShaper {
 public:
  ScreenFrameShaper();
  ~ScreenFrameShaper();
  ScreenFrameShaper(const ScreenFrameShaper&) = delete;
  ScreenFrameShaper& operator=(const ScreenFrameShaper&) = delete;

  // Null when the source rectangle holds no pixel of the picture or memory is short.
  std::shared_ptr<PixelBuffer> shape(const ReceivedScreenFrame& frame, const CaptureDisplay& display,
                                     const StreamConfiguration& configuration);

  // The part of the picture (its pixels) that the configuration captures.
  static PixelArea regionOf(const ReceivedScreenFrame& frame, const CaptureDisplay& display,
                            const StreamConfiguration& configuration);
  // The frame's damage in the captured picture's coordinates (points of the source rectangle),
  // what lies outside it left out; the whole source rectangle when the damage is unknown.
  static std::vector<DisplayRect> dirtyRects(const ReceivedScreenFrame& frame, const CaptureDisplay& display,
                                             const StreamConfiguration& configuration);

 private:
  std::shared_ptr<PixelBuffer> takeBuffer(PixelFormat format, int width, int height);
  bool scale(const ReceivedScreenFrame& frame, const PixelArea& region, PixelBuffer& out);

  std::unique_ptr<BgrxScaler> scaler_;
  std::vector<std::shared_ptr<PixelBuffer>> kept_;
};

}  // namespace tavrel
