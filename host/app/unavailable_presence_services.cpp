#include "host/app/unavailable_presence_services.h"

namespace tavrel {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::string TerminalStatusPresentation::headline(const ConnectionState& state,
                                                 const std::vector<std::string>& authorizedNames,
                                                 bool isRunning) const {
  if (!isRunning) return "Not hosting";
  if (!authorizedNames.empty()) return "Connected to " + joined(authorizedNames);
  return state.label();
}

HostStatusPresentation::Snapshot TerminalStatusPresentation::snapshot(
    const ConnectionState& state, const std::vector<std::string>& authorizedNames,
    const std::optional<std::string>& statusDetail, bool isRunning) const {
  Snapshot snapshot;
  snapshot.title = headline(state, authorizedNames, isRunning);
  snapshot.subtitle = statusDetail.value_or("");
  snapshot.diagnosticDetail = state.label();
  snapshot.tone = !isRunning ? "idle" : (authorizedNames.empty() ? "waiting" : "connected");
  return snapshot;
}

void TerminalWindowPresenter::openWindow(const std::string& windowID) {
  TavrelLogSink::emit("TavrelMac: window %@ has no place on this host — see the terminal", windowID);
}

void TerminalWindowPresenter::openSettings(SettingsTab tab) {
  TavrelLogSink::emit("TavrelMac: settings tab %d has no place on this host", static_cast<int>(tab));
}

}  // namespace tavrel
