#include "platform/notifications/sim/sim_user_notifications.h"

namespace tavrel {

void SimUserNotifications::requestAuthorization(std::function<void(bool granted)> completion) {
  bool granted = false;
  {
    std::lock_guard lock(lock_);
    ++requests_;
    if (status_ == NotificationAuthorizationStatus::notDetermined) {
      status_ = grants_ ? NotificationAuthorizationStatus::authorized : NotificationAuthorizationStatus::denied;
    }
    granted = status_ == NotificationAuthorizationStatus::authorized;
  }
  answers_.post([completion = std::move(completion), granted] { completion(granted); });
}

void SimUserNotifications::notificationSettings(std::function<void(NotificationAuthorizationStatus)> completion) {
  NotificationAuthorizationStatus status;
  {
    std::lock_guard lock(lock_);
    status = status_;
  }
  answers_.post([completion = std::move(completion), status] { completion(status); });
}

void SimUserNotifications::post(const LocalNotification& notification) {
  std::lock_guard lock(lock_);
  posted_.push_back(notification);
}

void SimUserNotifications::setStatus(NotificationAuthorizationStatus status) {
  std::lock_guard lock(lock_);
  status_ = status;
}

void SimUserNotifications::setAnswerToRequest(bool grants) {
  std::lock_guard lock(lock_);
  grants_ = grants;
}

int SimUserNotifications::requests() const {
  std::lock_guard lock(lock_);
  return requests_;
}

std::vector<LocalNotification> SimUserNotifications::posted() const {
  std::lock_guard lock(lock_);
  return posted_;
}

}  // namespace tavrel
