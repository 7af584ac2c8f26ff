#pragma once

#include <cstdint>
#include <string_view>

#include "platform/capture/screen_capture.h"

namespace tavrel {

// The capture service's own errors. They travel as CaptureError values in their own domain,
// beside the backends' errors, so one `std::expected` carries either.
enum class ScreenCaptureError : std::uint8_t {
  noDisplay,
  notRunning,
  permissionDenied,
  startTimedOut,
  resizeTimedOut,
  resizeSuperseded,
};

inline constexpr const char* kScreenCaptureErrorDomain = "quolm.tavrel.ScreenCaptureError";

// The sentence people see for each case.
std::string_view screenCaptureErrorText(ScreenCaptureError error);
CaptureError makeCaptureError(ScreenCaptureError error);
bool isCaptureError(const CaptureError& error, ScreenCaptureError which);

}  // namespace tavrel
