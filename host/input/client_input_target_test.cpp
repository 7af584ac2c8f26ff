// A client's input through its input target to injection, on the simulated input platform:
// where pointing input lands, and the press a desk's input leaves down.
#include "host/input/client_input_target.h"

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "core/protocol/tavrel_message.h"
#include "host/input/input_injection_test_support.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::InjectionRig;
using testing::LogCapture;

InputPoint at(double x, double y) { return {x, y}; }

DisplayInfo display(std::uint32_t id, double width, double height, double x = 0) {
  DisplayInfo info;
  info.displayID = id;
  info.boundsX = x;
  info.boundsWidth = width;
  info.boundsHeight = height;
  info.backingScaleFactor = 1;
  return info;
}

class ClientInputTargetTest : public ::testing::Test {
 protected:
  ~ClientInputTargetTest() override {
    targets_.clear();
    rig.scheduler.runUntilIdle();
  }

  // The client's own target, or with `owner` a desk's, injecting on the owner's behalf.
  std::shared_ptr<ClientInputTarget> make(std::optional<HostClientID> owner = std::nullopt) {
    ClientInputTarget::Callbacks callbacks;
    callbacks.getDisplayInfo = [this] { return shown; };
    callbacks.getCrossableDisplays = [] { return std::vector<DisplayInfo>{display(2, 800, 600, 1000)}; };
    callbacks.onPointerClickGlobal = [this](Point point) { clicks.push_back(point); };
    auto made = ClientInputTarget::make(owner ? HostClientID{Uuid::random()} : rig.client, owner, rig.service,
                                        std::move(callbacks));
    targets_.push_back(made);
    return made;
  }
  std::shared_ptr<ClientInputTarget> target() {
    if (targets_.empty()) make();
    return targets_.front();
  }
  void send(const TavrelMessage& message, double seconds = 1.0, ClientInputTarget* to = nullptr) {
    (to ? to : target().get())->handleInput(message);
    rig.scheduler.advance(seconds);
  }
  bool pressOpen(ClientInputTarget& t) {
    return rig.injectQueue->sync([&] { return t.pressOpen(); });
  }
  int wakes() {
    rig.layoutScheduler.runUntilIdle();
    return rig.wakes;
  }
  std::vector<MouseEvent> mice(MouseEventType type) const { return rig.mice(type); }

  InjectionRig rig;
  std::optional<DisplayInfo> shown = display(1, 1000, 800);
  std::vector<Point> clicks;
  LogCapture log;

 private:
  std::vector<std::shared_ptr<ClientInputTarget>> targets_;
};

TEST_F(ClientInputTargetTest, PointerMessagesLandAtTheDisplaysGlobalPoints) {
  struct Case {
    const char* name;
    std::optional<DisplayInfo> shown;
    msg::PointerEvent event;
    MouseEventType type;
    std::optional<InputPoint> landed;  // none: nothing posted
  };
  const Case cases[] = {
      {"down on the main display", display(1, 1000, 800), {PointerPhase::down, 120, 40, 1}, MouseEventType::leftDown,
       at(120, 40)},
      {"down on the side display", display(2, 800, 600, 1000), {PointerPhase::down, 120, 40, 2},
       MouseEventType::leftDown, at(1120, 40)},
      {"right click", display(1, 1000, 800), {PointerPhase::rightClick, 5, 6, 3}, MouseEventType::rightDown,
       at(5, 6)},
      {"no display known", std::nullopt, {PointerPhase::down, 120, 40, 4}, MouseEventType::leftDown, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto everythingBefore = rig.poster->posted().size();
    const auto before = mice(c.type).size();
    shown = c.shown;
    send(msg::PointerEvent{c.event});
    send(msg::PointerEvent{PointerPhase::up, c.event.x, c.event.y, 0});
    const auto posted = mice(c.type);
    if (!c.landed) {
      EXPECT_EQ(rig.poster->posted().size(), everythingBefore);
      continue;
    }
    ASSERT_EQ(posted.size(), before + 1);
    EXPECT_EQ(posted.back().location, *c.landed);
  }
}

TEST_F(ClientInputTargetTest, ClicksReportTheirGlobalLandingPoint) {
  shown = display(2, 800, 600, 1000);
  send(msg::PointerEvent{PointerPhase::click, 30, 70, 0});
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0], (Point{1030, 70}));
  ASSERT_EQ(mice(MouseEventType::leftUp).size(), 1u);
}

