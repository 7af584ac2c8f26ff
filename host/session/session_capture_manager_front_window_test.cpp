#include <gtest/gtest.h>

#include "host/session/session_capture_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::CaptureBench;
using testing::LogCapture;
using App = FrontWindowLocator::RunningApp;

void watch(CaptureBench& bench, HostClientID client, const std::string& bundleID, double limit) {
  bench.onMain([&] { bench.manager().frontWindowDisplay(bundleID, client, limit); });
}

TEST(SessionCaptureFrontWindow, AnActiveAppIsAnsweredAfterTheFirstLookWithTheFirstInstancesDisplay) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto client = bench.client("phone-a");
  auto& locator = *bench.neighbours.frontWindows;
  locator.apps["org.example.Notes"] = {App{41, true}, App{42, true}};
  locator.windows = {{41, 2}, {42, 1}};
  watch(bench, client->id, "org.example.Notes", 3.0);
  bench.scheduler.advance(0.05);
  EXPECT_TRUE(bench.sentTo<msg::FrontWindowDisplay>(client->id).empty());
  bench.scheduler.advance(0.06);
  EXPECT_EQ(bench.sentTo<msg::FrontWindowDisplay>(client->id),
            (std::vector<msg::FrontWindowDisplay>{{"org.example.Notes", 2}}));
  EXPECT_EQ(log.count("TavrelMac:client=" + client->id.shortID() + " front window of org.example.Notes on display 2"),
            1u);
  bench.scheduler.advance(5);
  EXPECT_EQ(bench.sentTo<msg::FrontWindowDisplay>(client->id).size(), 1u) << "one answer per watch";
}

TEST(SessionCaptureFrontWindow, AnAppThatNeverComesForwardTimesOutWithoutAnAnswer) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto client = bench.client("phone-a");
  bench.neighbours.frontWindows->apps["org.example.Mail"] = {App{7, false}};
  bench.neighbours.frontWindows->windows = {{7, 1}};
  watch(bench, client->id, "org.example.Mail", 3.0);
  bench.scheduler.advance(2.9);
  EXPECT_EQ(log.count("front window of org.example.Mail — none in"), 0u);
  bench.scheduler.advance(0.2);
  EXPECT_EQ(log.count("TavrelMac:client=" + client->id.shortID() + " front window of org.example.Mail — none in 3 s"),
            1u);
  EXPECT_TRUE(bench.sentTo<msg::FrontWindowDisplay>(client->id).empty());

  // A launched app gets 15 s: its window shows up 10 s in.
  watch(bench, client->id, "org.example.Mail", 15.0);
  bench.scheduler.advance(10);
  bench.neighbours.frontWindows->apps["org.example.Mail"] = {App{7, true}};
  bench.scheduler.advance(0.2);
  EXPECT_EQ(bench.sentTo<msg::FrontWindowDisplay>(client->id).size(), 1u);
}

TEST(SessionCaptureFrontWindow, AClientRunsAtMostFourWatchesAtOnce) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto client = bench.client("phone-a");
  auto other = bench.client("phone-b");
  for (int i = 0; i < 5; ++i) watch(bench, client->id, "org.example.Slow", 15.0);
  watch(bench, other->id, "org.example.Slow", 15.0);
  EXPECT_EQ(log.count("front window of org.example.Slow — not looked for, 4 watches already running"), 1u);
  bench.scheduler.advance(0.11);
  EXPECT_EQ(bench.neighbours.frontWindows->looks, 5) << "four for one client, one for the other";

  // Once the watches end, the client may start new ones; two for the same app, two answers.
  bench.scheduler.advance(16);
  bench.neighbours.frontWindows->apps["org.example.Slow"] = {App{9, true}};
  bench.neighbours.frontWindows->windows = {{9, 1}};
  watch(bench, client->id, "org.example.Slow", 3.0);
  watch(bench, client->id, "org.example.Slow", 3.0);
  bench.scheduler.advance(0.2);
  EXPECT_EQ(bench.sentTo<msg::FrontWindowDisplay>(client->id).size(), 2u);
}

}  // namespace
}  // namespace tavrel
