#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"

namespace tavrel {

class NotificationBusMonitor;
class NotificationStore;
struct ObservedNotification;

// One stored notification as the watcher reads it.
struct HostNotificationRecord {
  // The row's rec_id, ":", and the decimal bit pattern of its delivery time (a double), so a
  // row delivered again at another time is new.
  std::string key;
  std::int64_t recID = 0;
  // The sender's desktop entry, or its application name when it gave none.
  std::string bundleID;
  double delivered = 0;  // seconds since 2001
  std::string title;
  std::string subtitle;  // the desktop's notifications have none: always empty
  std::string body;
  // The sender's application name as it gave it; the identifier when it gave none.
  std::string appName;
  bool operator==(const HostNotificationRecord&) const = default;
};

// This computer's recently delivered notifications: the session bus watched for requests to
// show one (a read-only monitor), each recorded into the host's own store, read back by the
// watcher. Main actor.
class HostNotificationDatabase : public std::enable_shared_from_this<HostNotificationDatabase> {
 public:
  // Requests waiting to be recorded beyond this many are dropped (and counted in one line).
  static constexpr int kMaxWaitingRecords = 256;

  static std::shared_ptr<HostNotificationDatabase> make(Executor& main, std::shared_ptr<NotificationStore> store,
                                                        std::shared_ptr<NotificationBusMonitor> monitor);
  ~HostNotificationDatabase();

  // Stops recording and closes the store; the next call opens it again.
  void close();
  // The store opens and the bus lets the host watch it. The bus's answer is kept until close().
  bool isReadable();
  // Why the last isReadable() said no.
  const std::string& unreadableReason() const { return unreadableReason_; }
  // Records every notification delivered from now on, telling `onRecorded` after each one;
  // false when the bus cannot be watched.
  bool startRecording(std::function<void()> onRecorded);

  // Rows delivered in the last `since` seconds, oldest first, at most `limit`; empty when
  // nothing is new or the store fails.
  std::vector<HostNotificationRecord> records(double since, int limit);

  // The text without control characters, except line feed and tab when `keepLineBreaks`.
  static std::string cleanedText(std::string_view text, bool keepLineBreaks);

 private:
  HostNotificationDatabase(Executor& main, std::shared_ptr<NotificationStore> store,
                           std::shared_ptr<NotificationBusMonitor> monitor);
  void recordObserved(const ObservedNotification& seen);
  void noteStoreFailure(const std::string& description);

  Executor& main_;
  std::shared_ptr<NotificationStore> store_;
  std::shared_ptr<NotificationBusMonitor> monitor_;
  std::optional<bool> monitorAllowed_;
  std::string unreadableReason_;
  std::function<void()> onRecorded_;
  bool recording_ = false;
  // The last store failure logged: the same failure again is not logged again.
  std::string loggedFailure_;
  // Shared with the monitor's thread.
  std::shared_ptr<std::atomic<int>> waiting_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> dropped_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tavrel
