#include "host/services/host_power.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "platform/power/sim/sim_power_management.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using Operation = SimPowerManagement::Operation;

const PowerFailure kRefused{PowerFailure::Kind::failed, -13, "Access denied"};
const PowerFailure kMissing{PowerFailure::Kind::unavailable, 0, "logind does not run"};

class HostPowerTest : public ::testing::Test {
 protected:
  ManualScheduler clock;
  std::shared_ptr<SimPowerManagement> platform = std::make_shared<SimPowerManagement>();
  HostPower power{clock, platform};
};

TEST_F(HostPowerTest, KeepActiveHoldsOnceAndSaysWhichPowerItRunsOn) {
  testing::LogCapture log;
  power.setKeepActive(false);
  platform->onBattery = true;
  power.setKeepActive(true);
  power.setKeepActive(true);
  EXPECT_EQ(platform->awakeHolds(), std::vector<std::string>{"Tavrel — Keep Active"});
  EXPECT_EQ(log.count("keep-active ON (power=battery)"), 1u);
  power.setKeepActive(false);
  power.setKeepActive(false);
  EXPECT_TRUE(platform->awakeHolds().empty());
  EXPECT_EQ(log.count("keep-active OFF"), 1u);
}

TEST_F(HostPowerTest, TheViewerHoldKeepsMachineAndDisplayAwakeAndARefusalIsTriedAgain) {
  testing::LogCapture log;
  platform->fail(Operation::keepAwake, kRefused);
  platform->fail(Operation::keepDisplayOn, kRefused);
  power.setViewerDisplayHold(true);
  EXPECT_TRUE(log.contains("viewer display hold failed status=-13 (Access denied)"));
  EXPECT_FALSE(log.contains("display hold ON"));

  platform->fail(Operation::keepAwake, std::nullopt);
  platform->fail(Operation::keepDisplayOn, std::nullopt);
  power.setViewerDisplayHold(true);
  power.setViewerDisplayHold(true);
  const std::vector<std::string> why{"Tavrel — a device is watching this screen"};
  EXPECT_EQ(platform->awakeHolds(), why);
  EXPECT_EQ(platform->displayHolds(), why);
  EXPECT_EQ(log.count("display hold ON (a viewer is watching)"), 1u);
  power.setViewerDisplayHold(false);
  EXPECT_TRUE(platform->awakeHolds().empty());
  EXPECT_TRUE(platform->displayHolds().empty());
  EXPECT_EQ(log.count("display hold OFF (no viewer)"), 1u);
}

TEST_F(HostPowerTest, WithoutAPowerManagerTheDisplayIsStillHeldAndTheLackIsSaidOnce) {
  testing::LogCapture log;
  platform->fail(Operation::keepAwake, kMissing);
  power.setViewerDisplayHold(true);
  EXPECT_EQ(platform->displayHolds().size(), 1u);
  power.setViewerDisplayHold(false);
  power.setViewerDisplayHold(true);
  power.setKeepActive(true);
  EXPECT_EQ(log.count("is not available on this host — logind does not run"), 1u);
  EXPECT_EQ(log.count("display hold ON"), 2u);
}

TEST_F(HostPowerTest, WakesLogSuccessExceptForRemoteInputAndEveryFailure) {
  testing::LogCapture log;
  power.wakeDisplay("viewer connected");
  power.wakeDisplayForRemoteInput();
  EXPECT_EQ(platform->wakes(), 2);
  EXPECT_EQ(log.lines("TavrelMac:power display wake"), std::vector<std::string>{"TavrelMac:power display wake (viewer connected)"});
  platform->fail(Operation::wakeDisplay, kRefused);
  power.wakeDisplayForRemoteInput();
  EXPECT_TRUE(log.contains("display wake failed (remote input) status=-13"));
  platform->fail(Operation::wakeDisplay, PowerFailure{PowerFailure::Kind::unavailable, 0, "no X display"});
  power.wakeDisplay("client asked");
  power.wakeDisplay("viewer connected");
  EXPECT_EQ(log.count("display wake is not available on this host (first asked for: client asked)"), 1u);
  EXPECT_EQ(log.count("not available"), 1u);
}

TEST_F(HostPowerTest, DialsAreDeclaredAtMostOncePerFiveSeconds) {
  testing::LogCapture log;
  power.declareIncomingDial();
  clock.advance(4.9);
  power.declareIncomingDial();
  EXPECT_EQ(platform->declarations(), 1);
  clock.advance(0.1);
  power.declareIncomingDial();
  EXPECT_EQ(platform->declarations(), 2);
  EXPECT_EQ(log.count("network client active (incoming dial)"), 2u);
}

TEST_F(HostPowerTest, TheMachinesFactsAndTheirNeutralAnswers) {
  EXPECT_FALSE(power.isClamshellClosed());
  EXPECT_TRUE(power.isOnACPower());
  EXPECT_FALSE(power.hasInternalBattery());
  EXPECT_EQ(power.readWakeOnNetwork(), std::nullopt);
  platform->lidClosed = true;
  platform->onBattery = false;
  platform->internalBattery = true;
  platform->wakeForNetwork = true;
  EXPECT_TRUE(power.isClamshellClosed());
  EXPECT_TRUE(power.isOnACPower());
  EXPECT_TRUE(power.hasInternalBattery());
  EXPECT_EQ(power.readWakeOnNetwork(), true);

  testing::LogCapture log;
  HostPower none(clock, std::shared_ptr<PowerManagement>{});
  none.setKeepActive(true);
  none.setKeepActive(true);
  none.wakeDisplay("viewer connected");
  none.wakeDisplay("client asked");
  EXPECT_FALSE(none.isClamshellClosed());
  EXPECT_TRUE(none.isOnACPower());
  EXPECT_EQ(log.count("not available on this host"), 2u);
}

}  // namespace
}  // namespace tavrel
