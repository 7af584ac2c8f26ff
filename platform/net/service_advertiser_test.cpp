#include "platform/net/service_advertiser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "platform/net/sim/sim_service_advertiser.h"

namespace tavrel {
namespace {

using Kind = AdvertiserEventKind;

TEST(ServiceNames, LongNamesAreCutAtACharacterAndCollisionsCount) {
  const std::string sixtyTwo(62, 'a');
  struct Case {
    std::string name;
    std::string fitted;
    std::string next;
  };
  const Case cases[] = {
      {"Studio", "Studio", "Studio #2"},
      {"Studio #2", "Studio #2", "Studio #3"},
      {"Studio #9", "Studio #9", "Studio #10"},
      {"Room #1", "Room #1", "Room #1 #2"},  // "#1" is never a collision count
      {"Room #", "Room #", "Room # #2"},
      {"Room #2b", "Room #2b", "Room #2b #2"},
      // 62 ASCII bytes and a two-byte "é": the "é" would straddle byte 63, so it goes whole.
      {sixtyTwo + "\xC3\xA9", sixtyTwo, std::string(60, 'a') + " #2"},
      // Room for the suffix is made without splitting the "é" either.
      {std::string(59, 'a') + "\xC3\xA9", std::string(59, 'a') + "\xC3\xA9", std::string(59, 'a') + " #2"},
      {std::string(70, 'b'), std::string(63, 'b'), std::string(60, 'b') + " #2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fitServiceName(c.name), c.fitted);
    EXPECT_EQ(nextServiceName(fitServiceName(c.name)), c.next);
    EXPECT_LE(nextServiceName(c.fitted).size(), 63u);
  }
}

class SimServiceAdvertiserTest : public ::testing::Test {
 protected:
  SimServiceAdvertiserTest() {
    advertiser_.setEventHandler([this](const AdvertiserEvent& event) { events_.push_back(event); });
  }

  std::vector<AdvertiserEvent> takeEvents() {
    scheduler_.runUntilIdle();
    return std::exchange(events_, {});
  }

  static ServiceAdvertisement service(std::string name, std::map<std::string, std::string> txt = {}) {
    return {std::move(name), "_tavrel._tcp", 50123, std::move(txt)};
  }

  ManualScheduler scheduler_;
  std::vector<std::string> logLines_;
  SimServiceAdvertiser advertiser_{scheduler_, [this](std::string line) { logLines_.push_back(std::move(line)); }};
  std::vector<AdvertiserEvent> events_;
};

TEST_F(SimServiceAdvertiserTest, TxtChangesUpdateInPlaceAndOtherChangesRegisterAgain) {
  advertiser_.advertise(service("Studio", {{"eid", "ab12"}}));
  EXPECT_EQ(takeEvents(), (std::vector<AdvertiserEvent>{{Kind::registered, "Studio", "local", {}}}));

  advertiser_.advertise(service("Studio", {{"eid", "ab12"}, {"pair", "1"}}));
  EXPECT_TRUE(takeEvents().empty()) << "a TXT update is not a new registration";
  EXPECT_EQ(advertiser_.published(), service("Studio", {{"eid", "ab12"}, {"pair", "1"}}));

  advertiser_.advertise(service("Office", {{"eid", "ab12"}}));
  EXPECT_EQ(takeEvents(), (std::vector<AdvertiserEvent>{{Kind::registered, "Office", "local", {}}}));

  advertiser_.withdraw();
  EXPECT_EQ(advertiser_.published(), std::nullopt);
  EXPECT_EQ(advertiser_.advertised(), std::nullopt);
  EXPECT_EQ(advertiser_.history().size(), 4u);
  EXPECT_EQ(advertiser_.history().back(), std::nullopt);
}

TEST_F(SimServiceAdvertiserTest, ATakenNameMovesOnAndStaysMoved) {
  advertiser_.claimName("Studio");
  advertiser_.advertise(service("Studio"));
  EXPECT_EQ(takeEvents(), (std::vector<AdvertiserEvent>{{Kind::renamed, "Studio #2", {}, "Studio"},
                                                        {Kind::registered, "Studio #2", "local", {}}}));
  // The owner keeps asking for "Studio"; the network keeps seeing "Studio #2".
  advertiser_.advertise(service("Studio", {{"pair", "1"}}));
  EXPECT_EQ(advertiser_.published()->name, "Studio #2");
  EXPECT_EQ(advertiser_.advertised()->name, "Studio");

  // Someone claims the new name while it is published.
  advertiser_.claimName("Studio #2");
  EXPECT_EQ(takeEvents(), (std::vector<AdvertiserEvent>{{Kind::renamed, "Studio #3", {}, "Studio #2"},
                                                        {Kind::registered, "Studio #3", "local", {}}}));
}

TEST_F(SimServiceAdvertiserTest, AMissingDaemonIsReportedOnceAndTheServiceWaitsForIt) {
  advertiser_.setDaemonAvailable(false);
  advertiser_.advertise(service("Studio"));
  advertiser_.advertise(service("Studio", {{"pair", "1"}}));
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.front().kind, Kind::daemonUnavailable);
  EXPECT_EQ(logLines_.size(), 1u);
  EXPECT_EQ(advertiser_.published(), std::nullopt);

  advertiser_.setDaemonAvailable(true);
  EXPECT_EQ(takeEvents(), (std::vector<AdvertiserEvent>{{Kind::registered, "Studio", "local", {}}}));
  EXPECT_EQ(advertiser_.published(), service("Studio", {{"pair", "1"}}));

  advertiser_.failNextRegistration("refused");
  advertiser_.advertise(service("Office"));
  EXPECT_EQ(takeEvents(), (std::vector<AdvertiserEvent>{{Kind::failed, {}, {}, "refused"}}));
  EXPECT_EQ(advertiser_.published(), std::nullopt);
}

TEST_F(SimServiceAdvertiserTest, NoEventRunsOnceTheAdvertiserIsGone) {
  auto advertiser = makeServiceAdvertiser(ServiceAdvertiserKind::simulated, scheduler_);
  int calls = 0;
  advertiser->setEventHandler([&](const AdvertiserEvent&) { ++calls; });
  advertiser->advertise(service("Studio"));
  advertiser.reset();
  scheduler_.runUntilIdle();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tavrel
