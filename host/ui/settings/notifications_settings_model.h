#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/session/host_session_service.h"

namespace tavrel {

// What the Notifications page of the Settings window says: the captions of forwarding and of
// the connect notice, from whether the notification store can be read, the switches and the
// desktop's answer about showing the host's notifications. Plain values, no Qt.
class NotificationsSettingsModel {
 public:
  using Authorization = HostSessionService::NotificationAuthorization;

  static std::string forwardingCaption(bool readable, bool enabled, bool hasRoute);
  static std::string fullDiskAccessInfo(bool readable);
  static std::string notifyOnConnectCaption(bool on, Authorization authorization);
  // The caption turns orange, and the "Notifications are off" row shows, while on and denied.
  static bool notificationsRefused(bool on, Authorization authorization) {
    return on && authorization == Authorization::denied;
  }

  // What the window says when the desktop's notification settings cannot be opened.
  static constexpr std::string_view kNoNotificationSettings =
      "This desktop\u2019s notification settings could not be opened. Open them from its settings program.";
  static constexpr std::string_view kForwardingInfo =
      "While you’re away from this computer, its notifications — messages, reminders, calendar alerts — also show "
      "up on your devices, a few seconds after they arrive here. They go only to your own devices, and they’re "
      "encrypted on the way.";
  static constexpr std::string_view kFocusParkInfo =
      "This computer’s desktop may hold back notifications from the app you were last using. With this on, while "
      "you’re away Tavrel quietly switches away from that app, so its notifications come through too. Everything is "
      "put back the moment you touch the keyboard or mouse.";
  static constexpr std::string_view kNotifyOnConnectInfo =
      "Shows a notification on this computer whenever one of your devices connects to it — at home or from "
      "anywhere — so you always know when this computer is being used. A device that reconnects within five "
      "minutes doesn’t show it again.";

  NotificationsSettingsModel() = delete;
};

}  // namespace tavrel
