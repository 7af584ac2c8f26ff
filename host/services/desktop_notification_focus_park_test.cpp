// The notification focus park over a simulated desktop focus, in virtual time: when it parks,
// what gives the focus back and in which words, letting go, the switch and its one-time
// migration, and the re-evaluation timer.
#include "host/services/desktop_notification_focus_park.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "platform/presence/sim/sim_focus_hold.h"
#include "platform/storage/user_defaults.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;

const FocusedWindow kChat{77, 7101, "Chat"};
const FocusedWindow kMail{78, 7102, "Mail"};

// Public: the cases' steps act on the fixture.
class FocusParkTest : public ::testing::Test {
 public:
  FocusParkTest() {
    hold->focus(kChat);
    hold->setIdle(5.0);
    restart();
  }
  // A new run of the program over the same stored settings.
  void restart() {
    park = DesktopNotificationFocusPark::make({scheduler, defaults, hold});
    park->isForwardingArmed = [this] { return ask("armed", armed); };
    park->isSomebodyWatching = [this] { return ask("watching", watching); };
    park->isScreenLocked = [this] { return ask("locked", locked); };
    park->isSomebodyAtThisMac = [this] { return ask("atMac", atMac); };
  }
  bool ask(const char* what, bool answer) {
    asked.push_back(what);
    askedAt.push_back(scheduler.now());
    return answer;
  }
  template <class F>
  void onMain(F body) {
    scheduler.post(std::move(body));
    scheduler.runUntilIdle();
  }
  void switchOn() {
    onMain([&] { park->setEnabled(true, true); });
  }

  testing::ScopedTavrelHome home;
  ManualScheduler scheduler;
  UserDefaults defaults;
  std::shared_ptr<SimFocusHold> hold = std::make_shared<SimFocusHold>();
  std::shared_ptr<DesktopNotificationFocusPark> park;
  bool armed = true;
  bool watching = false;
  bool locked = false;
  bool atMac = false;
  std::vector<std::string> asked;
  std::vector<double> askedAt;
};

TEST_F(FocusParkTest, ParksOnlyWhileNobodyIsHereAndEveryReasonHolds) {
  struct Case {
    const char* what;
    std::optional<double> idle;
    bool armed, watching, locked, atMac, ownWindow;
    std::optional<FocusedWindow> front;
    bool parks;
    std::vector<std::string> asked;
  };
  const std::vector<std::string> all{"armed", "watching", "locked", "atMac"};
  const FocusedWindow ownFront{5, SimFocusHold::ownPid, "Tavrel"};
  const Case cases[] = {
      {"five quiet seconds", 5.0, true, false, false, false, false, kChat, true, all},
      {"4.9 quiet seconds", 4.9, true, false, false, false, false, kChat, false, all},
      {"idle time unknown", std::nullopt, true, false, false, false, false, kChat, false, all},
      {"forwarding not armed", 60.0, false, false, false, false, false, kChat, false, {"armed"}},
      {"a client watching", 60.0, true, true, false, false, false, kChat, false, {"armed", "watching"}},
      {"the screen locked", 60.0, true, false, true, false, false, kChat, false, {"armed", "watching", "locked"}},
      {"somebody at this computer", 60.0, true, false, false, true, false, kChat, false, all},
      {"our own window shown", 60.0, true, false, false, false, true, kChat, false, all},
      {"our own program in front", 60.0, true, false, false, false, false, ownFront, false, all},
      {"nothing in front", 60.0, true, false, false, false, false, std::nullopt, false, all},
  };
  for (const auto& c : cases) {
    LogCapture log;
    hold->focus(c.front);
    hold->setIdle(c.idle);
    hold->setShowsOwnWindow(c.ownWindow);
    armed = c.armed, watching = c.watching, locked = c.locked, atMac = c.atMac;
    restart();
    switchOn();
    asked.clear();
    onMain([&] { park->evaluate(); });
    EXPECT_EQ(park->isParked(), c.parks) << c.what;
    EXPECT_EQ(hold->isParked(), c.parks) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
    EXPECT_EQ(park->timerInterval(), c.parks ? 2.0 : 15.0) << c.what;
    EXPECT_EQ(log.count("TavrelMac:focuspark took the focus from Chat — nobody here for 5s"),
              c.parks ? 1u : 0u) << c.what;
    onMain([&] { park->giveBack("quitting"); });
  }
}

TEST_F(FocusParkTest, WhatEndsAParkGivesTheFocusBackInItsOwnWords) {
  struct Case {
    const char* what;
    std::function<void(FocusParkTest&)> happen;
    double tick;  // seconds of virtual time before it is noticed
    const char* reason;
  };
  const Case cases[] = {
      {"a key pressed", [](FocusParkTest& t) { t.hold->pressKey(); }, 2.0, "a key was pressed"},
      {"the mouse moved", [](FocusParkTest& t) { t.hold->setIdle(0.5); }, 2.0, "somebody is back at this Mac"},
      {"somebody at this computer", [](FocusParkTest& t) { t.atMac = true; }, 2.0, "somebody is back at this Mac"},
      {"a client starts watching", [](FocusParkTest& t) { t.watching = true; }, 2.0, "no longer wanted"},
      {"the screen locks", [](FocusParkTest& t) { t.locked = true; }, 2.0, "no longer wanted"},
      {"forwarding disarmed", [](FocusParkTest& t) { t.armed = false; }, 2.0, "no longer wanted"},
      {"switched off", [](FocusParkTest& t) { t.park->setEnabled(false, true); }, 0.0, "switched off"},
      {"hosting stops", [](FocusParkTest& t) { t.park->giveBack("quitting"); }, 0.0, "quitting"},
  };
  for (const auto& c : cases) {
    hold->focus(kChat);
    hold->setIdle(30.0);
    armed = true, watching = false, locked = false, atMac = false;
    restart();
    switchOn();
    onMain([&] { park->evaluate(); });
    ASSERT_TRUE(park->isParked()) << c.what;
    LogCapture log;
    onMain([&] { c.happen(*this); });
    scheduler.advance(c.tick);
    EXPECT_FALSE(park->isParked()) << c.what;
    EXPECT_EQ(hold->focusedWindow(), kChat) << c.what;
    EXPECT_EQ(log.count(std::string("TavrelMac:focuspark gave the focus back to Chat — ") + c.reason), 1u) << c.what;
    EXPECT_EQ(log.count("gave the focus back"), 1u) << c.what;
    EXPECT_EQ(log.count("focuspark let go"), 0u) << c.what;
  }
}

