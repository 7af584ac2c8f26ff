#include "platform/notifications/linux/bus_notification_monitor.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/notifications/notification_store.h"
#include "tests/support/child_process.h"
#include "tests/support/missing_part.h"
#include "tests/support/notification_server_stand_in.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

// What the monitor reported, for the test thread to wait on.
class Observed {
 public:
  std::function<void(ObservedNotification)> sink() {
    return [this](ObservedNotification seen) {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(seen));
      changed_.notify_all();
    };
  }
  std::vector<ObservedNotification> await(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ObservedNotification> seen_;
};

// One bus, one notification server for the whole suite: the tests only add notifications.
class BusNotificationMonitorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir;
    auto bus = testing::PrivateSessionBus::start(folder_->path());
    if (!bus) {
      skipReason_ = new std::string(bus.error());
      return;
    }
    bus_ = new testing::PrivateSessionBus(std::move(*bus));
    server_ = new testing::NotificationServerStandIn(bus_->address());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete bus_;
    delete folder_;
    delete skipReason_;
  }
  void SetUp() override {
    if (skipReason_) TAVREL_MISSING_PART() << *skipReason_;
    ASSERT_TRUE(server_->isServing());
  }

  // notify-send as the sending application, on the test's bus.
  static int notifySend(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"notify-send"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto run = testing::runCommand(argv, {bus_->environment()});
    EXPECT_EQ(run.exitCode, 0) << run.summary();
    return run.exitCode;
  }

  static inline testing::TempDir* folder_ = nullptr;
  static inline testing::PrivateSessionBus* bus_ = nullptr;
  static inline testing::NotificationServerStandIn* server_ = nullptr;
  static inline std::string* skipReason_ = nullptr;
};

TEST_F(BusNotificationMonitorTest, SeesWhatAnApplicationSendsWhileTheServerStillAnswersIt) {
  if (!testing::programPath("notify-send")) TAVREL_MISSING_PART() << "notify-send is not installed (package libnotify-bin)";
  BusNotificationMonitor monitor(bus_->address());
  EXPECT_TRUE(monitor.canMonitor());
  Observed observed;
  ASSERT_TRUE(monitor.start(observed.sink()));
  const auto before = server_->shown().size();

  ASSERT_EQ(notifySend({"--app-name=Mail", "--hint=string:desktop-entry:org.example.Mail", "Lunch?",
                        "At noon\nin the hall"}),
            0);
  const auto seen = observed.await(1);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0], (ObservedNotification{"Mail", "org.example.Mail", "Lunch?", "At noon\nin the hall"}));
  // Read-only: the server got the call and answered it (notify-send succeeded).
  const auto shown = server_->shown();
  ASSERT_EQ(shown.size(), before + 1);
  EXPECT_EQ(shown.back().summary, "Lunch?");
  monitor.stop();

  // Stopped: nothing more is reported.
  ASSERT_EQ(notifySend({"--app-name=Mail", "After", "stop"}), 0);
  EXPECT_EQ(observed.await(1).size(), 1U);
}

TEST_F(BusNotificationMonitorTest, HostileFieldsArriveBoundedAndCleaned) {
  BusNotificationMonitor monitor(bus_->address());
  Observed observed;
  ASSERT_TRUE(monitor.start(observed.sink()));

  sd_bus* sender = nullptr;
  ASSERT_GE(sd_bus_new(&sender), 0);
  ASSERT_GE(sd_bus_set_address(sender, bus_->address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(sender, 1), 0);
  ASSERT_GE(sd_bus_start(sender), 0);
  const std::string body(1 << 20, 'B');
  const std::string name = std::string(5000, 'A') + "\x1b[2J";
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ASSERT_GE(sd_bus_call_method(sender, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i",
                               name.c_str(), 0U, "", "Title\x07\xE2\x80\xAE", body.c_str(), 0, 1, "desktop-entry", "u",
                               7U, -1),
            0)
      << (error.message ? error.message : "");
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(sender);

  const auto seen = observed.await(1);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].appName, std::string(NotificationStore::kMaxNameBytes, 'A'));
  EXPECT_EQ(seen[0].summary, "Title");
  EXPECT_EQ(seen[0].body.size(), NotificationStore::kMaxBodyBytes);
  // A hint of the wrong type is ignored.
  EXPECT_EQ(seen[0].desktopEntry, "");
}

TEST(BusNotificationMonitorWithoutBusTest, NoBusMeansNoMonitoring) {
  testing::TempDir folder;
  BusNotificationMonitor monitor("unix:path=" + (folder.path() / "no-bus").string());
  EXPECT_FALSE(monitor.canMonitor());
  EXPECT_FALSE(monitor.start([](ObservedNotification) {}));
  monitor.stop();
}

}  // namespace
}  // namespace tavrel
