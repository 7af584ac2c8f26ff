#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/notifications/notification_bus_monitor.h"

struct sd_bus;
struct sd_bus_message;

namespace tavrel {

// Watches the session bus as a monitor (org.freedesktop.DBus.Monitoring.BecomeMonitor) for
// calls of org.freedesktop.Notifications.Notify. A monitor connection can only listen: the bus
// neither routes calls to it nor lets it send, so the notification server answers as before.
// Its own thread reads the bus; stop() ends and joins it.
class BusNotificationMonitor final : public NotificationBusMonitor {
 public:
  // Empty: the user's session bus.
  explicit BusNotificationMonitor(std::string busAddress = {}) : busAddress_(std::move(busAddress)) {}
  ~BusNotificationMonitor() override;

  bool canMonitor() override;
  bool start(std::function<void(ObservedNotification)> onNotify) override;
  void stop() override;

  // The texts of one Notify call; none when it is not one or its arguments do not read.
  static std::optional<ObservedNotification> readNotify(sd_bus_message* message);

 private:
  sd_bus* connectAsMonitor(const char* rule) const;
  void run(sd_bus* bus, int stopFd, std::function<void(ObservedNotification)> onNotify);

  std::string busAddress_;
  std::mutex mutex_;  // start and stop
  std::thread thread_;
  int stopFd_ = -1;
};

}  // namespace tavrel