TEST_F(FocusParkTest, ItLetsGoWhenSomethingElseCameForwardOrTheAppQuit) {
  hold->setIdle(30.0);
  switchOn();
  ASSERT_TRUE(park->isParked());
  {
    LogCapture log;
    // Somebody brought the mail program forward.
    hold->focus(kMail);
    hold->setIdle(0.5);
    scheduler.advance(2.0);
    EXPECT_FALSE(park->isParked());
    EXPECT_THAT(log.lines("TavrelMac:focuspark"), ElementsAre("TavrelMac:focuspark let go — Mail was brought forward"));
    EXPECT_EQ(hold->focusedWindow(), kMail);
  }
  {
    hold->focus(kChat);
    hold->setIdle(30.0);
    scheduler.advance(15.0);
    ASSERT_TRUE(park->isParked());
    LogCapture log;
    hold->focus(kMail);
    onMain([&] { park->giveBack("quitting"); });
    EXPECT_THAT(log.lines("TavrelMac:focuspark"),
                ElementsAre("TavrelMac:focuspark let go — something else is already in front (quitting)"));
    EXPECT_EQ(hold->focusedWindow(), kMail);
  }
  {
    hold->focus(kChat);
    scheduler.advance(15.0);
    ASSERT_TRUE(park->isParked());
    LogCapture log;
    hold->close(kChat.window);
    onMain([&] { park->giveBack("quitting"); });
    EXPECT_THAT(log.lines("TavrelMac:focuspark"),
                ElementsAre("TavrelMac:focuspark let go — the app we took it from has quit (quitting)"));
    EXPECT_FALSE(hold->isParked());
  }
}

TEST_F(FocusParkTest, TheSwitchIsStoredAndMigratedOnceAndTheSessionsChoiceIsNotThePersons) {
  atMac = true;
  {
    LogCapture log;
    onMain([&] { park->migrateIfNeeded(true); });
    EXPECT_TRUE(park->isEnabled());
    EXPECT_EQ(defaults.boolValue(DesktopNotificationFocusPark::enabledKey), true);
    EXPECT_EQ(defaults.boolValue(DesktopNotificationFocusPark::explicitKey), std::nullopt);
    EXPECT_THAT(log.lines("TavrelMac:focuspark"),
                ElementsAre("TavrelMac:focuspark enabled",
                            "TavrelMac:focuspark enabled — forwarding was on and focus park had never been chosen"));
  }
  onMain([&] { park->setEnabled(false, true); });
  restart();
  EXPECT_FALSE(park->isEnabled());
  {
    LogCapture log;
    onMain([&] { park->migrateIfNeeded(true); });
    EXPECT_FALSE(park->isEnabled()) << "the migration runs once";
    EXPECT_TRUE(log.lines("TavrelMac:focuspark").empty());
  }
  // Forwarding switched on later: the session switches it on again, not as the person's choice.
  onMain([&] { park->setEnabled(true, false); });
  EXPECT_TRUE(park->isEnabled());
  EXPECT_EQ(defaults.boolValue(DesktopNotificationFocusPark::explicitKey), true);
}

TEST_F(FocusParkTest, ChoosingTheCurrentValueRecordsTheChoiceAlone) {
  LogCapture log;
  asked.clear();
  onMain([&] { park->setEnabled(false, false); });
  EXPECT_EQ(defaults.boolValue(DesktopNotificationFocusPark::explicitKey), std::nullopt);
  onMain([&] { park->setEnabled(false, true); });
  EXPECT_EQ(defaults.boolValue(DesktopNotificationFocusPark::explicitKey), true);
  EXPECT_EQ(defaults.boolValue(DesktopNotificationFocusPark::enabledKey), false);
  EXPECT_TRUE(log.lines("TavrelMac:focuspark").empty());
  EXPECT_TRUE(asked.empty()) << "no evaluation";
  EXPECT_EQ(park->timerInterval(), std::nullopt);
}

TEST_F(FocusParkTest, EvaluatingOftenKeepsTheWaitingTimerInsteadOfRestartingIt) {
  atMac = true;
  const double start = scheduler.now();
  switchOn();
  for (int second = 1; second <= 14; ++second) {
    scheduler.advance(1.0);
    onMain([&] { park->evaluate(); });
  }
  asked.clear();
  askedAt.clear();
  scheduler.advance(1.0);
  ASSERT_FALSE(askedAt.empty()) << "the timer set at the first evaluation ticks 15 s after it";
  EXPECT_DOUBLE_EQ(askedAt.front(), start + 15.0);
  EXPECT_EQ(park->timerInterval(), 15.0);

  // Hosting stopped: nothing is evaluated until the next evaluate().
  onMain([&] { park->stopTimer(); });
  asked.clear();
  scheduler.advance(60.0);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(park->timerInterval(), std::nullopt);
}

}  // namespace
}  // namespace tavrel
