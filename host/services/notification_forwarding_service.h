#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/executor.h"
#include "host/ports/presence_services.h"

namespace tavrel {

class HostNotificationDatabaseWatcher;
class UserDefaults;

// Decides for each new notification of this computer whether it goes to the paired phones:
// only with forwarding on, not this host's own, not from a blocked application, nobody at this
// computer and at least one phone with a push token. Owns the watcher. Main actor.
class NotificationForwardingService final : public HostNotificationForwarder,
                                            public std::enable_shared_from_this<NotificationForwardingService> {
 public:
  static constexpr std::string_view kEnabledKey = "quolm.tavrel.notificationForwarding.enabled";
  static constexpr std::string_view kBlockedKey = "quolm.tavrel.notificationForwarding.blockedApps";

  static std::shared_ptr<NotificationForwardingService> make(Executor& main, UserDefaults& defaults,
                                                             std::shared_ptr<HostNotificationDatabaseWatcher> watcher);

  bool isEnabled() const override { return isEnabled_; }
  void startWatcher() override;
  void stopWatcher() override;
  bool openDatabase() override;

  void setEnabled(bool enabled);
  const std::set<std::string>& blockedApps() const { return blockedApps_; }
  void setBlockedApps(std::set<std::string> apps) { blockedApps_ = std::move(apps); }

  // The watcher's handler: decides and forwards or logs why not.
  void handle(const HostNotification& notification);
  // None: forward; otherwise the reason it is held back.
  std::optional<std::string> decision(const HostNotification& notification,
                                      const std::vector<HostPushRoute>& routes) const;

 private:
  NotificationForwardingService(Executor& main, UserDefaults& defaults,
                                std::shared_ptr<HostNotificationDatabaseWatcher> watcher);

  Executor& main_;
  UserDefaults& defaults_;
  std::shared_ptr<HostNotificationDatabaseWatcher> watcher_;
  bool isEnabled_ = false;
  std::set<std::string> blockedApps_;
};

}  // namespace tavrel
