#pragma once

#include <memory>
#include <string>

#include "base/executor.h"
#include "platform/notifications/user_notifications.h"

namespace tavrel {

// Desktop notifications through the notification server of the user's session bus
// (org.freedesktop.Notifications). The desktop asks nobody for permission: notifications are
// authorised exactly while such a server runs, and denied while none does. Each question and
// each notification is one short connection, made on the given queue.
class BusUserNotifications final : public UserNotifications {
 public:
  // On the user's session bus.
  explicit BusUserNotifications(std::unique_ptr<SerialExecutor> queue) : queue_(std::move(queue)) {}
  // On the bus at `busAddress`.
  BusUserNotifications(std::unique_ptr<SerialExecutor> queue, std::string busAddress)
      : busAddress_(std::move(busAddress)), queue_(std::move(queue)) {}

  void requestAuthorization(std::function<void(bool granted)> completion) override;
  void notificationSettings(std::function<void(NotificationAuthorizationStatus)> completion) override;
  void post(const LocalNotification& notification) override;

 private:
  NotificationAuthorizationStatus status() const;

  // Empty: the user's session bus.
  std::string busAddress_;
  // Last, so it ends (a running task finishing first) before what its tasks use.
  std::unique_ptr<SerialExecutor> queue_;
};

}  // namespace tavrel