TEST_F(ClientInputTargetTest, AClickWithoutAPositionActsAtTheCursor) {
  send(msg::PointerEvent{PointerPhase::move, 250, 260, 0});
  send(msg::PointerEvent{PointerPhase::click, -1, -1, 0});
  ASSERT_EQ(mice(MouseEventType::leftDown).size(), 1u);
  EXPECT_EQ(mice(MouseEventType::leftDown)[0].location, at(250, 260));
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0], (Point{250, 260}));
  EXPECT_EQ(log.count("click at the relative cursor — landed at (250,260)"), 1u);

  // A right click there logs where it landed but is no click for text focus.
  send(msg::PointerEvent{PointerPhase::rightClick, -1, -1, 0});
  EXPECT_EQ(mice(MouseEventType::rightDown).size(), 1u);
  EXPECT_EQ(clicks.size(), 1u);
  EXPECT_EQ(log.count("rightClick at the relative cursor — landed at (250,260)"), 1u);
}

TEST_F(ClientInputTargetTest, ADeskReleasesThePressItLeftOpenOnce) {
  const HostClientID owner = rig.client;
  auto desk = make(owner);
  ASSERT_TRUE(desk->isDesk());
  send(msg::PointerEvent{PointerPhase::down, 100, 100, 0}, 1, desk.get());
  send(msg::PointerEvent{PointerPhase::drag, 140, 120, 0}, 1, desk.get());
  EXPECT_TRUE(pressOpen(*desk));
  EXPECT_EQ(log.count("desk press down landed"), 1u);
  EXPECT_EQ(log.count("desk press drag"), 0u);
  ASSERT_TRUE(rig.service->bag(owner).has_value());
  EXPECT_TRUE(rig.service->bag(owner)->absoluteLeftDown) << "input is injected on the owner's behalf";

  desk->releaseOpenPress();
  rig.scheduler.advance(1);
  desk->releaseOpenPress();
  rig.scheduler.advance(1);
  EXPECT_EQ(log.count("released the press it left open"), 1u);
  EXPECT_EQ(mice(MouseEventType::leftUp).size(), 1u);
  EXPECT_FALSE(pressOpen(*desk));
}

