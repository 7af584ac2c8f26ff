#include "host/ui/settings/host_privacy_settings.h"

namespace tavrel {

namespace {

constexpr std::string_view kLocalNetworkLead = "Lets your devices connect to this Mac over the same Wi‑Fi. ";
constexpr std::string_view kNotificationsLead =
    "Lets Tavrel tell you when a device sends a file to this Mac, or connects to it (if you turned that on). ";
constexpr std::string_view kFullDiskLead =
    "Only needed for Forward Notifications: it lets Tavrel read this Mac’s notifications so it can send them to your "
    "devices. ";
constexpr std::string_view kAudioLead = "Lets you hear this Mac’s sound on your device, with Mac Sound. ";

std::string joined(std::string_view lead, std::string_view tail) { return std::string(lead) + std::string(tail); }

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

HostPrivacySettings::Row HostPrivacySettings::localNetworkRow(const Inputs& in) {
  Row row{.key = "localNetwork", .title = "Local Network", .symbol = "network", .tint = "teal",
          .settings = Action::privacySettings};
  if (in.localNetworkOff) {
    row.state = State::refused;
    row.caption = "Refused — devices on this Wi‑Fi can’t connect.";
    row.info = joined(kLocalNetworkLead,
                      "It’s switched off, so they can’t connect at home. Click Open System Settings, go to Privacy & "
                      "Security → Local Network, and switch on Tavrel.");
  } else if (!in.isRunning) {
    row.state = State::missing;
    row.caption = "Required for Wi‑Fi.";
    row.info = joined(kLocalNetworkLead, "Your Mac asks about it the first time Tavrel starts.");
  } else if (in.localNetworkSeenWorking) {
    row.state = State::granted;
    row.info = joined(kLocalNetworkLead, "It’s working — a device has already connected this way.");
  } else {
    row.state = State::unknown;
    row.caption = "Known once a device on this Wi‑Fi connects.";
    row.info = joined(kLocalNetworkLead,
                      "Your Mac doesn’t tell apps whether it’s allowed, so Tavrel finds out the first time a device "
                      "connects on this Wi‑Fi. To check it yourself, open System Settings → Privacy & Security → Local "
                      "Network.");
  }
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
                        "They’re switched off — click Open System Settings and turn on notifications for Tavrel.");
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
  std::vector<Row> rows;
  Row screen{.key = "screenRecording", .title = "Screen & System Audio Recording", .symbol = "rectangle.on.rectangle",
             .tint = "accent", .settings = Action::screenRecordingSettings};
  constexpr std::string_view screenLead =
      "Lets Tavrel show this Mac’s screen on your devices. Tavrel can’t work without it. ";
  if (in.hasScreenRecording) {
    screen.state = State::granted;
    screen.info = joined(screenLead, "It’s allowed.");
  } else {
    screen.caption = "Required — sends this Mac’s screen.";
    screen.info = joined(screenLead,
                         "Click Open System Settings, then switch on Tavrel under Screen & System Audio Recording.");
  }
  rows.push_back(std::move(screen));

  Row access{.key = "accessibility", .title = "Accessibility", .symbol = "accessibility", .tint = "blue",
             .settings = Action::accessibilitySettings};
  constexpr std::string_view accessLead =
      "Lets your devices click, scroll and type on this Mac. Tavrel can’t work without it. ";
  if (in.hasAccessibility) {
    access.state = State::granted;
    access.info = joined(accessLead, "It’s allowed.");
  } else {
    access.caption = "Required — lets your devices click and type.";
    access.info = joined(accessLead, "Click Open System Settings, then switch on Tavrel under Accessibility.");
  }
  rows.push_back(std::move(access));

  rows.push_back(localNetworkRow(in));

  // The sound server answers for the audio-recording permission here: there is nothing to refuse.
  Row audio{.key = "audioRecording", .title = "Audio Recording", .symbol = "waveform", .tint = "orange",
            .state = in.canCaptureSound ? State::granted : State::missing, .busy = in.audioBusy};
  audio.caption = in.audioBusy ? std::optional<std::string>("Working…")
                               : std::optional<std::string>("Not asked yet · for Mac Sound.");
  audio.info = joined(kAudioLead, in.canCaptureSound
                                      ? "It’s allowed."
                                      : "Click Grant to allow it now, or your Mac will ask the first time you use Mac "
                                        "Sound.");
  audio.grant = Action::audioGrant;
  audio.settings = Action::privacySettings;
  rows.push_back(std::move(audio));

  Row disk{.key = "fullDiskAccess", .title = "Full Disk Access", .symbol = "internaldrive.fill", .tint = "gray",
           .state = in.fullDiskAccess ? State::granted : State::missing,
           .caption = "Optional · for Forward Notifications.", .settings = Action::fullDiskAccessSettings};
  disk.info = joined(kFullDiskLead, in.fullDiskAccess
                                        ? "It’s allowed."
                                        : "To use that, click Open System Settings, then switch on Tavrel under Full "
                                          "Disk Access.");
  rows.push_back(std::move(disk));

  rows.push_back(notificationsRow(in.notifications));
  // A granted row shows no caption on this page.
  for (auto& row : rows) {
    if (row.state == State::granted) row.caption.reset();
  }
  return rows;
}

}  // namespace tavrel
