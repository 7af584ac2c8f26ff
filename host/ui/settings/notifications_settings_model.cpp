#include "host/ui/settings/notifications_settings_model.h"

namespace tavrel {

std::string NotificationsSettingsModel::forwardingCaption(bool readable, bool enabled, bool hasRoute) {
  if (!readable) return "Needs Reading Notifications, below.";
  if (!enabled) return "Sends this computer’s notifications to your devices while nobody is here.";
  if (hasRoute) return "On · sent to your devices while nobody is here.";
  return "On · no device can receive them yet. A device starts receiving after it next connects.";
}

std::string NotificationsSettingsModel::fullDiskAccessInfo(bool readable) {
  const std::string lead =
      "To send this computer’s notifications to your devices, Tavrel watches them pass on the desktop’s session bus "
      "and keeps a short record of them in its data folder. ";
  if (readable) return lead + "It can, so nothing to do here.";
  return lead + "It can’t right now: the session bus doesn’t let it watch, or its data folder can’t be written. Log "
                "in to a desktop session with a D-Bus session bus, and check that Tavrel’s data folder is writable.";
}

std::string NotificationsSettingsModel::notifyOnConnectCaption(bool on, Authorization authorization) {
  if (!on) return "On Wi‑Fi or remotely · not again within five minutes.";
  if (authorization == Authorization::denied) return "On · the desktop isn’t showing Tavrel’s notifications.";
  if (authorization == Authorization::notDetermined) {
    return "On · the desktop asks whether Tavrel may show notifications.";
  }
  return "On · a notification each time a device connects after being away.";
}

}  // namespace tavrel
