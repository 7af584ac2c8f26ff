#include "platform/capture/linux/x11_screen_capture.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <thread>

#include "platform/capture/linux/x11_capture_stream.h"
#include "platform/capture/linux/x11_frame_grabber.h"
#include "platform/x11/x11_errors.h"

namespace tavrel {

std::unique_ptr<X11ScreenCapture> X11ScreenCapture::open(DisplayRegistry& displays, const char* displayName) {
  Display* x = openX11Display(displayName);
  if (!x) return nullptr;
  int opcode = 0;
  int event = 0;
  int error = 0;
  const bool capturable = XShmQueryExtension(x) && XQueryExtension(x, "DAMAGE", &opcode, &event, &error) &&
                          XQueryExtension(x, "XFIXES", &opcode, &event, &error);
  const bool hasXTest = XQueryExtension(x, "XTEST", &opcode, &event, &error);
  const std::string name = DisplayString(x);
  closeX11Display(x);
  return std::unique_ptr<X11ScreenCapture>(new X11ScreenCapture(displays, name, capturable, hasXTest));
}

ShareableContent X11ScreenCapture::content() const {
  ShareableContent content;
  for (const auto& d : displays_.displays()) {
    if (!d.active || d.mirrors != kNoDisplay) continue;
    content.displays.push_back({d.id, d.frame, d.modePixels.width, d.modePixels.height, d.scale});
  }
  return content;
}

void X11ScreenCapture::currentProcessContent(ContentCompletion done) { fullContent(std::move(done)); }

void X11ScreenCapture::fullContent(ContentCompletion done) {
  if (!capturable_) {
    done(std::unexpected(captureStreamError(kCaptureUserDeclined, "The X server does not allow screen capture.")));
    return;
  }
  done(content());
}

std::shared_ptr<CaptureStream> X11ScreenCapture::makeStream(const CaptureDisplay& display,
                                                            StreamConfiguration configuration,
                                                            std::function<void(CaptureError)> onStopWithError) {
  return std::make_shared<X11CaptureStream>(displayName_, display, std::move(configuration), std::move(onStopWithError));
}

void X11ScreenCapture::screenshot(const CaptureDisplay& display, ScreenshotCompletion done) {
  std::thread([name = displayName_, display, done = std::move(done)] {
    CaptureError error;
    auto grabber = X11FrameGrabber::open(name, &error);
    if (!grabber) return done(std::unexpected(error));
    auto picture = grabber->grab(display.frame, std::max(2, display.width & ~1), std::max(2, display.height & ~1), false);
    // Done with the server before answering: the answer may end the server's life.
    grabber.reset();
    if (!picture) return done(std::unexpected(captureStreamError(kCaptureNoDisplay, "The display's area could not be read.")));
    done(std::move(picture));
  }).detach();
}

}  // namespace tavrel
