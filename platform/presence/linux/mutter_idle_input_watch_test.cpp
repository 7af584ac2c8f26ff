#include "platform/presence/linux/mutter_idle_input_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/manual_scheduler.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/input/linux/mutter_event_poster.h"
#include "tests/support/private_mutter.h"
#include "tests/support/pump.h"

namespace tavrel {
namespace {

using testing::SuiteMutter;

KeyEvent shiftKey(bool down) {
  KeyEvent event;
  event.keyCode = 56;  // Shift: types nothing
  event.down = down;
  return event;
}

// One compositor for the suite. The host's own input goes through one remote-desktop session
// (the poster the watch is told of); a person at the computer is played by a second session,
// whose input the compositor's idle monitor sees alike.
class MutterIdleInputWatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_.start(); }
  static void TearDownTestSuite() { suite_.stop(); }

  void SetUp() override {
    TAVREL_REQUIRE_SUITE_MUTTER(suite_);
    const std::string& bus = suite_.mutter()->busAddress();
    displays_.setDisplays({SimDisplayRegistry::makeRecord(1, "Meta-0", {0, 0, 1920, 1080})});
    host_ = MutterEventPoster::open(displays_, bus);
    person_ = MutterEventPoster::open(displays_, bus);
    ASSERT_TRUE(host_ && person_);
    // Both sessions up (each starts with a Shift tap) before the watch looks.
    ASSERT_TRUE(host_->source() && person_->source());
    watch_ = MutterIdleInputWatch::open(host_->injections(), bus);
    ASSERT_TRUE(watch_) << "the idle monitor answers on the compositor's bus";
    ASSERT_TRUE(watch_->start(scheduler_, [this](const std::vector<LocalInputEvent>& batch) {
      seen_.insert(seen_.end(), batch.begin(), batch.end());
    }));
  }
  void TearDown() override {
    if (watch_) watch_->stop();
  }

  void tap(MutterEventPoster& poster) {
    ASSERT_TRUE(poster.post(shiftKey(true)));
    ASSERT_TRUE(poster.post(shiftKey(false)));
  }
  bool await(bool injected, std::size_t from = 0) {
    return testing::pumpUntil(scheduler_, [&] {
      return std::any_of(seen_.begin() + static_cast<std::ptrdiff_t>(from), seen_.end(),
                         [&](const LocalInputEvent& event) { return event.injected == injected; });
    });
  }
  std::size_t count(bool injected, std::size_t from = 0) const {
    return static_cast<std::size_t>(std::count_if(seen_.begin() + static_cast<std::ptrdiff_t>(from), seen_.end(),
                                                  [&](const auto& event) { return event.injected == injected; }));
  }
  // Until the host's last event is further back than the margin, so that a person's input
  // after it is told apart from it.
  void letTheHostsInputAge() {
    ASSERT_TRUE(testing::waitUntil([&] {
      const auto last = host_->injections()->last();
      return !last || std::chrono::steady_clock::now() - *last >
                          std::chrono::duration<double>(MutterIdleInputWatch::injectedMargin * 1.2);
    }));
  }

  static inline SuiteMutter suite_;
  ManualScheduler scheduler_;
  SimDisplayRegistry displays_;
  std::unique_ptr<MutterEventPoster> host_;
  std::unique_ptr<MutterEventPoster> person_;
  std::shared_ptr<MutterIdleInputWatch> watch_;
  std::vector<LocalInputEvent> seen_;
};

TEST_F(MutterIdleInputWatchTest, APersonsInputIsLocalAndIsSeenAgainAfterTheWatchFired) {
  letTheHostsInputAge();
  // On a loaded machine the compositor may take the sessions' opening taps after the watch
  // began, and the watch tells them (rightly, as the host's): they are not this test's.
  scheduler_.runUntilIdle();
  const std::size_t first = seen_.size();
  tap(*person_);
  ASSERT_TRUE(await(false, first)) << "the active watch fires on the person's key";
  EXPECT_EQ(seen_[first].kind, LocalInputKind::used);
  EXPECT_EQ(count(true, first), 0u);

  // Further input of the person's is seen too: by the idle time as the watch is added again,
  // or by the new watch. (Input the same moment as the last one said counts as it.)
  const std::size_t second = seen_.size();
  bool seenAgain = false;
  for (int attempt = 0; attempt < 10 && !seenAgain; ++attempt) {
    tap(*person_);
    seenAgain = testing::pumpUntil(scheduler_, [&] { return count(false, second) > 0; }, std::chrono::seconds(1));
  }
  EXPECT_TRUE(seenAgain) << "the watch is added again after it fired";
  EXPECT_EQ(count(true, first), 0u);
  EXPECT_TRUE(watch_->isAlive());
}

// The compositor's idle time restarts on the host's own input as on a person's; the time the
// compositor took it tells it apart.
TEST_F(MutterIdleInputWatchTest, TheHostsOwnInputIsInjected) {
  tap(*host_);
  ASSERT_TRUE(await(true));
  EXPECT_EQ(seen_.front().kind, LocalInputKind::used);
  EXPECT_EQ(count(false), 0u);
}

TEST_F(MutterIdleInputWatchTest, AStoppedWatchDeliversNothingAndStartsAgain) {
  letTheHostsInputAge();
  tap(*person_);
  // Stopped before anything it heard was run: its handler never runs.
  watch_->stop();
  scheduler_.runUntilIdle();
  EXPECT_TRUE(seen_.empty());
  EXPECT_FALSE(watch_->isAlive());
  ASSERT_TRUE(watch_->start(scheduler_, [this](const std::vector<LocalInputEvent>& batch) {
    seen_.insert(seen_.end(), batch.begin(), batch.end());
  }));
  EXPECT_TRUE(watch_->isAlive());
  tap(*person_);
  EXPECT_TRUE(await(false));
}

}  // namespace
}  // namespace tavrel
