#include "platform/notifications/user_notifications.h"

#include "base/executor.h"
#include "platform/notifications/linux/bus_user_notifications.h"
#include "platform/notifications/sim/sim_user_notifications.h"

namespace tavrel {

namespace {

// A simulated centre that owns the queue it answers on.
class OwningSimUserNotifications final : public UserNotifications {
 public:
  explicit OwningSimUserNotifications(std::unique_ptr<SerialExecutor> queue)
      : queue_(std::move(queue)), sim_(*queue_) {}
  void requestAuthorization(std::function<void(bool)> completion) override {
    sim_.requestAuthorization(std::move(completion));
  }
  void notificationSettings(std::function<void(NotificationAuthorizationStatus)> completion) override {
    sim_.notificationSettings(std::move(completion));
  }
  void post(const LocalNotification& notification) override { sim_.post(notification); }

 private:
  std::unique_ptr<SerialExecutor> queue_;
  SimUserNotifications sim_;
};

}  // namespace

std::shared_ptr<UserNotifications> makeUserNotifications(UserNotificationsKind kind, QueueFactory& queues) {
  auto queue = queues.makeQueue("quolm.tavrel.notifications");
  if (kind == UserNotificationsKind::real) return std::make_shared<BusUserNotifications>(std::move(queue));
  return std::make_shared<OwningSimUserNotifications>(std::move(queue));
}

}  // namespace tavrel
