#include "host/app/host_status_wording.h"

#include "core/models/tavrel_user_facing_error.h"

namespace tavrel {

std::string HostStatusWording::headline(const ConnectionState& state, const std::vector<std::string>& names,
                                        bool isRunning) const {
  // The names decide before the state: a connected device is named even while a route fails.
  if (names.size() == 1) return "Connected to " + names.front();
  if (names.size() >= 2) return "Connected to " + std::to_string(names.size()) + " devices";
  switch (state.which()) {
    case ConnectionState::Case::failed:
      return state.failureText() == kRefusalText ? "Screen sharing is off" : "Not reachable right now";
    case ConnectionState::Case::disconnected:
      return isRunning ? "Starting\u2026" : "Not set up yet";
    default:
      return isRunning ? "Ready for a device" : state.label();
  }
}

HostStatusPresentation::Snapshot HostStatusWording::snapshot(const ConnectionState& state,
                                                             const std::vector<std::string>& names,
                                                             const std::optional<std::string>& statusDetail,
                                                             bool isRunning) const {
  Snapshot snapshot;
  snapshot.title = headline(state, names, isRunning);
  std::string baseSubtitle;
  std::string baseDetail;
  if (statusDetail && !statusDetail->empty()) {
    baseSubtitle = TavrelUserFacingError::message(*statusDetail);
    baseDetail = *statusDetail;
  }
  const auto orElse = [](const std::string& value, const char* fallback) {
    return value.empty() ? std::string(fallback) : value;
  };
  switch (state.which()) {
    case ConnectionState::Case::connected:
      snapshot.tone = "connected";
      snapshot.subtitle = orElse(baseSubtitle, "Streaming.");
      snapshot.diagnosticDetail = baseDetail;
      break;
    case ConnectionState::Case::failed:
      snapshot.tone = "failed";
      snapshot.subtitle = state.failureText() == kRefusalText
                              ? "Follow the Screen step in Add a Device, then quit and reopen Tavrel."
                              : "Tavrel keeps trying. Settings \u2192 General says which way in is down.";
      snapshot.diagnosticDetail = state.failureText();
      break;
    case ConnectionState::Case::disconnected:
      snapshot.tone = "idle";
      snapshot.subtitle = isRunning ? orElse(baseSubtitle, "Getting ready\u2026")
                                    : "Finish the steps in Add a Device to share this computer.";
      snapshot.diagnosticDetail = baseDetail;
      break;
    default:
      snapshot.tone = "waiting";
      snapshot.subtitle = isRunning ? orElse(baseSubtitle, "Reachable on this Wi\u2011Fi and from anywhere.") : baseSubtitle;
      snapshot.diagnosticDetail = baseDetail;
      break;
  }
  return snapshot;
}

}  // namespace tavrel
