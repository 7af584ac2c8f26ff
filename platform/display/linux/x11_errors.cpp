#include "platform/display/linux/x11_errors.h"

#include <mutex>

namespace tavrel {

namespace {

thread_local int lastError = 0;

int trapError(Display*, XErrorEvent* event) {
  lastError = event->error_code;
  return 0;
}

}  // namespace

void installX11ErrorTrap() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(trapError);
  });
}

int takeX11Error() {
  const int code = lastError;
  lastError = 0;
  return code;
}

Display* openX11Display(const char* name) {
  installX11ErrorTrap();
  return XOpenDisplay(name);
}

}  // namespace tavrel
