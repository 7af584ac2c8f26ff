#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "host/services/local_activity_monitor.h"
#include "platform/input/linux/x11_event_poster.h"
#include "platform/presence/linux/x11_local_input_watch.h"
#include "tests/support/log_capture.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/x11_visitor_input.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

// The monitor over a real X display: a second device's input is somebody at this computer;
// the host's own injection is nobody, however much of it there is.
TEST(LocalActivityMonitorX11Test, ASecondDeviceArrivesAndTheHostsInjectedInputNever) {
  auto server = testing::XvfbServer::start();
  if (!server) TAVREL_MISSING_PART() << "Xvfb is not installed";
  auto watch = X11LocalInputWatch::open(server->displayName());
  ASSERT_TRUE(watch);
  auto visitor = testing::X11VisitorInput::add(server->displayName());
  ASSERT_TRUE(visitor);
  X11EventPoster poster(server->displayName());

  ManualScheduler scheduler;
  auto monitor = LocalActivityMonitor::make(scheduler, watch);
  int arrivals = 0;
  monitor->wantsArrival = [] { return true; };
  monitor->onLocalActivity = [&] { ++arrivals; };
  bool armed = false;
  scheduler.post([&] { armed = monitor->arm(); });
  scheduler.runUntilIdle();
  ASSERT_TRUE(armed);
  testing::LogCapture log;

  // The host clicks and moves the pointer across the screen for a client; then, as the last
  // thing, the visitor presses a key. Had the host's input counted, it would have arrived
  // first, as a click.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(poster.post(MouseEvent{.type = MouseEventType::leftDown, .location = {100.0 * i, 400}}));
    ASSERT_TRUE(poster.post(MouseEvent{.type = MouseEventType::leftUp, .location = {100.0 * i, 400}}));
  }
  ASSERT_TRUE(poster.sync());
  visitor->key(38, true);
  visitor->key(38, false);
  visitor->sync();
  ASSERT_TRUE(testing::pumpUntil(scheduler, [&] { return arrivals == 1; }));
  EXPECT_EQ(log.matching("someone is at this Mac"),
            std::vector<std::string>{"TavrelMac:localactivity someone is at this Mac — key pressed"});

  scheduler.post([&] { monitor->disarm(); });
  scheduler.runUntilIdle();
}

}  // namespace
}  // namespace tavrel
