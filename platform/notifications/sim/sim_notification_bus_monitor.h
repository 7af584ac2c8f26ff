#pragma once

#include <functional>
#include <mutex>

#include "platform/notifications/notification_bus_monitor.h"

namespace tavrel {

// A session bus in the test's hands: `deliver` plays a program's request to show a notification,
// reported at once on the caller's thread while the monitor runs.
class SimNotificationBusMonitor final : public NotificationBusMonitor {
 public:
  bool canMonitor() override;
  bool start(std::function<void(ObservedNotification)> onNotify) override;
  void stop() override;

  // Bounds and cleans the texts as the real monitor does. False when not running.
  bool deliver(const ObservedNotification& request);
  void setMonitoringAllowed(bool allowed);
  bool isRunning() const;

 private:
  mutable std::mutex mutex_;
  bool allowed_ = true;
  std::function<void(ObservedNotification)> onNotify_;
};

}  // namespace tavrel
