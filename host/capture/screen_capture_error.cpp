#include "host/capture/screen_capture_error.h"

#include <string>

namespace tavrel {

std::string_view screenCaptureErrorText(ScreenCaptureError error) {
  switch (error) {
    case ScreenCaptureError::noDisplay:
      return "No capture display available.";
    case ScreenCaptureError::notRunning:
      return "Screen capture is not running.";
    case ScreenCaptureError::permissionDenied:
      // On X the server decides whether Tavrel may capture: it needs these extensions of it.
      return "Screen recording is off — this desktop’s X server doesn’t let Tavrel capture the screen (it needs the "
             "MIT-SHM, DAMAGE and XFIXES extensions). Start Tavrel in a desktop session that has them, then quit and "
             "reopen Tavrel.";
    case ScreenCaptureError::startTimedOut:
      return "Screen capture did not start in time.";
    case ScreenCaptureError::resizeTimedOut:
      return "Screen capture did not take the new display size in time.";
    case ScreenCaptureError::resizeSuperseded:
      return "A newer display size was asked for before this one was taken.";
  }
  return "";
}

CaptureError makeCaptureError(ScreenCaptureError error) {
  return {kScreenCaptureErrorDomain, static_cast<int>(error), std::string(screenCaptureErrorText(error))};
}

bool isCaptureError(const CaptureError& error, ScreenCaptureError which) {
  return error.domain == kScreenCaptureErrorDomain && error.code == static_cast<int>(which);
}

}  // namespace tavrel
