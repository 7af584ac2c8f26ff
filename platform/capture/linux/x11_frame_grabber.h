#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/screen_capture.h"

struct _XDisplay;

namespace tavrel {

// Grabs a region of an X server's root window into shared memory and converts it to 4:2:0
// (NV12 or I420). Owns its connection; use from one thread at a time.
class X11FrameGrabber {
 public:
  // Null (with `error` set) when the server is unreachable or lacks MIT-SHM.
  static std::unique_ptr<X11FrameGrabber> open(const std::string& displayName, CaptureError* error);
  ~X11FrameGrabber();
  X11FrameGrabber(const X11FrameGrabber&) = delete;
  X11FrameGrabber& operator=(const X11FrameGrabber&) = delete;

  _XDisplay* connection() const { return display_; }

  // Grabs `region` (root coordinates, pixels) and scales it to `outWidth` x `outHeight` in
  // `format`. With `withCursor` the pointer's image is drawn in first. Null on failure.
  std::shared_ptr<PixelBuffer> grab(const DisplayRect& region, int outWidth, int outHeight, bool withCursor,
                                    PixelFormat format = PixelFormat::nv12);

 private:
  explicit X11FrameGrabber(_XDisplay* display);
  bool prepare(int width, int height);
  void release();
  void drawCursor(int originX, int originY);
  bool isBgrx() const;
  std::shared_ptr<PixelBuffer> takeBuffer(PixelFormat format, int outWidth, int outHeight);
  std::shared_ptr<PixelBuffer> convert(PixelFormat format, int outWidth, int outHeight);

  _XDisplay* display_;
  struct Shared;
  std::unique_ptr<Shared> shared_;
  struct Scaler;
  std::unique_ptr<Scaler> scaler_;
  std::unique_ptr<PixelBufferPool> pool_;
  std::vector<std::shared_ptr<PixelBuffer>> handedOut_;
};

}  // namespace tavrel
