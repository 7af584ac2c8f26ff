#include "host/services/notification_forwarding_service.h"

#include <algorithm>
#include <array>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/services/host_notification_database.h"
#include "host/services/host_notification_database_watcher.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

namespace {

constexpr std::array<std::string_view, 2> kOwnIdentifiers = {"quolm.tavrelmac", "quolm.tavrel"};

std::string lowerCasedIdentifier(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return lowered;
}

}  // namespace

std::shared_ptr<NotificationForwardingService> NotificationForwardingService::make(
    Executor& main, UserDefaults& defaults, std::shared_ptr<HostNotificationDatabaseWatcher> watcher) {
  auto service = std::shared_ptr<NotificationForwardingService>(
      new NotificationForwardingService(main, defaults, std::move(watcher)));
  service->watcher_->onNotification = [weak = std::weak_ptr(service)](const HostNotification& notification) {
    if (auto self = weak.lock()) self->handle(notification);
  };
  return service;
}

NotificationForwardingService::NotificationForwardingService(Executor& main, UserDefaults& defaults,
                                                             std::shared_ptr<HostNotificationDatabaseWatcher> watcher)
    : main_(main), defaults_(defaults), watcher_(std::move(watcher)) {
  // Nothing is forwarded until the session service says who is here and where pushes go.
  isSomebodyAtThisMac = [] { return true; };
  pushRoutes = [] { return std::vector<HostPushRoute>{}; };
  isEnabled_ = defaults_.boolValue(kEnabledKey).value_or(false);
  if (auto blocked = defaults_.stringArrayValue(kBlockedKey)) blockedApps_ = {blocked->begin(), blocked->end()};
}

void NotificationForwardingService::startWatcher() {
  requireOn(main_);
  watcher_->start();
}

void NotificationForwardingService::stopWatcher() {
  requireOn(main_);
  watcher_->stop();
}

bool NotificationForwardingService::openDatabase() {
  requireOn(main_);
  return watcher_->database().isReadable();
}

void NotificationForwardingService::setEnabled(bool enabled) {
  requireOn(main_);
  if (enabled == isEnabled_) return;
  isEnabled_ = enabled;
  if (auto stored = defaults_.setBool(kEnabledKey, enabled); !stored) {
    TavrelLogSink::emit("TavrelMac:notiffwd switch not stored — %@", stored.error().description());
  }
  if (enabled) {
    watcher_->start();
  } else {
    watcher_->stop();
  }
  if (onEnabledChanged) onEnabledChanged();
  TavrelLogSink::emit("TavrelMac:notiffwd %@", enabled ? "enabled" : "disabled");
}

std::optional<std::string> NotificationForwardingService::decision(const HostNotification& notification,
                                                                   const std::vector<HostPushRoute>& routes) const {
  if (!isEnabled_) return "disabled";
  const std::string bundle = lowerCasedIdentifier(notification.bundleID);
  if (std::ranges::find(kOwnIdentifiers, bundle) != kOwnIdentifiers.end()) return "our own";
  if (std::ranges::any_of(blockedApps_, [&](const std::string& app) { return lowerCasedIdentifier(app) == bundle; })) {
    return "app blocked";
  }
  if (!isSomebodyAtThisMac || isSomebodyAtThisMac()) return "somebody is at this Mac";
  if (routes.empty()) return "no device has a push token";
  return std::nullopt;
}

void NotificationForwardingService::handle(const HostNotification& notification) {
  requireOn(main_);
  const std::vector<HostPushRoute> routes = pushRoutes ? pushRoutes() : std::vector<HostPushRoute>{};
  if (auto reason = decision(notification, routes)) {
    TavrelLogSink::emit("TavrelMac:notiffwd held back %@ — %@", notification.bundleID, *reason);
    return;
  }
  TavrelLogSink::emit("TavrelMac:notiffwd forwarding %@ to %d device(s)", notification.bundleID,
                      static_cast<int>(routes.size()));
  if (onForward) onForward(notification, routes);
}

}  // namespace tavrel
