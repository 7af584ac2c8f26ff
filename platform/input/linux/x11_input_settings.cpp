#include "platform/input/linux/x11_input_settings.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdlib>

#include "platform/x11/x11_errors.h"

namespace tavrel {

X11InputSettings::X11InputSettings(std::string displayName) : displayName_(std::move(displayName)) {}

X11InputSettings::~X11InputSettings() {
  if (display_) closeX11Display(display_);
}

bool X11InputSettings::repeatRate(unsigned& delayMs, unsigned& intervalMs) {
  std::lock_guard lock(mutex_);
  if (!display_) display_ = openX11Display(displayName_.empty() ? nullptr : displayName_.c_str());
  if (!display_) return false;
  return XkbGetAutoRepeatRate(display_, XkbUseCoreKbd, &delayMs, &intervalMs);
}

double X11InputSettings::keyRepeatDelay() {
  unsigned delay = 0, interval = 0;
  return repeatRate(delay, interval) ? delay / 1000.0 : 0;
}

double X11InputSettings::keyRepeatInterval() {
  unsigned delay = 0, interval = 0;
  return repeatRate(delay, interval) ? interval / 1000.0 : 0;
}

double X11InputSettings::doubleClickInterval() {
  std::lock_guard lock(mutex_);
  if (!display_) display_ = openX11Display(displayName_.empty() ? nullptr : displayName_.c_str());
  if (display_) {
    if (const char* value = XGetDefault(display_, "tavrel", "multiClickTime")) {
      const long ms = std::strtol(value, nullptr, 10);
      if (ms > 0 && ms < 10000) return ms / 1000.0;
    }
  }
  return 0.5;
}

}  // namespace tavrel
