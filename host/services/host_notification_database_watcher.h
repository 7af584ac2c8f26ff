#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/executor.h"
#include "base/timer.h"
#include "host/ports/presence_services.h"

namespace tavrel {

class HostNotificationDatabase;

// Hands each notification delivered after start() to `onNotification` exactly once: every
// recorded notification asks for a pass 0.3 s after the last of a burst, and a pass every 20 s
// catches whatever that missed. Rows already inside the window at start are never handed on.
// Main actor.
class HostNotificationDatabaseWatcher : public std::enable_shared_from_this<HostNotificationDatabaseWatcher> {
 public:
  static constexpr double kWindowSeconds = 120.0;
  static constexpr int kRowLimit = 64;
  static constexpr double kSettleSeconds = 0.3;
  static constexpr double kBackstopSeconds = 20.0;
  static constexpr std::size_t kMaxRememberedKeys = 512;

  static std::shared_ptr<HostNotificationDatabaseWatcher> make(Executor& main,
                                                               std::shared_ptr<HostNotificationDatabase> database);

  // Set once, before start(); called synchronously, once per new row, in delivery order.
  std::function<void(const HostNotification&)> onNotification;

  bool start();
  void stop();
  bool isRunning() const { return isRunning_; }
  HostNotificationDatabase& database() { return *database_; }

 private:
  HostNotificationDatabaseWatcher(Executor& main, std::shared_ptr<HostNotificationDatabase> database)
      : main_(main), database_(std::move(database)), settle_(main), backstop_(main) {}
  void remember(const std::string& key);
  void scheduleSettle();
  void poll();

  Executor& main_;
  std::shared_ptr<HostNotificationDatabase> database_;
  OneShotTimer settle_;
  RepeatingTimer backstop_;
  std::deque<std::string> seenKeys_;
  std::unordered_set<std::string> seenSet_;
  bool isRunning_ = false;
};

}  // namespace tavrel
