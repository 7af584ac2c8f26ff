#include "platform/presence/linux/bus_screen_lock_watch.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <vector>

#include "base/manual_scheduler.h"
#include "tests/support/bus_stand_in.h"
#include "tests/support/missing_part.h"
#include "tests/support/private_system_bus.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using testing::BusStandIn;

constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c7";
constexpr const char* kSession = "org.freedesktop.login1.Session";

// A system bus with logind's stand-in serving session "c7", and a session bus with a desktop
// screen saver's; an impostor on each sends signals of the same shape from its own name.
class BusScreenLockWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto system = testing::PrivateSystemBus::start(systemFolder.path());
    auto session = testing::PrivateSystemBus::start(sessionFolder.path());
    if (!system || !session) TAVREL_MISSING_PART() << (system ? session.error() : system.error());
    systemBus.emplace(std::move(*system));
    sessionBus.emplace(std::move(*session));
    logind = BusStandIn::connect(systemBus->address());
    saver = BusStandIn::connect(sessionBus->address());
    systemImpostor = BusStandIn::connect(systemBus->address());
    sessionImpostor = BusStandIn::connect(sessionBus->address());
    ASSERT_TRUE(logind && saver && systemImpostor && sessionImpostor);
    ASSERT_TRUE(logind->own("org.freedesktop.login1"));
    logind->addMethod("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
                      [](sd_bus_message* call) {
                        const char* id = nullptr;
                        sd_bus_message_read(call, "s", &id);
                        if (std::string(id) != "c7") {
                          return sd_bus_reply_method_errorf(call, "org.freedesktop.login1.NoSuchSession", "no %s", id);
                        }
                        return sd_bus_reply_method_return(call, "o", kSessionPath);
                      });
    logind->setProperty(kSessionPath, kSession, "LockedHint", false, false);
    ASSERT_TRUE(saver->own("org.gnome.ScreenSaver"));
    saver->addMethod("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "GetActive", [this](sd_bus_message* call) {
      return sd_bus_reply_method_return(call, "b", saverActive ? 1 : 0);
    });
    watch = BusScreenLockWatch::open(
        {.systemBusAddress = systemBus->address(), .sessionBusAddress = sessionBus->address(), .sessionID = "c7"});
    ASSERT_TRUE(watch);
  }
  void TearDown() override {
    if (watch) watch->stop();
  }
  bool start() {
    return watch->start(scheduler, [this](bool locked) { seen.push_back(locked); });
  }
  // Waits for the watch to have reported `count` states.
  bool reported(std::size_t count) {
    return testing::pumpUntil(scheduler, [&] { return seen.size() >= count; });
  }

  testing::TempDir systemFolder;
  testing::TempDir sessionFolder;
  std::optional<testing::PrivateSystemBus> systemBus;
  std::optional<testing::PrivateSystemBus> sessionBus;
  std::unique_ptr<BusStandIn> logind;
  std::unique_ptr<BusStandIn> saver;
  std::unique_ptr<BusStandIn> systemImpostor;
  std::unique_ptr<BusStandIn> sessionImpostor;
  std::atomic<bool> saverActive{false};
  ManualScheduler scheduler;
  std::shared_ptr<BusScreenLockWatch> watch;
  std::vector<bool> seen;
};

TEST_F(BusScreenLockWatchTest, LogindsHintAndTheScreenSaverMakeTheLockAndImpostorsDoNot) {
  EXPECT_FALSE(start());
  // An impostor's announcements of the same shape, then logind's own: only the latter counts.
  systemImpostor->setProperty(kSessionPath, kSession, "LockedHint", true);
  sessionImpostor->emitBool("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", true);
  logind->setProperty(kSessionPath, kSession, "LockedHint", true);
  ASSERT_TRUE(reported(1));
  EXPECT_EQ(seen, std::vector<bool>{true});

  // The screen saver turning on keeps it locked after logind lets go; off, it is unlocked.
  // The two come over two buses, which keep no order between them: each is awaited before the
  // next is sent.
  saver->emitBool("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", true);
  ASSERT_TRUE(reported(2));
  logind->setProperty(kSessionPath, kSession, "LockedHint", false);
  ASSERT_TRUE(reported(3));
  saver->emitBool("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", false);
  ASSERT_TRUE(reported(4));
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true, false}));
}

TEST_F(BusScreenLockWatchTest, StartReadsTheStateNow) {
  saverActive = true;
  EXPECT_TRUE(start());
  watch->stop();
  saverActive = false;
  logind->setProperty(kSessionPath, kSession, "LockedHint", true);
  EXPECT_TRUE(start());
  logind->setProperty(kSessionPath, kSession, "LockedHint", false);
  ASSERT_TRUE(reported(1));
  EXPECT_EQ(seen, std::vector<bool>{false});
}

}  // namespace
}  // namespace tavrel
