#include "host/ui/settings/notifications_settings_model.h"

namespace tavrel {

std::string NotificationsSettingsModel::forwardingCaption(bool readable, bool enabled, bool hasRoute) {
  if (!readable) return "Needs Full Disk Access, below.";
  if (!enabled) return "Sends this Mac’s notifications to your devices while nobody is here.";
  if (hasRoute) return "On · sent to your devices while nobody is here.";
  return "On · no device can receive them yet. A device starts receiving after it next connects.";
}

std::string NotificationsSettingsModel::fullDiskAccessInfo(bool readable) {
  const std::string lead =
      "To send this Mac’s notifications to your devices, Tavrel has to be able to read them, and your Mac only allows "
      "that with Full Disk Access. ";
  if (readable) return lead + "It’s allowed, so nothing to do here.";
  return lead + "Click Open System Settings, then switch on Tavrel in the Full Disk Access list.";
}

std::string NotificationsSettingsModel::notifyOnConnectCaption(bool on, Authorization authorization) {
  if (!on) return "On Wi‑Fi or remotely · not again within five minutes.";
  if (authorization == Authorization::denied) return "On · macOS isn’t showing Tavrel’s notifications.";
  if (authorization == Authorization::notDetermined) return "On · macOS asks whether Tavrel may show notifications.";
  return "On · a notification each time a device connects after being away.";
}

}  // namespace tavrel
