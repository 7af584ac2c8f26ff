#pragma once

#include <mutex>
#include <vector>

#include "base/executor.h"
#include "platform/notifications/user_notifications.h"

namespace tavrel {

// A notification centre a test drives: the status starts undecided, the first request for
// authorisation turns it into the answer the test chose (authorised unless told otherwise),
// and completions run on `answers`, never inside the call.
class SimUserNotifications final : public UserNotifications {
 public:
  explicit SimUserNotifications(Executor& answers) : answers_(answers.weak()) {}

  void requestAuthorization(std::function<void(bool granted)> completion) override;
  void notificationSettings(std::function<void(NotificationAuthorizationStatus)> completion) override;
  void post(const LocalNotification& notification) override;

  void setStatus(NotificationAuthorizationStatus status);
  void setAnswerToRequest(bool grants);
  int requests() const;
  std::vector<LocalNotification> posted() const;

 private:
  WeakExecutor answers_;
  mutable std::mutex lock_;
  NotificationAuthorizationStatus status_ = NotificationAuthorizationStatus::notDetermined;
  bool grants_ = true;
  int requests_ = 0;
  std::vector<LocalNotification> posted_;
};

}  // namespace tavrel
