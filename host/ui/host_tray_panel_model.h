#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/connection_state.h"
#include "host/session/host_session_service.h"
#include "host/ui/settings/host_devices_settings.h"

namespace tavrel {

// What the tray item's panel shows, derived at each evaluation from the session's observable
// state, the Open at Login store and the power facts: the status title and dot, the problem
// lines, the connected devices, the primary button, the switches with their notes. Pure.
class HostTrayPanelModel {
 public:
  enum class LoginStatus { notRegistered, enabled, requiresApproval, notFound };
  enum class Dot { accent, orange, green, secondary };

  struct Inputs {
    bool isRunning = false;
    ConnectionState state = ConnectionState::disconnected();
    HostSessionService::ConnectionHealth health;
    std::vector<HostSessionService::LiveSession> connected;  // authorised, in list order
    std::string statusHeadline;
    bool hasScreenRecording = false;
    bool hasAccessibility = false;
    bool pairingEnrollmentActive = false;
    bool keepActive = false;
    // Whether Keep Active holds the machine awake now (false where nothing can).
    bool keepActiveHeld = true;
    bool hasRemoteDevice = false;
    // The names the Devices tab gives the trusted devices, by endpoint: the panel uses them too.
    std::map<std::string, std::string> trustedNames;
    bool hasInternalBattery = false;
    bool isOnACPower = true;
    std::optional<bool> wakeOnNetwork;
    LoginStatus loginStatus = LoginStatus::notRegistered;
    std::optional<std::string> loginFailure;
  };

  struct Device {
    std::string id;
    std::string name;
    std::string statusLine;
    bool canOpenDetails = false;  // it has a phone endpoint identifier
    std::string phoneEndpointID;
    HostDevicesSettings::Disc disc;
    bool operator==(const Device&) const = default;
  };

  struct View {
    std::string statusTitle;
    Dot dot = Dot::secondary;
    std::vector<std::string> problems;
    bool showsLocalNetworkButton = false;
    std::vector<Device> devices;
    bool showsDisconnectAll = false;
    std::string primaryTitle;
    bool keepActive = false;
    bool openAtLogin = false;
    std::vector<std::string> notes;
    std::optional<std::string> loginNote;
    bool showsLoginSettingsButton = false;
    bool operator==(const View&) const = default;
  };

  // Keep Active is on, but nothing on this computer can hold it awake.
  static constexpr std::string_view kKeepActiveUnavailable =
      "Keep Active can\u2019t hold this computer awake: its power service (logind) does not answer, so it may still sleep.";

  static std::vector<std::string> problemLines(const Inputs& inputs);
  static std::string statusTitle(const Inputs& inputs);
  static Dot statusDotColor(const Inputs& inputs, const std::vector<std::string>& problems);
  static View view(const Inputs& inputs);
  // The primary button: opens Add a Device, and arms pairing only when hosting runs and the
  // pairing window is not already open.
  static bool primaryArmsPairing(const Inputs& inputs) { return inputs.isRunning && !inputs.pairingEnrollmentActive; }
};

}  // namespace tavrel
