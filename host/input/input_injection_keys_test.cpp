#include <gtest/gtest.h>

#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "host/input/input_injection_test_support.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::InjectionRig;

// Holds the lane busy with a typed job whose strokes are never delivered, then queues `n`
// jobs behind it: key-downs up to the bound, key-ups past it.
void fillLane(InjectionRig& rig, int n) {
  rig.service->typeText("x", rig.client);
  rig.scheduler.runUntilIdle();
  ASSERT_TRUE(rig.service->hasCurrentKeyboardJob());
  HostClientID filler{Uuid::random()};
  for (int i = 0; i < n; ++i) {
    rig.service->pressHIDKey(static_cast<std::uint16_t>(i % 50), i < 512, 0, filler);
  }
  rig.scheduler.runUntilIdle();
  ASSERT_EQ(rig.service->keysLaneDepth(), static_cast<std::size_t>(n));
}

struct LaneCase {
  const char* name;
  int waiting;
  bool keyUp;
  bool admitted;
};

class KeysLaneBoundTest : public ::testing::TestWithParam<LaneCase> {};

TEST_P(KeysLaneBoundTest, JobsPastTheBoundAreDroppedKeyUpsHaveMoreRoom) {
  InjectionRig rig;
  fillLane(rig, GetParam().waiting);
  HostClientID other{Uuid::random()};
  rig.service->pressHIDKey(90, !GetParam().keyUp, 0, other);
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(rig.service->keysLaneDepth(), static_cast<std::size_t>(GetParam().waiting + (GetParam().admitted ? 1 : 0)));
}

INSTANTIATE_TEST_SUITE_P(Table, KeysLaneBoundTest,
                         ::testing::Values(LaneCase{"Down511", 511, false, true}, LaneCase{"Down512", 512, false, false},
                                           LaneCase{"Up767", 767, true, true}, LaneCase{"StrayUp768", 768, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InputInjectionKeys, TheKeyUpOfAHeldKeyIsNeverDroppedAndStopsItsRepeatWhenAdmitted) {
  InjectionRig rig;
  rig.service->pressHIDKey(4, true, 0, rig.client);  // held, repeating
  rig.scheduler.advance(0.1);
  ASSERT_TRUE(rig.service->isRepeatingKey(rig.client));
  fillLane(rig, 768);
  rig.service->pressHIDKey(4, false, 0, rig.client);
  rig.service->pressHIDKey(4, false, 0, rig.client);  // a second up of the same key has no place
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(rig.service->keysLaneDepth(), 769u);
  EXPECT_FALSE(rig.service->isRepeatingKey(rig.client));
}

TEST(InputInjectionKeys, ADroppedDownMarksItsUpWhichIsDiscardedOnce) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  fillLane(rig, 512);
  rig.service->pressHIDKey(20, true, 0, rig.client);  // dropped and marked
  rig.service->pressHIDKey(4, true, 0, rig.client);
  for (int i = 0; i < 199; ++i) rig.service->pressKey(TavrelKey::space, rig.client);
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(log.count("keys lane FULL"), 3u) << "drops 1, 100 and 200";
  rig.service->pressHIDKey(20, false, 0, rig.client);
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(rig.service->keysLaneDepth(), 512u) << "the up of a dropped down is discarded";
}

TEST(InputInjectionKeys, RepeatUsesTheUsersSettingsAndStopsOnUpSecondDownOrModifier) {
  InjectionRig rig;
  rig.settings->setKeyRepeat(0.5, 0.1);
  rig.service->pressHIDKey(0, true, 0, rig.client);
  rig.scheduler.advance(0.75);
  auto keys = rig.posted<KeyEvent>();
  ASSERT_EQ(keys.size(), 4u) << "the down and repeats at 0.5, 0.6, 0.7";
  EXPECT_FALSE(keys[0].autorepeat);
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_TRUE(keys[i].autorepeat && keys[i].down);
  rig.service->pressHIDKey(0, false, 0, rig.client);
  rig.scheduler.advance(1);
  EXPECT_EQ(rig.posted<KeyEvent>().size(), 5u);
  EXPECT_FALSE(rig.service->isRepeatingKey(rig.client));

  // A client's own second down is posted as a repeat and stops the host's repeat.
  rig.poster->take();
  rig.service->pressHIDKey(1, true, 0, rig.client);
  rig.service->pressHIDKey(1, true, 0, rig.client);
  rig.scheduler.advance(1);
  keys = rig.posted<KeyEvent>();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[1].autorepeat);
  EXPECT_FALSE(rig.service->isRepeatingKey(rig.client));

  // Modifiers never repeat; settings outside (0, 10) s turn repeat off.
  rig.service->pressHIDKey(56, true, 0x20000, rig.client);
  rig.scheduler.advance(1);
  EXPECT_FALSE(rig.service->isRepeatingKey(rig.client));
  rig.settings->setKeyRepeat(0, 0.1);
  rig.service->pressHIDKey(2, true, 0, rig.client);
  rig.scheduler.advance(1);
  EXPECT_FALSE(rig.service->isRepeatingKey(rig.client));
}

