#include "host/ui/setup/add_device_window_model.h"

#include <cmath>
#include <cstdio>

namespace tavrel {

namespace {

constexpr const char* kNoCodeYet =
    "This computer can’t reach Tavrel’s server right now, so there’s no pairing code yet. On this Wi‑Fi, pair by "
    "name as above — it works without one.";

}  // namespace

bool AddDeviceWindowModel::needsSetup(const Inputs& in) { return !(in.hasScreenRecording && in.hasAccessibility); }

AddDeviceWindowModel::Pane AddDeviceWindowModel::pane(const Inputs& in) {
  if (needsSetup(in)) return Pane::setup;
  if (!in.isRunning) return Pane::starting;
  if (in.pairingEnrollmentActive) return Pane::code;
  if (in.lastEnrolledPhoneName) return Pane::paired;
  return Pane::ready;
}

const char* AddDeviceWindowModel::paneName(Pane pane) {
  switch (pane) {
    case Pane::setup: return "setup";
    case Pane::starting: return "starting";
    case Pane::code: return "code";
    case Pane::paired: return "paired";
    case Pane::ready: break;
  }
  return "ready";
}

std::string AddDeviceWindowModel::windowTitle(const Inputs& in) {
  return needsSetup(in) ? "Set Up Tavrel" : "Add a Device";
}

std::string AddDeviceWindowModel::macName(const Inputs& in) {
  return in.customHostDisplayName ? *in.customHostDisplayName : in.localName;
}

std::string AddDeviceWindowModel::setupDetail(const Inputs& in) {
  if (in.refusedByCapture) return "This desktop won’t let Tavrel see its screen, so this computer can’t be shared yet.";
  if (in.hasScreenRecording && !in.hasAccessibility) {
    return "One more. Tavrel can see this screen but can’t use it yet: the X server has to let it type and click "
           "too.";
  }
  return "Tavrel needs both before your devices can see and use this computer. You set them up once.";
}

std::vector<AddDeviceWindowModel::PermissionRow> AddDeviceWindowModel::permissionRows(const Inputs& in) {
  const auto& c = in.checks;
  std::vector<PermissionRow> rows;

  PermissionRow screen{.key = "display",
                       .title = "Screen",
                       .detail = "Lets Tavrel send this computer’s screen to your devices.",
                       .state = in.hasScreenRecording ? PermissionState::granted : PermissionState::missing,
                       .step = 1};
  if (!in.hasScreenRecording) {
    if (in.checksPending) {
      screen.detail += PermissionRow::kChecking;
    } else if (!c.displayReachable) {
      screen.detail +=
          " No X display answers. Log in to an X11 desktop session (not Wayland) and open Tavrel from it.";
    } else if (in.refusedByCapture) {
      screen.state = PermissionState::refused;
      screen.detail +=
          " The X server refused to show its screen to Tavrel. Allow this user in the X server’s access control "
          "(xhost), then quit and reopen Tavrel.";
    } else {
      screen.detail +=
          " The X server lacks the DAMAGE, XFIXES or MIT-SHM extension Tavrel reads the screen with. Use an X "
          "server that offers them (Xorg does), then reopen Tavrel.";
    }
  }
  rows.push_back(std::move(screen));

  PermissionRow input{.key = "input",
                      .title = "Keyboard and Mouse",
                      .detail = "Lets your devices click, scroll and type on this computer.",
                      .state = in.hasAccessibility ? PermissionState::granted : PermissionState::missing,
                      .step = 2};
  if (!in.hasAccessibility && in.checksPending) {
    input.detail += PermissionRow::kChecking;
  } else if (!in.hasAccessibility) {
    input.detail += c.displayReachable
                        ? " The X server offers no XTEST extension. Turn it on in the X server’s configuration "
                          "(Xorg loads it by default), then reopen Tavrel."
                        : " It needs the X display too.";
  }
  rows.push_back(std::move(input));

  PermissionRow sound{.key = "pipewire",
                      .title = "Sound and Microphone",
                      .detail = "Lets your devices hear this computer and speak into its microphone.",
                      .state = c.pipewire ? PermissionState::granted : PermissionState::missing};
  if (!c.pipewire && in.checksPending) {
    sound.detail += PermissionRow::kChecking;
  } else if (!c.pipewire) {
    sound.detail += " PipeWire does not answer for this user. Start it with “systemctl --user start pipewire "
                    "wireplumber”.";
  }
  rows.push_back(std::move(sound));

  PermissionRow bus{.key = "accessibilityBus",
                    .title = "Menus and Text Fields",
                    .detail = "Lets your devices use the menus of this computer’s apps and their text fields.",
                    .state = c.accessibilityBus ? PermissionState::granted : PermissionState::missing};
  if (!c.accessibilityBus && in.checksPending) {
    bus.detail += PermissionRow::kChecking;
  } else if (!c.accessibilityBus) {
    bus.detail += " The desktop’s accessibility bus (AT-SPI) does not answer. Install at-spi2-core and log in "
                  "again.";
  }
  rows.push_back(std::move(bus));
  return rows;
}

const char* AddDeviceWindowModel::stateIcon(PermissionState state) {
  switch (state) {
    case PermissionState::granted: return "checkmark.circle.fill";
    case PermissionState::missing: return "circle";
    case PermissionState::refused: return "exclamationmark.triangle.fill";
    case PermissionState::unknown: break;
  }
  return "questionmark.circle";
}

const char* AddDeviceWindowModel::spokenState(PermissionState state) {
  switch (state) {
    case PermissionState::granted: return "granted";
    case PermissionState::missing: return "not granted";
    case PermissionState::refused: return "refused";
    case PermissionState::unknown: break;
  }
  return "not known yet";
}

std::string AddDeviceWindowModel::nearbySectionText(const Inputs& in) {
  return "Open Tavrel on your iPhone, iPad, Mac or Apple Vision Pro — “" + macName(in) +
         "” appears there. Select it, then check the six-digit code matches on both.";
}

std::string AddDeviceWindowModel::codeSectionText(const Inputs& in) {
  if (in.pairingPayloadString) {
    return "In Tavrel on your iPhone or iPad, add a computer and scan this code. On a Mac or Apple Vision Pro, copy "
           "it and paste it in as you add a computer. Works on any network.";
  }
  if (in.p2pTransportFailed || in.ticketIsSlow) return kNoCodeYet;
  return "Preparing the code…";
}

std::string AddDeviceWindowModel::countdownText(std::optional<double> until, double now) {
  const double remaining = until.value_or(now) - now;
  const double rounded = std::ceil(remaining);
  const long long seconds = rounded < 1 ? 0 : static_cast<long long>(rounded);
  char text[64];
  std::snprintf(text, sizeof text, "Pairing ends in %lld:%02d", seconds / 60, static_cast<int>(seconds % 60));
  return text;
}

bool AddDeviceWindowModel::showsAlert(const Inputs& in) {
  return in.pendingNearbyPairing && !in.pendingNearbyPairing->macAccepted;
}

std::string AddDeviceWindowModel::alertTitle(const std::optional<NearbyPrompt>& prompt) {
  return (prompt ? prompt->phoneDisplayName : std::string("A device")) + " wants to pair";
}

std::string AddDeviceWindowModel::alertMessage(const std::optional<NearbyPrompt>& prompt) {
  const std::string code = prompt ? prompt->code : std::string();
  const std::string name = prompt ? prompt->phoneDisplayName : std::string("the device");
  return "Code: " + code + "\n\nAccept only if this matches the code on " + name + ". Both sides have to agree.";
}

std::optional<std::string> AddDeviceWindowModel::waitingBanner(const Inputs& in) {
  if (!in.pendingNearbyPairing || !in.pendingNearbyPairing->macAccepted) return std::nullopt;
  return "Waiting for " + in.pendingNearbyPairing->phoneDisplayName + " to confirm " +
         in.pendingNearbyPairing->code + "…";
}

}  // namespace tavrel
