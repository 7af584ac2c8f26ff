#include "core/models/connection_state.h"

#include "core/models/tavrel_user_facing_error.h"

namespace tavrel {

std::string ConnectionState::label() const {
  switch (which_) {
    case Case::connected:
      if (peerNames_.empty()) return "Connected";
      if (peerNames_.size() == 1) return "Connected to " + peerNames_.front();
      return "Connected to " + std::to_string(peerNames_.size()) + " devices";
    case Case::failed:
      return TavrelUserFacingError::message(failureText_);
    case Case::disconnected:
      return "Disconnected";
    case Case::browsing:
      return "Searching for the computer\u2026";
    case Case::advertising:
      return "Ready for a device";
    case Case::connecting:
      return "Connecting\u2026";
    case Case::waking:
      return "Waking your computer\u2026";
  }
  return {};
}

}  // namespace tavrel
