#include "host/ui/settings/host_privacy_settings.h"

namespace tavrel {

namespace {

constexpr std::string_view kLocalNetworkLead = "Lets your devices connect to this computer over the same Wi‑Fi. ";
constexpr std::string_view kNotificationsLead =
    "Lets Tavrel tell you when a device sends a file to this computer, or connects to it (if you turned that on). ";
constexpr std::string_view kReadingLead =
    "Only needed for Forward Notifications: it lets Tavrel read this computer’s notifications so it can send them to "
    "your devices. Tavrel watches them pass on the desktop’s session bus and keeps a short record of them. ";

std::string joined(std::string_view lead, std::string_view tail) { return std::string(lead) + std::string(tail); }

// How each of Add a Device's rows looks here: its colour, and its caption while it is not there.
struct DesktopRowLook {
  std::string_view key;
  std::string_view symbol;
  std::string_view tint;
  std::string_view caption;
};
constexpr DesktopRowLook kDesktopRowLooks[] = {
    {"display", "rectangle.on.rectangle", "accent", "Required — sends this computer’s screen."},
    {"input", "keyboard", "blue", "Required — lets your devices click and type."},
    {"pipewire", "waveform", "orange", "Optional · for sound, the microphone and the camera."},
    {"accessibilityBus", "list.bullet.rectangle", "gray", "Optional · for menus and text fields."},
};

HostPrivacySettings::State stateOf(AddDeviceWindowModel::PermissionState state) {
  using P = AddDeviceWindowModel::PermissionState;
  switch (state) {
    case P::granted: return HostPrivacySettings::State::granted;
    case P::refused: return HostPrivacySettings::State::refused;
    case P::unknown: return HostPrivacySettings::State::unknown;
    case P::missing: break;
  }
  return HostPrivacySettings::State::missing;
}

}  // namespace

std::string_view HostPrivacySettings::stateWord(State state) {
  switch (state) {
    case State::granted: return "granted";
    case State::missing: return "not granted";
    case State::refused: return "refused";
    case State::unknown: return "not known yet";
  }
  return "not granted";
}

std::vector<HostPrivacySettings::Row> HostPrivacySettings::desktopRows(const Inputs& in) {
  AddDeviceWindowModel::Inputs setup;
  setup.checks = in.checks;
  setup.checksPending = in.checksPending;
  setup.hasScreenRecording = in.hasScreenRecording;
  setup.hasAccessibility = in.hasAccessibility;
  setup.refusedByCapture = in.refusedByCapture;
  std::vector<Row> rows;
  for (const auto& permission : AddDeviceWindowModel::permissionRows(setup)) {
    Row row{.key = permission.key, .title = permission.title, .state = stateOf(permission.state),
            .info = permission.detail};
    for (const auto& look : kDesktopRowLooks) {
      if (look.key != permission.key) continue;
      row.symbol = look.symbol;
      row.tint = look.tint;
      row.caption = std::string(look.caption);
    }
    // A row that is still being looked at is not known to be missing.
    if (row.state == State::missing && in.checksPending) {
      row.state = State::unknown;
      row.caption = "Checking this computer…";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

HostPrivacySettings::Row HostPrivacySettings::localNetworkRow(const Inputs& in) {
  Row row{.key = "localNetwork", .title = "Local Network", .symbol = "network", .tint = "teal"};
  if (in.localNetworkOff) {
    row.state = State::refused;
    row.caption = "Blocked — devices on this Wi‑Fi can’t connect.";
    row.info = joined(kLocalNetworkLead,
                      "This computer’s firewall blocks it, so they can’t connect at home. Allow Tavrel’s port "
                      "through the firewall (ufw, firewalld or nftables, whichever this computer uses).");
  } else if (!in.isRunning) {
    row.state = State::missing;
    row.caption = "Required for Wi‑Fi.";
    row.info = joined(kLocalNetworkLead, "Tavrel finds out whether it works once it has started.");
  } else if (in.localNetworkSeenWorking) {
    row.state = State::granted;
    row.info = joined(kLocalNetworkLead, "It’s working — a device has already connected this way.");
  } else {
    row.state = State::unknown;
    row.caption = "Known once a device on this Wi‑Fi connects.";
    row.info = joined(kLocalNetworkLead,
                      "A firewall on this computer could block it, and nothing tells apps so, so Tavrel finds out the "
                      "first time a device connects on this Wi‑Fi.");
  }
  return row;
}

HostPrivacySettings::Row HostPrivacySettings::notificationReadingRow(bool readable) {
  Row row{.key = "notificationReading", .title = "Reading Notifications", .symbol = "internaldrive.fill",
          .tint = "gray", .state = readable ? State::granted : State::missing,
          .caption = "Optional · for Forward Notifications."};
  row.info = joined(kReadingLead, readable ? "It works."
                                           : "It doesn’t right now: the session bus doesn’t let Tavrel watch it, or "
                                             "Tavrel’s data folder can’t be written. Log in to a desktop session with "
                                             "a D-Bus session bus, and check that the data folder is writable.");
  return row;
}

HostPrivacySettings::Row HostPrivacySettings::notificationsRow(HostSessionService::NotificationAuthorization status) {
  using A = HostSessionService::NotificationAuthorization;
  Row row{.key = "notifications", .title = "Notifications", .symbol = "bell.badge.fill", .tint = "red",
          .settings = Action::notificationSettings};
  switch (status) {
    case A::notDetermined:
      row.state = State::missing;
      row.caption = "Optional · when a device sends a file or connects.";
      row.info = joined(kNotificationsLead, "Click Grant to allow them.");
      row.grant = Action::notificationsGrant;
      break;
    case A::denied:
      row.state = State::refused;
      row.caption = "Off for Tavrel.";
      row.info = joined(kNotificationsLead,
                        "They’re switched off — click Open Settings and turn on notifications for Tavrel.");
      break;
    case A::authorized:
    case A::provisional:
      row.state = State::granted;
      row.info = joined(kNotificationsLead, "They’re allowed.");
      break;
  }
  return row;
}

std::vector<HostPrivacySettings::Row> HostPrivacySettings::rows(const Inputs& in) {
  std::vector<Row> rows = desktopRows(in);
  rows.push_back(localNetworkRow(in));
  rows.push_back(notificationReadingRow(in.notificationsReadable));
  rows.push_back(notificationsRow(in.notifications));
  // A granted row shows no caption on this page.
  for (auto& row : rows) {
    if (row.state == State::granted) row.caption.reset();
  }
  return rows;
}

}  // namespace tavrel
