#include "host/ui/host_tray_label_model.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"

namespace tavrel {
namespace {

using Icon = HostTrayLabelModel::Icon;

TEST(HostTrayLabelModelTest, IconFollowsTheStateAndTheBlink) {
  struct Case {
    ConnectionState state;
    bool blinkOn;
    bool hasBadge;
    Icon icon;
  };
  const Case cases[] = {
      {ConnectionState::failed("x"), true, true, Icon::warning},
      {ConnectionState::failed("x"), false, true, Icon::warning},
      {ConnectionState::connectedTo("A"), false, true, Icon::badge},
      {ConnectionState::connectedTo("A"), true, false, Icon::plain},
      {ConnectionState::connecting(), true, true, Icon::badge},
      {ConnectionState::browsing(), false, true, Icon::plain},
      {ConnectionState::waking(), true, false, Icon::plain},
      {ConnectionState::advertising(), true, true, Icon::plain},
      {ConnectionState::disconnected(), false, true, Icon::plain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostTrayLabelModel::icon(c.state, c.blinkOn, c.hasBadge), c.icon) << c.state.label();
  }
  EXPECT_EQ(HostTrayLabelModel::accessibilityText(false, "Connected to A"), "Tavrel \u2014 not sharing");
  EXPECT_EQ(HostTrayLabelModel::accessibilityText(true, "Ready for a device"), "Tavrel \u2014 Ready for a device");
}

class HostTrayLabelBlinkTest : public ::testing::Test {
 protected:
  void onMain(const std::function<void()>& body) {
    scheduler.post(body);
    scheduler.runUntilIdle();
  }
  ManualScheduler scheduler;
  int changes = 0;
  HostTrayLabelModel label{scheduler, [this] { ++changes; }};
};

TEST_F(HostTrayLabelBlinkTest, BlinksEverySixTenthsWhileConnectingAndSettlesOnTheBadge) {
  onMain([&] { label.update(ConnectionState::connecting()); });
  EXPECT_TRUE(label.blinkOn());
  scheduler.advance(0.59);
  EXPECT_TRUE(label.blinkOn());
  scheduler.advance(0.02);
  EXPECT_FALSE(label.blinkOn());
  EXPECT_EQ(label.currentIcon(), Icon::plain);
  scheduler.advance(0.6);
  EXPECT_TRUE(label.blinkOn());
  scheduler.advance(0.6);
  ASSERT_FALSE(label.blinkOn());
  // Connected shows the badge at once, and the new task sets blinkOn back to true.
  onMain([&] { label.update(ConnectionState::connectedTo("A")); });
  EXPECT_EQ(label.currentIcon(), Icon::badge);
  EXPECT_TRUE(label.blinkOn());
  const int settled = changes;
  scheduler.advance(5.0);
  EXPECT_EQ(changes, settled);
}

TEST_F(HostTrayLabelBlinkTest, TwoChangesWithinTheBlinkLeaveOneTaskRunning) {
  onMain([&] { label.update(ConnectionState::browsing()); });
  scheduler.advance(0.3);
  onMain([&] { label.update(ConnectionState::advertising()); });
  onMain([&] { label.update(ConnectionState::connecting()); });
  // One task: the blink flips once per 0.6 s, counted from the last start.
  scheduler.advance(0.59);
  EXPECT_TRUE(label.blinkOn());
  const int before = changes;
  scheduler.advance(0.02);
  EXPECT_EQ(changes, before + 1);
  scheduler.advance(0.6);
  EXPECT_EQ(changes, before + 2);
  // A state with the same key (connecting to waking) keeps that task.
  onMain([&] { label.update(ConnectionState::waking()); });
  scheduler.advance(0.6);
  EXPECT_EQ(changes, before + 3);
}

TEST_F(HostTrayLabelBlinkTest, AdvertisingAndDisconnectedNeverBlink) {
  onMain([&] { label.update(ConnectionState::advertising()); });
  scheduler.advance(3.0);
  onMain([&] { label.update(ConnectionState::disconnected()); });
  scheduler.advance(3.0);
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(label.blinkOn());
}

}  // namespace
}  // namespace tavrel
