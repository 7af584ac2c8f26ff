#include "host/ui/settings/host_device_details_sheet.h"

#include "host/ui/settings/host_devices_settings.h"

namespace tavrel {

std::vector<HostDeviceDetailsSheet::LabelledRow> HostDeviceDetailsSheet::usingNowRows(
    const HostSessionService::MediaInUse& media) {
  std::vector<LabelledRow> rows;
  const auto add = [&](bool on, const char* label, const char* symbol, const char* value) {
    if (on) rows.push_back({label, symbol, value});
  };
  add(media.macSound, "Computer Sound", "speaker.wave.2", "Plays this computer’s sound");
  add(media.microphone, "Microphone", "mic", "As Tavrel Microphone");
  add(media.camera, "Camera", "video", "As Tavrel Camera");
  add(media.fillTheScreen, "Fill the Screen", "rectangle.expand.vertical", "This computer is shaped to it");
  add(media.curtain, "Hide Screen", "eye.slash", "Asked for it");
  add(media.keepMacSilent, "Keep Silent", "speaker.slash", "Asked for it");
  return rows;
}

std::string HostDeviceDetailsSheet::removeTitle(const std::optional<TrustedPhoneStore::Entry>& entry) {
  return "Remove " + (entry ? entry->displayName : std::string("this device")) + "?";
}

HostDeviceDetailsSheet::View HostDeviceDetailsSheet::view(const std::optional<TrustedPhoneStore::Entry>& entry,
                                                         const std::optional<HostSessionService::LiveSession>& live,
                                                         const HostSessionService::MediaInUse& media) {
  View view;
  view.removeTitle = removeTitle(entry);
  if (!entry) return view;
  view.present = true;
  view.name = entry->displayName;
  view.symbol = std::string(clientDeviceSymbolName(entry->deviceKind, entry->displayName));
  view.added = "Added " + HostDevicesSettings::abbreviatedDate(entry->allowedAt, false);
  view.disconnectHelp = HostDevicesSettings::disconnectHelp(entry->displayName);
  if (live) {
    view.connected = true;
    view.isLocal = live->transport == HostSessionService::PeerTransport::lan;
    view.stateWord = HostDevicesSettings::stateWord(*live);
    view.usingNow = usingNowRows(media);
    if (view.usingNow.empty()) view.nothingElse = std::string(kNothingElse);
  } else if (entry->lastConnectedAt) {
    view.lastConnected = HostDevicesSettings::abbreviatedDate(*entry->lastConnectedAt, true);
  }
  return view;
}

}  // namespace tavrel
