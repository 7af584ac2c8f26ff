#include "platform/notifications/notification_bus_monitor.h"

#include "platform/notifications/linux/bus_notification_monitor.h"
#include "platform/notifications/sim/sim_notification_bus_monitor.h"

namespace tavrel {

std::shared_ptr<NotificationBusMonitor> makeNotificationBusMonitor(NotificationBusMonitorKind kind,
                                                                   const std::string& busAddress) {
  if (kind == NotificationBusMonitorKind::simulated) return std::make_shared<SimNotificationBusMonitor>();
  return std::make_shared<BusNotificationMonitor>(busAddress);
}

}  // namespace tavrel
