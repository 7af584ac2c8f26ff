#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavrel {

class QueueFactory;

// Whether this program may post notifications to the desktop.
enum class NotificationAuthorizationStatus : std::uint8_t { notDetermined, denied, authorized, provisional };

// One notification shown at once, without a sound.
struct LocalNotification {
  std::string title;
  std::string body;
  // Notifications of one thread are grouped together.
  std::string threadID;
  bool operator==(const LocalNotification&) const = default;
};

// The desktop's notification centre. Completions run on a thread of the backend's choosing.
class UserNotifications {
 public:
  virtual ~UserNotifications() = default;
  // Asks the user, when the desktop asks at all, for alerts with sound; answers whether they
  // are allowed now.
  virtual void requestAuthorization(std::function<void(bool granted)> completion) = 0;
  virtual void notificationSettings(std::function<void(NotificationAuthorizationStatus)> completion) = 0;
  // Errors are not reported.
  virtual void post(const LocalNotification& notification) = 0;
};

enum class UserNotificationsKind : std::uint8_t { simulated, real };

// simulated: a SimUserNotifications answering on a queue of `queues`. real: the notification
// server of the user's session bus, asked on a queue of `queues`.
std::shared_ptr<UserNotifications> makeUserNotifications(UserNotificationsKind kind, QueueFactory& queues);

}  // namespace tavrel
