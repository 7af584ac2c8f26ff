#include "platform/display/display_reachability.h"

#include <utility>

#include "platform/x11/x11_errors.h"

namespace tavrel {

bool displayAnswers(const std::string& displayName) {
  if (displayName.empty()) return false;
  Display* display = openX11Display(displayName.c_str());
  if (!display) return false;
  closeX11Display(display);
  return true;
}

void onDisplayConnectionLost(std::function<void()> lost) { watchX11ConnectionLoss(std::move(lost)); }

void watchToolkitDisplayConnection(_XDisplay* display) { adoptX11Display(display); }

}  // namespace tavrel
