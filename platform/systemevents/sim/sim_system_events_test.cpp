#include "platform/systemevents/sim/sim_system_events.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/manual_scheduler.h"

namespace tavrel {
namespace {

TEST(SimSystemEventsTest, EachSubscriberHearsItsKindOnItsExecutorUntilItsSubscriptionEnds) {
  ManualScheduler scheduler;
  SimSystemEvents events;
  std::vector<std::string> heard;
  auto sleepA = events.subscribe(SystemEvent::willSleep, scheduler, [&] { heard.push_back("a"); });
  auto sleepB = events.subscribe(SystemEvent::willSleep, scheduler, [&] { heard.push_back("b"); });
  auto wake = events.subscribe(SystemEvent::didWake, scheduler, [&] { heard.push_back("wake"); });

  events.post(SystemEvent::willSleep);
  EXPECT_TRUE(heard.empty()) << "handlers run on their executor, not in post()";
  scheduler.runUntilIdle();
  EXPECT_EQ(heard, (std::vector<std::string>{"a", "b"}));

  // An announcement already on its way is not delivered once the subscription has ended.
  heard.clear();
  events.post(SystemEvent::willSleep);
  sleepA.reset();
  events.post(SystemEvent::didWake);
  scheduler.runUntilIdle();
  EXPECT_EQ(heard, (std::vector<std::string>{"b", "wake"}));
}

}  // namespace
}  // namespace tavrel
