#include "platform/notifications/linux/bus_user_notifications.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/manual_scheduler.h"
#include "tests/support/missing_part.h"
#include "tests/support/private_system_bus.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

// A desktop notification server of the test's own on the test's bus: it records what it is
// asked to show.
class FakeNotificationServer {
 public:
  explicit FakeNotificationServer(const std::string& address) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 kVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0) {
      ADD_FAILURE() << "the fake notification server could not start";
      return;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  ~FakeNotificationServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  std::vector<LocalNotification> shown() {
    std::lock_guard lock(lock_);
    return shown_;
  }

 private:
  static int notify(sd_bus_message* message, void* self, sd_bus_error*) {
    const char* app = nullptr;
    std::uint32_t replaces = 0;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    if (sd_bus_message_read(message, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
    auto* server = static_cast<FakeNotificationServer*>(self);
    {
      std::lock_guard lock(server->lock_);
      server->shown_.push_back({summary, body, ""});
    }
    return sd_bus_reply_method_return(message, "u", 1U);
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &FakeNotificationServer::notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<LocalNotification> shown_;
};

TEST(BusUserNotificationsTest, AuthorisedWhileAServerRunsAndNotificationsReachIt) {
  testing::TempDir folder;
  auto bus = testing::PrivateSystemBus::start(folder.path());
  if (!bus) TAVREL_MISSING_PART() << bus.error();
  ManualScheduler scheduler;
  BusUserNotifications notifications(scheduler.makeQueue("notifications"), bus->address());

  std::optional<NotificationAuthorizationStatus> status;
  notifications.notificationSettings([&](NotificationAuthorizationStatus answer) { status = answer; });
  ASSERT_TRUE(testing::pumpUntil(scheduler, [&] { return status.has_value(); }));
  EXPECT_EQ(status, NotificationAuthorizationStatus::denied) << "no server runs yet";

  FakeNotificationServer server(bus->address());
  std::optional<bool> granted;
  notifications.requestAuthorization([&](bool answer) { granted = answer; });
  ASSERT_TRUE(testing::pumpUntil(scheduler, [&] { return granted.has_value(); }));
  EXPECT_EQ(granted, true);

  notifications.post({"Pocket", "Connected on Wi\u2011Fi.", "quolm.tavrel.connections"});
  ASSERT_TRUE(testing::pumpUntil(scheduler, [&] { return !server.shown().empty(); }));
  EXPECT_EQ(server.shown(), (std::vector<LocalNotification>{{"Pocket", "Connected on Wi\u2011Fi.", ""}}));
}

}  // namespace
}  // namespace tavrel
