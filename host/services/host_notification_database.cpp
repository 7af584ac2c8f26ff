#include "host/services/host_notification_database.h"

#include <bit>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "platform/notifications/notification_bus_monitor.h"
#include "platform/notifications/notification_store.h"
#include "platform/notifications/notification_text.h"

namespace tavrel {

std::shared_ptr<HostNotificationDatabase> HostNotificationDatabase::make(
    Executor& main, std::shared_ptr<NotificationStore> store, std::shared_ptr<NotificationBusMonitor> monitor) {
  return std::shared_ptr<HostNotificationDatabase>(
      new HostNotificationDatabase(main, std::move(store), std::move(monitor)));
}

HostNotificationDatabase::HostNotificationDatabase(Executor& main, std::shared_ptr<NotificationStore> store,
                                                   std::shared_ptr<NotificationBusMonitor> monitor)
    : main_(main), store_(std::move(store)), monitor_(std::move(monitor)) {}

HostNotificationDatabase::~HostNotificationDatabase() {
  if (recording_) monitor_->stop();
}

void HostNotificationDatabase::close() {
  requireOn(main_);
  if (recording_) monitor_->stop();
  recording_ = false;
  onRecorded_ = nullptr;
  monitorAllowed_.reset();
  store_->close();
}

bool HostNotificationDatabase::isReadable() {
  requireOn(main_);
  if (auto opened = store_->open(); !opened) {
    unreadableReason_ = opened.error().description();
    return false;
  }
  if (!monitorAllowed_) monitorAllowed_ = recording_ || monitor_->canMonitor();
  if (!*monitorAllowed_) {
    unreadableReason_ = "the session bus does not let this program watch notifications";
    return false;
  }
  return true;
}

bool HostNotificationDatabase::startRecording(std::function<void()> onRecorded) {
  requireOn(main_);
  onRecorded_ = std::move(onRecorded);
  if (recording_) return true;
  const WeakExecutor main = main_.weak();
  std::weak_ptr<HostNotificationDatabase> weak = weak_from_this();
  recording_ = monitor_->start([main, weak, waiting = waiting_, dropped = dropped_](ObservedNotification seen) {
    // A program sending notifications without pause costs a bounded queue, not the host's memory.
    if (waiting->fetch_add(1) >= kMaxWaitingRecords) {
      waiting->fetch_sub(1);
      dropped->fetch_add(1);
      return;
    }
    main.post([weak, waiting, seen = std::move(seen)] {
      waiting->fetch_sub(1);
      if (auto self = weak.lock()) self->recordObserved(seen);
    });
  });
  monitorAllowed_ = recording_;
  return recording_;
}

void HostNotificationDatabase::recordObserved(const ObservedNotification& seen) {
  requireOn(main_);
  if (!recording_) return;
  if (const int dropped = dropped_->exchange(0); dropped > 0) {
    TavrelLogSink::emit("TavrelMac:notifdb dropped %d notification(s) — too many at once", dropped);
  }
  auto recorded = store_->record(
      {0, seen.appName, seen.desktopEntry, seen.summary, seen.body, main_.clock().wallNow()});
  if (!recorded) {
    noteStoreFailure(recorded.error().description());
    return;
  }
  loggedFailure_.clear();
  if (onRecorded_) onRecorded_();
}

void HostNotificationDatabase::noteStoreFailure(const std::string& description) {
  if (description == loggedFailure_) return;
  loggedFailure_ = description;
  TavrelLogSink::emit("TavrelMac:notifdb %@", description);
}

std::vector<HostNotificationRecord> HostNotificationDatabase::records(double since, int limit) {
  requireOn(main_);
  auto rows = store_->deliveredAfter(main_.clock().wallNow() - since, limit);
  if (!rows) {
    noteStoreFailure(rows.error().description());
    return {};
  }
  std::vector<HostNotificationRecord> records;
  for (auto& row : *rows) {
    if (row.summary.empty() && row.body.empty()) continue;
    std::string bundleID = !row.desktopEntry.empty() ? row.desktopEntry : row.appName;
    if (bundleID.empty()) continue;
    HostNotificationRecord record;
    record.key = std::to_string(row.recID) + ":" + std::to_string(std::bit_cast<std::uint64_t>(row.delivered));
    record.recID = row.recID;
    record.appName = row.appName.empty() ? bundleID : row.appName;
    record.bundleID = std::move(bundleID);
    record.delivered = row.delivered;
    record.title = std::move(row.summary);
    record.body = std::move(row.body);
    records.push_back(std::move(record));
  }
  return records;
}

std::string HostNotificationDatabase::cleanedText(std::string_view text, bool keepLineBreaks) {
  return boundedNotificationText(text, text.size() + 3 * text.size(), keepLineBreaks);
}

}  // namespace tavrel
