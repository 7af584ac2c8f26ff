#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/session/host_session_service.h"
#include "host/ui/setup/add_device_window_model.h"

namespace tavrel {

// The Privacy tab's rows: what the host may use on this computer, each with its state, caption
// and explanation, and the identity section. The desktop's rows (the screen, keyboard and mouse,
// PipeWire, the accessibility bus) are the ones Add a Device checks, from the same checks and
// with the same steps; then the local network, reading notifications and showing them. Pure:
// the tab's bridge gathers the inputs afresh each time the page is drawn and draws this.
class HostPrivacySettings {
 public:
  enum class State { granted, missing, refused, unknown };
  // What a row's Grant or Settings button does, for the bridge.
  enum class Action { none, notificationsGrant, notificationSettings };

  struct Inputs {
    // This desktop as Add a Device looks at it; while the first look has not answered, the
    // desktop's rows that depend on it say they are being checked.
    AddDeviceWindowModel::DesktopChecks checks;
    bool checksPending = false;
    bool hasScreenRecording = false;
    bool hasAccessibility = false;
    bool refusedByCapture = false;
    bool localNetworkOff = false;
    bool isRunning = false;
    bool localNetworkSeenWorking = false;
    bool notificationsReadable = false;  // the session bus can be watched and the record kept
    HostSessionService::NotificationAuthorization notifications =
        HostSessionService::NotificationAuthorization::notDetermined;
    std::optional<std::string> p2pEndpointShort;
  };

  struct Row {
    std::string key;
    std::string title;
    std::string symbol;
    std::string tint;  // "accent", "blue", "teal", "red", "gray", "orange"
    State state = State::missing;
    std::optional<std::string> caption;  // none while granted
    std::string info;
    Action grant = Action::none;
    Action settings = Action::none;
    bool busy = false;
    bool operator==(const Row&) const = default;
  };

  static constexpr std::string_view kResetConfirmTitle = "Reset this computer’s identity?";
  static constexpr std::string_view kResetConfirmMessage = "Removes every paired device. Each one has to be added again.";
  static constexpr std::string_view kResetCaption = "Removes every paired device.";
  static constexpr std::string_view kResetInfo =
      "Forgets every device you’ve added and gives this computer a fresh identity, so each device has to be added "
      "again. Only do this if you think someone else got hold of a pairing code.";

  static std::string_view stateWord(State state);
  static std::vector<Row> rows(const Inputs& in);
  static std::vector<Row> desktopRows(const Inputs& in);
  static Row localNetworkRow(const Inputs& in);
  static Row notificationReadingRow(bool readable);
  static Row notificationsRow(HostSessionService::NotificationAuthorization status);
};

}  // namespace tavrel
