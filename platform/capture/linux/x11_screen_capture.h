#pragma once

#include <memory>
#include <string>

#include "platform/capture/screen_capture.h"

namespace tavrel {

// Capture from an X server: each stream has a worker thread with its own connection that
// grabs the display's region through MIT-SHM when XDamage reports a change (an unchanged
// screen produces no frame, except the first), adds the cursor from XFixes when the
// configuration shows it, converts BGRA to the configuration's 4:2:0 layout (BT.709, video
// range; straight into it at full size, through libswscale when scaling) into pooled buffers
// (at full size only what changed: the damage since a buffer was last written is read and
// converted again) and delivers at most one frame per minimum frame interval. One frame is in
// flight per stream: changes that come while the output is busy are gathered into the next
// grab, which shows the newest picture. Dirty rectangles are in the captured picture's
// coordinates (points of the source rectangle).
//
// Access: a reachable server with MIT-SHM, DAMAGE and XFIXES grants capture; XTEST stands for
// the right to inject input.
class X11ScreenCapture final : public ScreenCapture {
 public:
  // `displayName` null means $DISPLAY. Null when the server is unreachable.
  static std::unique_ptr<X11ScreenCapture> open(DisplayRegistry& displays, const char* displayName);

  void currentProcessContent(ContentCompletion done) override;
  void fullContent(ContentCompletion done) override;
  std::shared_ptr<CaptureStream> makeStream(const CaptureDisplay& display, StreamConfiguration configuration,
                                            std::function<void(CaptureError)> onStopWithError) override;
  void screenshot(const CaptureDisplay& display, ScreenshotCompletion done) override;
  bool preflightAccess() override { return capturable_; }
  void requestAccess(std::function<void(bool)> done) override { done(capturable_); }
  bool accessibilityTrusted() override { return hasXTest_; }

 private:
  X11ScreenCapture(DisplayRegistry& displays, std::string displayName, bool capturable, bool hasXTest)
      : displays_(displays), displayName_(std::move(displayName)), capturable_(capturable), hasXTest_(hasXTest) {}
  ShareableContent content() const;

  DisplayRegistry& displays_;
  std::string displayName_;
  bool capturable_;
  bool hasXTest_;
};

}  // namespace tavrel
