#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/session/host_session_service.h"

namespace tavrel {

// What the General page of the Settings window says, from the session's state: the captions of
// its switches, the status card's badges, summary and problem rows, and the This Computer
// section's name rules and version line. Plain values, no Qt; the page reads them afresh on
// every change of what they are made of.
class GeneralSettingsModel {
 public:
  using Route = HostSessionService::ConnectionHealth::Route;
  enum class LoginStatus { notRegistered, enabled, requiresApproval, notFound };

  struct Badge {
    std::string colour;  // "secondary", "yellow", "green", "red"
    std::string text;    // the route's name, a space and its state word
    bool operator==(const Badge&) const = default;
  };

  // What the window says when no program opens for the firewall or the startup applications.
  static constexpr std::string_view kNoFirewallSettings =
      "No firewall settings program is installed. Let Tavrel\u2019s TCP and UDP ports through with your "
      "firewall\u2019s own command (for example ufw allow or firewall-cmd).";
  static constexpr std::string_view kNoStartupSettings =
      "The desktop\u2019s startup applications could not be opened. Open them from its settings.";

  struct PowerFacts {
    bool keepActive = false;
    // Whether Keep Active holds the machine awake now (false where nothing can).
    bool keepActiveHeld = true;
    bool isRunning = false;
    bool hasInternalBattery = false;
    bool isOnACPower = true;
    // The cached wake-for-network setting; none until its first read has finished.
    std::optional<bool> wakeOnNetwork;
  };

  struct LoginFacts {
    LoginStatus status = LoginStatus::notRegistered;
    std::optional<std::string> lastFailure;
    std::optional<bool> logsInAutomatically;
  };

  static Badge badge(std::string_view title, const Route& route);
  // "Wi‑Fi: reason" and "Remote: reason" for the routes that are not working, Wi‑Fi first.
  static std::vector<std::string> problemRows(const HostSessionService::ConnectionHealth& health);
  static std::string connectedSummary(const std::vector<std::string>& names);

  static std::string hideScreenCaption(bool enabled, bool awaitingFirstPeer, bool anyAuthorized);
  static std::optional<std::string> blockInputCaption(bool hasAccessibility);
  static std::string keepSilentCaption(bool held, bool awaitingFirstPeer);
  static std::string keepActiveCaption(const PowerFacts& facts);
  static std::string openAtLoginInfo(std::optional<bool> logsInAutomatically);
  static std::optional<std::string> openAtLoginCaption(const LoginFacts& facts);
  static bool showsLoginApproval(const LoginFacts& facts);

  // The This Computer section.
  static std::string thisMacInfo(std::size_t displayChoices);
  // The keys that bring a hidden screen back, as this desktop names them: the chord the host
  // grabs while the curtain shows.
  static std::string escapeChordText();
  static std::string hideScreenInfo();
  static std::string blockInputInfo();
  // Over 63 UTF-8 bytes once the white space and line breaks around it are removed.
  static bool nameTooLong(std::string_view draft);
  static std::string versionLine(const std::optional<std::string>& updateWaiting, std::string_view version);

  static constexpr std::string_view kHideNamesInfo =
      "When the screen is hidden, it usually says which of your devices is using this computer. Turn this on to say "
      "only that someone is using it.";
  static constexpr std::string_view kKeepActiveOfferTitle = "Keep this computer reachable";
  static constexpr std::string_view kKeepActiveInfo =
      "When this computer goes to sleep, you can’t reach it from away from home. Keep Active stops it from sleeping "
      "while Tavrel is open. Its display can still turn off to save power.";
  static constexpr std::string_view kCheckAutomaticallyHelp =
      "Tavrel looks for a new version once a day and asks you before installing it. Checking only sends which version "
      "of Tavrel you have.";

  GeneralSettingsModel() = delete;
};

}  // namespace tavrel
