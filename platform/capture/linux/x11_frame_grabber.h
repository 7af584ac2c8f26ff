#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/capture/linux/bgrx_to_yuv420.h"
#include "platform/capture/screen_capture.h"

struct _XDisplay;

namespace tavrel {

class BgrxScaler;

// Grabs a region of an X server's root window into shared memory and converts it to 4:2:0
// (NV12 or I420) in pictures it hands out and takes back once their takers let them go. Told
// what changed since the last grab, it reads and converts only that (at full size, from BGRX):
// each picture it keeps remembers what changed since it was last written, so a picture handed
// out again is brought up to date where it is stale and equals a whole conversion of the screen.
// Owns its connection; use from one thread at a time.
class X11FrameGrabber {
 public:
  // Null (with `error` set) when the server is unreachable or lacks MIT-SHM.
  static std::unique_ptr<X11FrameGrabber> open(const std::string& displayName, CaptureError* error);
  ~X11FrameGrabber();
  X11FrameGrabber(const X11FrameGrabber&) = delete;
  X11FrameGrabber& operator=(const X11FrameGrabber&) = delete;

  _XDisplay* connection() const { return display_; }

  // Grabs `region` (root coordinates, pixels) and scales it to `outWidth` x `outHeight` in
  // `format`. With `withCursor` the pointer's image is drawn in first. `changed`: the areas of
  // the region (its coordinates) that changed since the previous grab; none: anything may have
  // changed. The pointer's image need not be among them: each picture remembers where it drew
  // it. Null on failure.
  std::shared_ptr<PixelBuffer> grab(const DisplayRect& region, int outWidth, int outHeight, bool withCursor,
                                    PixelFormat format = PixelFormat::nv12,
                                    std::optional<std::span<const DisplayRect>> changed = std::nullopt);
  // Makes one more kept picture in the last grab's layout while fewer than the grabber keeps
  // exist, so that a grab never waits for a new picture's memory; false when none was made.
  // For the time between grabs.
  bool keepSpare();
  // When the last grab had read the screen's pixels (monotonic seconds), before converting them.
  double lastReadAt() const { return lastReadAt_; }

 private:
  explicit X11FrameGrabber(_XDisplay* display);
  bool prepare(int width, int height);
  void release();
  // A picture the grabber keeps for reuse, and the areas of it that are out of date.
  struct Slot {
    std::shared_ptr<PixelBuffer> buffer;
    std::vector<PixelArea> stale;
    bool wholeStale = true;
    // Where the pointer's image was drawn into it, read back from the screen next time.
    std::optional<PixelArea> cursorDrawn;
  };
  struct Cursor;

  bool getImage(int x, int y, int top, int rows);
  void drawCursor(const Cursor& pointer, int originX, int originY, int firstRow, int rows);
  bool isBgrx() const;
  Slot* takeSlot(PixelFormat format, int outWidth, int outHeight);
  void markChanged(std::optional<std::span<const DisplayRect>> changed, int width, int height);
  bool convertScaled(PixelBuffer& out);
  bool bringUpToDate(Slot& slot, int x, int y, const Cursor* pointer);

  _XDisplay* display_;
  struct Shared;
  std::unique_ptr<Shared> shared_;
  std::unique_ptr<BgrxScaler> scaler_;
  std::vector<Slot> slots_;
  // The layout of the kept pictures.
  PixelFormat slotFormat_ = PixelFormat::nv12;
  int slotWidth_ = 0;
  int slotHeight_ = 0;
  double lastReadAt_ = 0;
};

}  // namespace tavrel
