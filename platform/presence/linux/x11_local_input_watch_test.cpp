#include "platform/presence/linux/x11_local_input_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "platform/input/linux/x11_event_poster.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/x11_visitor_input.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::X11VisitorInput;

std::string describe(const std::vector<LocalInputEvent>& events) {
  std::string out;
  for (const auto& event : events) {
    out += std::to_string(static_cast<int>(event.kind)) + (event.injected ? "i" : "l") + ":" +
           std::to_string(event.travel) + " ";
  }
  return out;
}
using testing::XvfbServer;

// One X server for the suite: each test adds its own visitor and leaves the server as it was.
class X11LocalInputWatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = XvfbServer::start(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) TAVREL_MISSING_PART() << "Xvfb is not installed";
    watch_ = X11LocalInputWatch::open(server_->displayName());
    ASSERT_TRUE(watch_) << "Xvfb offers XInput 2.2";
    visitor_ = X11VisitorInput::add(server_->displayName());
    ASSERT_TRUE(visitor_);
    ASSERT_TRUE(watch_->start(scheduler_, [this](const std::vector<LocalInputEvent>& batch) {
      seen_.insert(seen_.end(), batch.begin(), batch.end());
    }));
  }
  void TearDown() override {
    if (watch_) watch_->stop();
  }

  bool waitFor(LocalInputKind kind, bool injected) {
    return testing::pumpUntil(scheduler_, [&] { return find(kind, injected).has_value(); });
  }
  std::optional<LocalInputEvent> find(LocalInputKind kind, bool injected) const {
    for (const auto& event : seen_) {
      if (event.kind == kind && event.injected == injected) return event;
    }
    return std::nullopt;
  }
  double travel(bool injected) const {
    double sum = 0;
    for (const auto& event : seen_) {
      if (event.kind == LocalInputKind::pointerMoved && event.injected == injected) sum += event.travel;
    }
    return sum;
  }

  static inline std::optional<XvfbServer> server_;
  ManualScheduler scheduler_;
  std::shared_ptr<X11LocalInputWatch> watch_;
  std::unique_ptr<X11VisitorInput> visitor_;
  std::vector<LocalInputEvent> seen_;
};

TEST_F(X11LocalInputWatchTest, ASecondDevicesInputIsLocalAndTheHostsOwnIsInjected) {
  // The person's own device: a key, a click, a wheel click and a move of 100 + 50 points.
  visitor_->moveTo(10, 10);
  visitor_->sync();
  ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return find(LocalInputKind::pointerMoved, false).has_value(); }));
  seen_.clear();
  visitor_->key(38, true);
  visitor_->key(38, false);
  visitor_->click(1);
  visitor_->click(4);
  visitor_->moveTo(110, 60);
  visitor_->sync();
  ASSERT_TRUE(waitFor(LocalInputKind::keyDown, false));
  ASSERT_TRUE(waitFor(LocalInputKind::buttonDown, false));
  ASSERT_TRUE(waitFor(LocalInputKind::scrolled, false));
  ASSERT_TRUE(testing::pumpUntil(scheduler_, [&] { return travel(false) >= 150; }));
  EXPECT_DOUBLE_EQ(travel(false), 150);
  EXPECT_FALSE(find(LocalInputKind::keyDown, true)) << "nothing of the visitor's counts as injected";

  // The host's own injection goes through the first master's XTEST devices.
  X11EventPoster poster(server_->displayName());
  seen_.clear();
  ASSERT_TRUE(poster.post(KeyEvent{.keyCode = 0, .down = true}));
  ASSERT_TRUE(poster.post(KeyEvent{.keyCode = 0, .down = false}));
  ASSERT_TRUE(poster.post(MouseEvent{.type = MouseEventType::leftDown, .location = {400, 300}}));
  ASSERT_TRUE(poster.post(MouseEvent{.type = MouseEventType::leftUp, .location = {400, 300}}));
  ASSERT_TRUE(poster.sync());
  ASSERT_TRUE(waitFor(LocalInputKind::keyDown, true));
  ASSERT_TRUE(waitFor(LocalInputKind::buttonDown, true)) << describe(seen_);
  ASSERT_TRUE(waitFor(LocalInputKind::pointerMoved, true));
  EXPECT_FALSE(find(LocalInputKind::keyDown, false));
  EXPECT_FALSE(find(LocalInputKind::buttonDown, false));
  EXPECT_EQ(travel(false), 0) << "the host's moves are no person's travel";
}

TEST_F(X11LocalInputWatchTest, AStoppedWatchDeliversNothingAndStartsAgain) {
  visitor_->key(38, true);
  visitor_->key(38, false);
  visitor_->sync();
  // Stopped before the batch is run: its handler never runs.
  watch_->stop();
  scheduler_.runUntilIdle();
  EXPECT_TRUE(seen_.empty());
  ASSERT_TRUE(watch_->start(scheduler_, [this](const std::vector<LocalInputEvent>& batch) {
    seen_.insert(seen_.end(), batch.begin(), batch.end());
  }));
  EXPECT_TRUE(watch_->isAlive());
  visitor_->key(39, true);
  visitor_->key(39, false);
  visitor_->sync();
  EXPECT_TRUE(waitFor(LocalInputKind::keyDown, false));
}

}  // namespace
}  // namespace tavrel
