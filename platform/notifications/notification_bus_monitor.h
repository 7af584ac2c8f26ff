#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavrel {

// A request to show a notification, as another program sent it to the desktop's notification
// server. Texts are bounded and cleaned (boundedNotificationText) before they leave the monitor.
struct ObservedNotification {
  std::string appName;
  std::string desktopEntry;  // the "desktop-entry" hint, or empty
  std::string summary;
  std::string body;
  bool operator==(const ObservedNotification&) const = default;
};

// Watches the session bus for requests to show a notification, read-only: it never answers for
// the notification server and never changes what the server receives.
class NotificationBusMonitor {
 public:
  virtual ~NotificationBusMonitor() = default;
  // Whether this bus lets a program watch it at all.
  virtual bool canMonitor() = 0;
  // Reports every observed request through `onNotify`, on a thread of the backend's own, until
  // stop(). False when watching cannot begin. A second start while running only answers true.
  virtual bool start(std::function<void(ObservedNotification)> onNotify) = 0;
  // Once it returns, `onNotify` is not called again.
  virtual void stop() = 0;
};

enum class NotificationBusMonitorKind : std::uint8_t { simulated, real };

// real: the session bus (or the bus at `busAddress` when it is not empty).
std::shared_ptr<NotificationBusMonitor> makeNotificationBusMonitor(NotificationBusMonitorKind kind,
                                                                   const std::string& busAddress = {});

}  // namespace tavrel
