#include "host/services/host_notification_database_watcher.h"

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/services/host_notification_database.h"

namespace tavrel {

namespace {

std::string trimmedNotificationText(std::string text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::shared_ptr<HostNotificationDatabaseWatcher> HostNotificationDatabaseWatcher::make(
    Executor& main, std::shared_ptr<HostNotificationDatabase> database) {
  return std::shared_ptr<HostNotificationDatabaseWatcher>(new HostNotificationDatabaseWatcher(main, std::move(database)));
}

bool HostNotificationDatabaseWatcher::start() {
  requireOn(main_);
  if (isRunning_) return true;
  if (!database_->isReadable()) {
    TavrelLogSink::emit("TavrelMac:notifdb not readable — %@", database_->unreadableReason());
    return false;
  }
  const auto seeded = database_->records(kWindowSeconds, kRowLimit);
  for (const auto& record : seeded) remember(record.key);
  const std::weak_ptr<HostNotificationDatabaseWatcher> weak = weak_from_this();
  if (!database_->startRecording([weak] {
        if (auto self = weak.lock()) self->scheduleSettle();
      })) {
    TavrelLogSink::emit("TavrelMac:notifdb not readable — %@",
                        std::string("the session bus does not let this program watch notifications"));
    seenKeys_.clear();
    seenSet_.clear();
    return false;
  }
  isRunning_ = true;
  backstop_.schedule(kBackstopSeconds, kBackstopSeconds, [weak] {
    if (auto self = weak.lock(); self && self->isRunning_) self->poll();
  });
  TavrelLogSink::emit("TavrelMac:notifdb watching — %d row(s) already inside the %.0fs window, seeded",
                      static_cast<int>(seeded.size()), kWindowSeconds);
  return true;
}

void HostNotificationDatabaseWatcher::remember(const std::string& key) {
  if (!seenSet_.insert(key).second) return;
  seenKeys_.push_back(key);
  while (seenKeys_.size() > kMaxRememberedKeys) {
    seenSet_.erase(seenKeys_.front());
    seenKeys_.pop_front();
  }
}

void HostNotificationDatabaseWatcher::scheduleSettle() {
  requireOn(main_);
  if (!isRunning_) return;
  const std::weak_ptr<HostNotificationDatabaseWatcher> weak = weak_from_this();
  settle_.schedule(kSettleSeconds, [weak] {
    if (auto self = weak.lock()) self->poll();
  });
}

void HostNotificationDatabaseWatcher::poll() {
  requireOn(main_);
  if (!isRunning_) return;
  const auto records = database_->records(kWindowSeconds, kRowLimit);
  if (records.empty()) return;
  const double now = main_.clock().wallNow();
  for (const auto& record : records) {
    if (seenSet_.contains(record.key)) continue;
    remember(record.key);
    TavrelLogSink::emit("TavrelMac:notifdb rec=%d %@ (%.1fs old)", static_cast<int>(record.recID), record.bundleID,
                        now - record.delivered);
    if (!onNotification) continue;
    HostNotification notification;
    notification.id = "notifdb:" + record.key;
    notification.appName = trimmedNotificationText(HostNotificationDatabase::cleanedText(record.appName, false));
    notification.bundleID = record.bundleID;
    notification.title = trimmedNotificationText(HostNotificationDatabase::cleanedText(record.title, true));
    notification.subtitle = trimmedNotificationText(HostNotificationDatabase::cleanedText(record.subtitle, true));
    notification.body = trimmedNotificationText(HostNotificationDatabase::cleanedText(record.body, true));
    notification.seenAt = record.delivered;
    onNotification(notification);
    // The handler may have stopped the watcher.
    if (!isRunning_) return;
  }
}

void HostNotificationDatabaseWatcher::stop() {
  requireOn(main_);
  if (!isRunning_) return;
  settle_.cancel();
  backstop_.cancel();
  database_->close();
  seenKeys_.clear();
  seenSet_.clear();
  isRunning_ = false;
  TavrelLogSink::emit("TavrelMac:notifdb stopped");
}

}  // namespace tavrel
