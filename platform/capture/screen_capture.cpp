#include "platform/capture/screen_capture.h"

#include "platform/capture/linux/x11_screen_capture.h"
#include "platform/capture/sim/sim_screen_capture.h"

namespace tavrel {

CaptureError captureStreamError(int code, std::string description) {
  return {kCaptureStreamErrorDomain, code, std::move(description)};
}

std::unique_ptr<ScreenCapture> makeScreenCapture(ScreenCaptureKind kind, DisplayRegistry& displays,
                                                 Executor& answers) {
  if (kind == ScreenCaptureKind::real) return X11ScreenCapture::open(displays, nullptr);
  return std::make_unique<SimScreenCapture>(displays, answers);
}

}  // namespace tavrel