// The display a desk watches changes while its press is held: the press is let go once, with
// the release posted after the input that came before the change.
TEST_F(ClientInputTargetTest, APressHeldWhenTheDisplayChangesIsReleased) {
  struct Case {
    const char* name;
    std::vector<msg::PointerEvent> before;
    bool released;
  };
  const Case cases[] = {
      {"held by a down", {{PointerPhase::down, 100, 100, 0}}, true},
      {"held by a drag", {{PointerPhase::down, 100, 100, 0}, {PointerPhase::drag, 150, 120, 0}}, true},
      {"let go by an up", {{PointerPhase::down, 100, 100, 0}, {PointerPhase::up, 100, 100, 0}}, false},
      {"only moved", {{PointerPhase::move, 100, 100, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shown = display(1, 1000, 800);
    auto desk = make(rig.client);
    const auto upsBefore = mice(MouseEventType::leftUp).size();
    const auto linesBefore = log.count("released the press it left open — its display changed");
    // The change is told before the queue ran the input: the release still comes after it.
    for (const auto& event : c.before) desk->handleInput(event);
    shown = display(2, 800, 600, 1000);
    desk->displayChanged();
    desk->displayChanged();
    rig.scheduler.advance(1);
    EXPECT_FALSE(pressOpen(*desk));
    const bool up = c.before.back().phase == PointerPhase::up;
    EXPECT_EQ(mice(MouseEventType::leftUp).size(), upsBefore + (c.released || up ? 1 : 0));
    EXPECT_EQ(log.count("released the press it left open — its display changed"), linesBefore + (c.released ? 1 : 0));
    ASSERT_TRUE(rig.service->bag(rig.client).has_value());
    EXPECT_FALSE(rig.service->bag(rig.client)->absoluteLeftDown);
  }
}

TEST_F(ClientInputTargetTest, ADesksDownAndUpLeaveNoPressAndLogTwoLines) {
  auto desk = make(rig.client);
  send(msg::PointerEvent{PointerPhase::move, 90, 90, 0}, 1, desk.get());
  send(msg::PointerEvent{PointerPhase::down, 100, 100, 0}, 1, desk.get());
  send(msg::PointerEvent{PointerPhase::up, 100, 100, 0}, 1, desk.get());
  EXPECT_FALSE(pressOpen(*desk));
  EXPECT_EQ(log.count("desk press"), 2u);
  desk->releaseOpenPress();
  rig.scheduler.advance(1);
  EXPECT_EQ(log.count("released the press"), 0u);
}

TEST_F(ClientInputTargetTest, AClientsOwnTargetNeverKeepsAPress) {
  send(msg::PointerEvent{PointerPhase::down, 100, 100, 0});
  send(msg::PointerRelative{5, 5, 1, 0, 0, 0});
  EXPECT_FALSE(pressOpen(*target()));
  target()->releaseOpenPress();
  target()->displayChanged();
  rig.scheduler.advance(1);
  EXPECT_EQ(log.count("released the press"), 0u);
}

TEST_F(ClientInputTargetTest, RemoteInputWakesTheDisplayAtMostEveryTenSeconds) {
  auto other = make(HostClientID{Uuid::random()});
  send(msg::PointerEvent{PointerPhase::move, 10, 10, 0}, 5);
  send(msg::HidKeyEvent{true, 4, 0}, 6, other.get());
  EXPECT_EQ(wakes(), 1) << "two events 5 s apart from two targets";
  send(msg::MediaKeyEvent{16, true, 0}, 1);
  EXPECT_EQ(wakes(), 2) << "11 s after the first";
}

TEST_F(ClientInputTargetTest, ScrollsGesturesAndMediaKeysReachInjection) {
  send(msg::ScrollEvent{0, -30, 200, 300, ScrollGesturePhase::began, ScrollMomentumPhase::none, true, 1});
  send(msg::ScrollEvent{0, -30, 200, 300, ScrollGesturePhase::ended, ScrollMomentumPhase::none, true, 2});
  const auto scrolls = rig.posted<ScrollEvent>();
  ASSERT_FALSE(scrolls.empty());
  EXPECT_EQ(scrolls.front().location, at(200, 300));

  send(msg::GestureEvent{GestureKind::unknown, 0.5, ScrollGesturePhase::began});
  send(msg::MediaKeyEvent{16, true, 0});
  const auto keys = rig.posted<MediaKeyEvent>();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key, 16);

  // Without a display, pointing input is dropped; a media key needs none.
  shown.reset();
  const auto before = rig.poster->posted().size();
  send(msg::ScrollEvent{0, -30, 200, 300, ScrollGesturePhase::began, ScrollMomentumPhase::none, true, 3});
  send(msg::PointerRelative{5, 5, 0, 0, 0, 0});
  EXPECT_EQ(rig.poster->posted().size(), before);
  send(msg::MediaKeyEvent{16, false, 0});
  EXPECT_EQ(rig.posted<MediaKeyEvent>().size(), 2u);
}

TEST_F(ClientInputTargetTest, TextAndPastesAreLoggedAndQueued) {
  send(msg::TypeText{"h\u00E9"});
  rig.settle();
  send(msg::PasteImage{Bytes{1, 2, 3}});
  EXPECT_EQ(log.count("typing received .typeText len=2"), 1u);
  EXPECT_EQ(log.count("paste received .pasteImage bytes=3"), 1u);
  EXPECT_FALSE(rig.posted<KeyEvent>().empty());
}

}  // namespace
}  // namespace tavrel
