#include "host/ui/settings/general_settings_model.h"

#include "core/protocol/tavrel_constants.h"
#include "platform/keys/key_monitors.h"

namespace tavrel {

namespace {

constexpr std::string_view kCantWake = "Remote can’t wake this computer if it sleeps.";

std::string_view trimmedView(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

GeneralSettingsModel::Badge GeneralSettingsModel::badge(std::string_view title, const Route& route) {
  const std::string name(title);
  switch (route.which) {
    case Route::Case::notSetUp: return {"secondary", name + " Not Set Up"};
    case Route::Case::starting: return {"yellow", name + " Starting…"};
    case Route::Case::ready: return {"green", name + " Ready"};
    case Route::Case::notWorking: break;
  }
  return {"red", name + " Not Working"};
}

std::vector<std::string> GeneralSettingsModel::problemRows(const HostSessionService::ConnectionHealth& health) {
  std::vector<std::string> rows;
  if (health.wifi.which == Route::Case::notWorking) rows.push_back("Wi‑Fi: " + health.wifi.why);
  if (health.remote.which == Route::Case::notWorking) rows.push_back("Remote: " + health.remote.why);
  return rows;
}

std::string GeneralSettingsModel::connectedSummary(const std::vector<std::string>& names) {
  if (names.empty()) return "No device connected";
  if (names.size() >= 3) return std::to_string(names.size()) + " devices connected";
  return names.size() == 1 ? names[0] + " connected" : names[0] + ", " + names[1] + " connected";
}

std::string GeneralSettingsModel::hideScreenCaption(bool enabled, bool awaitingFirstPeer, bool anyAuthorized) {
  if (!enabled) return "Blanks this computer’s screen; your device still sees it.";
  if (awaitingFirstPeer) return "On · the screen blanks when a device connects";
  if (anyAuthorized) return "On · the screen is blank · " + escapeChordText() + " shows it";
  return "On · the screen is blank · using this computer shows it";
}

std::optional<std::string> GeneralSettingsModel::blockInputCaption(bool hasAccessibility) {
  if (hasAccessibility) return std::nullopt;
  return "Needs the Keyboard and Mouse step of Add a Device, which Tavrel also uses to control this computer.";
}

std::string GeneralSettingsModel::keepSilentCaption(bool held, bool awaitingFirstPeer) {
  if (!held) return "Mutes this computer’s speakers while a device is connected.";
  if (awaitingFirstPeer) return "On · the speakers go silent when a device connects";
  return "On · the speakers are silent now";
}

std::string GeneralSettingsModel::keepActiveCaption(const PowerFacts& facts) {
  if (facts.keepActive && facts.isRunning && !facts.keepActiveHeld) {
    return "On \u00b7 not available: this computer\u2019s power service (logind) does not answer, so it may still sleep.";
  }
  if (facts.keepActive && facts.hasInternalBattery) {
    return "On · stays awake while the lid is open. Closing the lid still sleeps it.";
  }
  if (facts.keepActive) return "On · this computer stays awake. The screen can still turn off.";
  if (!facts.isRunning) return std::string(kCantWake);
  if (facts.hasInternalBattery && !facts.isOnACPower) {
    return std::string(kCantWake) + " On battery — your computer won’t wake for a connection.";
  }
  if (facts.wakeOnNetwork == false) {
    return std::string(kCantWake) +
           " Turn on Wake-on-LAN for this computer’s network adapter to reach it while it sleeps.";
  }
  return std::string(kCantWake);
}

std::string GeneralSettingsModel::openAtLoginInfo(std::optional<bool> logsInAutomatically) {
  if (logsInAutomatically == true) {
    return "Tavrel opens by itself when you log in to this computer. This computer logs in by itself after a "
           "restart, so Tavrel comes back on its own, even with nobody here.";
  }
  return "Tavrel opens by itself when you log in to this computer. After a restart, this computer waits for someone "
         "to log in, so Tavrel isn’t back until someone does.";
}

std::optional<std::string> GeneralSettingsModel::openAtLoginCaption(const LoginFacts& facts) {
  if (facts.lastFailure) return facts.lastFailure;
  if (facts.status == LoginStatus::requiresApproval) {
    return "Waiting for your approval in the desktop’s startup applications.";
  }
  if (facts.status == LoginStatus::enabled && facts.logsInAutomatically == false) {
    return "After a restart, Tavrel is back once somebody logs in.";
  }
  return std::nullopt;
}

bool GeneralSettingsModel::showsLoginApproval(const LoginFacts& facts) {
  return !facts.lastFailure && facts.status == LoginStatus::requiresApproval;
}

std::string GeneralSettingsModel::thisMacInfo(std::size_t displayChoices) {
  std::string text =
      "How this computer appears on your devices: its name, and which kind of computer it is. Leave Name empty to "
      "use the name this computer already has.";
  if (displayChoices >= 2) {
    text += " Computer Screen is the screen your devices see — they can switch screens themselves too.";
  }
  return text;
}

std::string GeneralSettingsModel::escapeChordText() { return chordText(HostSessionService::curtainEscapeChord()); }

std::string GeneralSettingsModel::hideScreenInfo() {
  return "While one of your devices is connected, this computer’s own screen goes black, so people near it can’t see "
         "what you’re doing. Your device still sees everything. To bring the screen back while sitting at this "
         "computer, press " + escapeChordText() + ".";
}

std::string GeneralSettingsModel::blockInputInfo() {
  return "While this computer’s screen is hidden, nobody sitting at it can type or click — only your device can. This "
         "works whoever hid the screen, from here or from a device. Press " + escapeChordText() +
         " on this computer to get the screen and keyboard back.";
}

bool GeneralSettingsModel::nameTooLong(std::string_view draft) {
  return trimmedView(draft).size() > static_cast<std::size_t>(TavrelConstants::maxHostDisplayNameUTF8Bytes);
}

std::string GeneralSettingsModel::versionLine(const std::optional<std::string>& updateWaiting,
                                              std::string_view version) {
  if (updateWaiting) return "Version " + *updateWaiting + " is ready to install";
  return "Tavrel " + std::string(version);
}

}  // namespace tavrel
