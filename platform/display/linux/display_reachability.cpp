#include "platform/display/display_reachability.h"

#include "platform/display/linux/x11_errors.h"

namespace tavrel {

bool displayAnswers(const std::string& displayName) {
  if (displayName.empty()) return false;
  Display* display = openX11Display(displayName.c_str());
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace tavrel
