#include "platform/systemevents/linux/linux_system_events.h"

#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <systemd/sd-bus.h>

#include <vector>

#include "base/manual_scheduler.h"
#include "platform/display/linux/randr_display_registry.h"
#include "platform/x11/x11_errors.h"
#include "tests/support/missing_part.h"
#include "tests/support/private_system_bus.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::XvfbServer;

// Records every announcement of the kinds a test watches, in order.
struct Recorder {
  Recorder(SystemEvents& events, Executor& executor, std::initializer_list<SystemEvent> kinds) {
    for (const auto kind : kinds) subscriptions.push_back(events.subscribe(kind, executor, [this, kind] { seen.push_back(kind); }));
  }
  std::vector<SystemEvent> seen;
  std::vector<SystemEventSubscription> subscriptions;
};

TEST(LinuxSystemEventsTest, ScreenChangesAndTheScreenSaverOfAnXServer) {
  auto server = XvfbServer::start();
  if (!server) TAVREL_MISSING_PART() << "Xvfb is not installed";
  std::shared_ptr<DisplayRegistry> displays = RandrDisplayRegistry::open(server->displayName().c_str());
  ASSERT_TRUE(displays);
  auto events = LinuxSystemEvents::make({.displays = displays, .xDisplayName = server->displayName(), .watchLogind = false});
  ASSERT_TRUE(events);
  ASSERT_TRUE(events->watchesScreenSleep()) << "Xvfb offers MIT-SCREEN-SAVER";
  ManualScheduler scheduler;
  Recorder recorder(*events, scheduler,
                    {SystemEvent::screenParametersChanged, SystemEvent::screensDidSleep, SystemEvent::screensDidWake});

  // A display added through RandR changes the screen parameters, and the registry has the
  // new table by the time the handler runs. (Xvfb cannot change its screen's own size.)
  std::size_t displaysSeen = 0;
  auto readTable = events->subscribe(SystemEvent::screenParametersChanged, scheduler,
                                     [&] { displaysSeen = displays->displays().size(); });
  const auto added = server->run({"xrandr", "--setmonitor", "left", "640/100x800/200+0+0", "none"});
  ASSERT_EQ(added.exitCode, 0) << added.summary();
  // Both subscribers' handlers are posted; wait for the two.
  ASSERT_TRUE(testing::pumpUntil(scheduler, [&] { return !recorder.seen.empty() && displaysSeen != 0; }));
  EXPECT_EQ(recorder.seen, std::vector<SystemEvent>{SystemEvent::screenParametersChanged});
  EXPECT_EQ(displaysSeen, 2u);

  // The screen saver blanking the displays and giving them back.
  Display* person = openX11Display(server->displayName().c_str());
  ASSERT_TRUE(person);
  recorder.seen.clear();
  XForceScreenSaver(person, ScreenSaverActive);
  XSync(person, False);
  ASSERT_TRUE(testing::pumpUntil(scheduler, [&] { return !recorder.seen.empty(); }));
  XForceScreenSaver(person, ScreenSaverReset);
  XSync(person, False);
  ASSERT_TRUE(testing::pumpUntil(scheduler, [&] { return recorder.seen.size() == 2; }));
  EXPECT_EQ(recorder.seen, (std::vector<SystemEvent>{SystemEvent::screensDidSleep, SystemEvent::screensDidWake}));
  XCloseDisplay(person);
}

// A connection of a test's own to its private bus.
sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

void prepareForSleep(sd_bus* bus, bool starting) {
  ASSERT_GE(sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                               "b", static_cast<int>(starting)),
            0);
  // A round trip: the bus has handed the signal on before this returns.
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                               nullptr, &reply, ""),
            0);
  sd_bus_message_unref(reply);
}

TEST(LinuxSystemEventsTest, SleepAndWakeComeFromLogindAndFromNobodyElse) {
  testing::TempDir folder;
  auto bus = testing::PrivateSystemBus::start(folder.path());
  if (!bus) TAVREL_MISSING_PART() << bus.error();
  auto events = LinuxSystemEvents::make({.watchScreenSaver = false, .busAddress = bus->address()});
  ASSERT_TRUE(events);
  ASSERT_TRUE(events->watchesMachineSleep());
  ManualScheduler scheduler;
  Recorder recorder(*events, scheduler, {SystemEvent::willSleep, SystemEvent::didWake});

  sd_bus* logind = connect(bus->address());
  sd_bus* impostor = connect(bus->address());
  ASSERT_TRUE(logind && impostor);
  ASSERT_GE(sd_bus_request_name(logind, "org.freedesktop.login1", 0), 0);

  // A signal of the right shape from a program that does not own logind's name is ignored.
  prepareForSleep(impostor, true);
  prepareForSleep(logind, true);
  prepareForSleep(logind, false);
  ASSERT_TRUE(testing::pumpUntil(scheduler, [&] { return recorder.seen.size() == 2; }));
  EXPECT_EQ(recorder.seen, (std::vector<SystemEvent>{SystemEvent::willSleep, SystemEvent::didWake}));

  sd_bus_flush_close_unref(impostor);
  sd_bus_flush_close_unref(logind);
}

}  // namespace
}  // namespace tavrel
