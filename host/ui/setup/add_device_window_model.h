#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// What the Add a Device window shows, derived afresh from the session service's state at each
// redraw: the pane, the title, the permission rows of the setup pane, the texts of the pairing
// code pane, the nearby-pairing alert and its waiting banner. Pure; the QML views draw these
// values and own only their presentation flags ("Copied", the slow code).
class AddDeviceWindowModel {
 public:
  enum class Pane { setup, starting, code, ready, paired };
  enum class PermissionState { granted, missing, refused, unknown };

  // What this desktop offers the host, as the setup pane checks it.
  struct DesktopChecks {
    // An X server answers. Whether it lets the host read its screen and inject input comes
    // from the permission service (its capture and XTEST extensions).
    bool displayReachable = false;
    bool pipewire = false;          // the user's PipeWire answers (sound, microphone)
    bool accessibilityBus = false;  // the desktop's accessibility bus answers (menus, text focus)
    bool operator==(const DesktopChecks&) const = default;
  };

  struct NearbyPrompt {
    std::string code;
    std::string phoneDisplayName;
    bool macAccepted = false;
    bool operator==(const NearbyPrompt&) const = default;
  };

  struct Inputs {
    DesktopChecks checks;
    // The first look at the desktop has not answered yet: `checks` says nothing, so the rows
    // that follow from it say they are being checked instead of what to fix.
    bool checksPending = false;
    bool hasScreenRecording = false;
    bool hasAccessibility = false;
    bool refusedByCapture = false;
    bool isRunning = false;
    bool pairingEnrollmentActive = false;
    std::optional<std::string> lastEnrolledPhoneName;
    std::optional<std::string> customHostDisplayName;
    std::string localName;
    std::optional<std::string> pairingPayloadString;
    bool p2pTransportFailed = false;
    bool ticketIsSlow = false;
    std::optional<NearbyPrompt> pendingNearbyPairing;
    // Failed status of the session (the ready pane's warning), with its subtitle.
    bool statusFailed = false;
    std::string statusTitle;
    std::string statusSubtitle;
    bool operator==(const Inputs&) const = default;
  };

  struct PermissionRow {
    std::string key;  // "display", "input", "pipewire", "accessibilityBus"
    std::string title;
    std::string detail;  // what it is for; while not granted, what is missing and how to fix it
    static constexpr std::string_view kChecking = " Checking this computer…";
    PermissionState state = PermissionState::missing;
    int step = 0;  // 0: no step number
    bool operator==(const PermissionRow&) const = default;
  };

  static constexpr double kCopiedSeconds = 2.0;
  static constexpr double kSlowCodeSeconds = 8.0;

  static bool needsSetup(const Inputs& in);
  static Pane pane(const Inputs& in);
  static const char* paneName(Pane pane);
  static std::string windowTitle(const Inputs& in);
  static std::string macName(const Inputs& in);

  static std::string setupDetail(const Inputs& in);
  static std::vector<PermissionRow> permissionRows(const Inputs& in);
  static const char* stateIcon(PermissionState state);
  static const char* spokenState(PermissionState state);

  static std::string nearbySectionText(const Inputs& in);
  static std::string codeSectionText(const Inputs& in);
  // "Pairing ends in m:ss", the remaining seconds rounded up; 0:00 once `until` passed or
  // when there is no end.
  static std::string countdownText(std::optional<double> until, double now);

  // The alert shows while a prompt waits for the person at the computer; the banner once they
  // accepted and the device has yet to confirm.
  static bool showsAlert(const Inputs& in);
  static std::string alertTitle(const std::optional<NearbyPrompt>& prompt);
  static std::string alertMessage(const std::optional<NearbyPrompt>& prompt);
  static std::optional<std::string> waitingBanner(const Inputs& in);

  AddDeviceWindowModel() = delete;
};

}  // namespace tavrel
