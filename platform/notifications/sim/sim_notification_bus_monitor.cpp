#include "platform/notifications/sim/sim_notification_bus_monitor.h"

#include "platform/notifications/notification_store.h"
#include "platform/notifications/notification_text.h"

namespace tavrel {

bool SimNotificationBusMonitor::canMonitor() {
  std::lock_guard lock(mutex_);
  return allowed_;
}

bool SimNotificationBusMonitor::start(std::function<void(ObservedNotification)> onNotify) {
  std::lock_guard lock(mutex_);
  if (!allowed_) return false;
  if (!onNotify_) onNotify_ = std::move(onNotify);
  return true;
}

void SimNotificationBusMonitor::stop() {
  std::lock_guard lock(mutex_);
  onNotify_ = nullptr;
}

bool SimNotificationBusMonitor::deliver(const ObservedNotification& request) {
  std::function<void(ObservedNotification)> onNotify;
  {
    std::lock_guard lock(mutex_);
    onNotify = onNotify_;
  }
  if (!onNotify) return false;
  onNotify({boundedNotificationText(request.appName, NotificationStore::kMaxNameBytes, false),
            boundedNotificationText(request.desktopEntry, NotificationStore::kMaxNameBytes, false),
            boundedNotificationText(request.summary, NotificationStore::kMaxSummaryBytes, true),
            boundedNotificationText(request.body, NotificationStore::kMaxBodyBytes, true)});
  return true;
}

void SimNotificationBusMonitor::setMonitoringAllowed(bool allowed) {
  std::lock_guard lock(mutex_);
  allowed_ = allowed;
}

bool SimNotificationBusMonitor::isRunning() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(onNotify_);
}

}  // namespace tavrel