TEST(InputInjectionKeys, ArrowsCarryTheirSpecialFlagsAndTheSpacesChordItsOwn) {
  InjectionRig rig;
  rig.settings->setKeyRepeat(0, 0);
  rig.service->pressHIDKey(123, true, 0x100, rig.client);
  rig.service->pressKey(TavrelKey::missionSpaceRight, rig.client);
  rig.scheduler.advance(1);
  auto keys = rig.posted<KeyEvent>();
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0].flags, 0xA00100u);
  EXPECT_EQ(keys[1], (KeyEvent{59, true, 0x40000}));
  EXPECT_EQ(keys[2], (KeyEvent{124, true, 0x840000}));
  EXPECT_EQ(keys[3], (KeyEvent{124, false, 0x840000}));
  EXPECT_EQ(keys[4], (KeyEvent{59, false, 0}));
}

TEST(InputInjectionKeys, KeyJobsLogReturnAlwaysAndDeleteOncePerRun) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  for (int i = 0; i < 5; ++i) rig.service->pressKey(TavrelKey::deleteKey, rig.client);
  rig.service->pressKey(TavrelKey::returnKey, rig.client);
  rig.service->pressKey(TavrelKey::returnKey, rig.client);
  rig.scheduler.advance(1);
  EXPECT_EQ(log.count("TavrelMac:keys delete client="), 1u);
  EXPECT_EQ(log.count("after=none"), 1u);
  EXPECT_EQ(log.count("TavrelMac:keys return client=" + rig.client.shortID() + " after=delete"), 1u);
  EXPECT_EQ(log.count("TavrelMac:keys return client=" + rig.client.shortID() + " after=return"), 1u);
  EXPECT_EQ(rig.posted<KeyEvent>().size(), 14u);
}

TEST(InputInjectionKeys, ADepartedClientsQueuedWorkIsRemovedAndItsCopyCompletesFalse) {
  InjectionRig rig;
  tavrel::testing::LogCapture log;
  rig.service->typeText("abc", rig.client);
  std::optional<bool> copied;
  rig.service->copySelection(rig.client, [&](bool ok) { copied = ok; });
  rig.service->pasteText("kept", std::nullopt);
  rig.scheduler.runUntilIdle();
  rig.run([&](InputInjectionService& s) { s.flush(rig.client); });
  EXPECT_EQ(copied, false);
  EXPECT_EQ(log.count("keys lane peer gone client=" + rig.client.shortID() + " dropped=1 typing=1"), 1u);
  rig.settle();
  EXPECT_EQ(log.count("typing cancelled before start len=3"), 1u);
  EXPECT_EQ(rig.pasteboard->string(), "kept") << "a job without owner survives";
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

TEST(InputInjectionDrain, DrainReturnsOnceTheQueuedWorkHasRun) {
  ThreadPool pool(2);
  SerialQueue inject(pool, "quolm.tavrel.input.inject");
  SerialQueue paste(pool, "quolm.tavrel.input.paste");
  auto poster = std::make_shared<SimEventPoster>(Clock::system());
  auto service = InputInjectionService::make({inject, paste, inject, poster, std::make_shared<SimInputSettings>(),
                                              std::make_shared<SimKeyboardLayout>(), std::make_shared<SimPasteboard>(),
                                              nullptr, {}});
  HostClientID client{Uuid::random()};
  for (int i = 0; i < 20; ++i) service->pressHIDKey(static_cast<std::uint16_t>(i), i % 2 == 0, 0, client);
  EXPECT_TRUE(service->drainLanes(5.0));
  EXPECT_EQ(poster->posted().size(), 20u) << "the admissions queued before the drain have posted";
  service.reset();
}

}  // namespace
}  // namespace tavrel
