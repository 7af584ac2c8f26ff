// The pipeline's stream messages and the forwarding of a client's input to input injection,
// on the simulated input platform.
#include <gtest/gtest.h>

#include "host/capture/pipeline_test_fixture.h"

namespace tavrel {
namespace {

using testing::PipelineRig;

InputPoint at(double x, double y) { return {x, y}; }

class HostClientPipelineInputTest : public ::testing::Test {
 protected:
  void send(const TavrelMessage& message, double seconds = 1.0, HostClientPipeline* target = nullptr) {
    (target ? target : rig.pipeline.get())->handleInput(message);
    rig.scheduler.advance(seconds);
  }
  int wakes() {
    rig.input.layoutScheduler.runUntilIdle();
    return rig.input.wakes;
  }

  PipelineRig rig;
};

TEST_F(HostClientPipelineInputTest, PointerMessagesLandAtTheDisplaysGlobalPoints) {
  struct Case {
    const char* name;
    std::optional<DisplayInfo> shown;
    msg::PointerEvent event;
    MouseEventType type;
    std::optional<InputPoint> landed;  // none: nothing posted
  };
  const Case cases[] = {
      {"down on the main display", testing::pipelineDisplay(1, 1000, 800, 1), {PointerPhase::down, 120, 40, 1},
       MouseEventType::leftDown, at(120, 40)},
      {"down on the side display", testing::pipelineDisplay(2, 800, 600, 1, 1000, 0),
       {PointerPhase::down, 120, 40, 2}, MouseEventType::leftDown, at(1120, 40)},
      {"right click", testing::pipelineDisplay(1, 1000, 800, 1), {PointerPhase::rightClick, 5, 6, 3},
       MouseEventType::rightDown, at(5, 6)},
      {"no display known", std::nullopt, {PointerPhase::down, 120, 40, 4}, MouseEventType::leftDown, std::nullopt},
  };
  rig.make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto everythingBefore = rig.input.poster->posted().size();
    const auto before = rig.mice(c.type).size();
    rig.shown = c.shown;
    send(msg::PointerEvent{c.event});
    send(msg::PointerEvent{PointerPhase::up, c.event.x, c.event.y, 0});
    const auto posted = rig.mice(c.type);
    if (!c.landed) {
      EXPECT_EQ(rig.input.poster->posted().size(), everythingBefore);
      continue;
    }
    ASSERT_EQ(posted.size(), before + 1);
    EXPECT_EQ(posted.back().location, *c.landed);
  }
}

TEST_F(HostClientPipelineInputTest, ClicksReportTheirGlobalLandingPoint) {
  rig.make();
  rig.shown = testing::pipelineDisplay(2, 800, 600, 1, 1000, 0);
  send(msg::PointerEvent{PointerPhase::click, 30, 70, 0});
  ASSERT_EQ(rig.clicks.size(), 1u);
  EXPECT_EQ(rig.clicks[0], (Point{1030, 70}));
  ASSERT_EQ(rig.mice(MouseEventType::leftUp).size(), 1u);
}

TEST_F(HostClientPipelineInputTest, AClickWithoutAPositionActsAtTheCursor) {
  rig.make();
  send(msg::PointerEvent{PointerPhase::move, 250, 260, 0});
  send(msg::PointerEvent{PointerPhase::click, -1, -1, 0});
  ASSERT_EQ(rig.mice(MouseEventType::leftDown).size(), 1u);
  EXPECT_EQ(rig.mice(MouseEventType::leftDown)[0].location, at(250, 260));
  ASSERT_EQ(rig.clicks.size(), 1u);
  EXPECT_EQ(rig.clicks[0], (Point{250, 260}));
  EXPECT_EQ(rig.log.count("click at the relative cursor — landed at (250,260)"), 1u);

  // A right click there logs where it landed but is no click for text focus.
  send(msg::PointerEvent{PointerPhase::rightClick, -1, -1, 0});
  EXPECT_EQ(rig.mice(MouseEventType::rightDown).size(), 1u);
  EXPECT_EQ(rig.clicks.size(), 1u);
  EXPECT_EQ(rig.log.count("rightClick at the relative cursor — landed at (250,260)"), 1u);
}

TEST_F(HostClientPipelineInputTest, ADeskReleasesThePressItLeftOpenOnce) {
  const HostClientID owner = rig.input.client;
  auto desk = rig.make(RateControlProfile::lan, owner);
  ASSERT_TRUE(desk->isDesk());
  send(msg::PointerEvent{PointerPhase::down, 100, 100, 0}, 1, desk.get());
  send(msg::PointerEvent{PointerPhase::drag, 140, 120, 0}, 1, desk.get());
  EXPECT_TRUE(desk->pressOpen());
  EXPECT_EQ(rig.log.count("desk press down landed"), 1u);
  EXPECT_EQ(rig.log.count("desk press drag"), 0u);
  ASSERT_TRUE(rig.input.service->bag(owner).has_value());
  EXPECT_TRUE(rig.input.service->bag(owner)->absoluteLeftDown) << "input is injected on the owner's behalf";

  desk->releaseOpenPress();
  rig.scheduler.advance(1);
  desk->releaseOpenPress();
  rig.scheduler.advance(1);
  EXPECT_EQ(rig.log.count("released the press it left open"), 1u);
  EXPECT_EQ(rig.mice(MouseEventType::leftUp).size(), 1u);
  EXPECT_FALSE(desk->pressOpen());
}

TEST_F(HostClientPipelineInputTest, ADesksDownAndUpLeaveNoPressAndLogTwoLines) {
  auto desk = rig.make(RateControlProfile::lan, rig.input.client);
  send(msg::PointerEvent{PointerPhase::move, 90, 90, 0}, 1, desk.get());
  send(msg::PointerEvent{PointerPhase::down, 100, 100, 0}, 1, desk.get());
  send(msg::PointerEvent{PointerPhase::up, 100, 100, 0}, 1, desk.get());
  EXPECT_FALSE(desk->pressOpen());
  EXPECT_EQ(rig.log.count("desk press"), 2u);
  desk->releaseOpenPress();
  EXPECT_EQ(rig.log.count("released the press"), 0u);
}

TEST_F(HostClientPipelineInputTest, AClientPipelineNeverKeepsAPress) {
  rig.make();
  send(msg::PointerEvent{PointerPhase::down, 100, 100, 0});
  send(msg::PointerRelative{5, 5, 1, 0, 0, 0});
  EXPECT_FALSE(rig.pipeline->pressOpen());
  rig.pipeline->releaseOpenPress();
  EXPECT_EQ(rig.log.count("released the press"), 0u);
}

TEST_F(HostClientPipelineInputTest, RemoteInputWakesTheDisplayAtMostEveryTenSeconds) {
  rig.make();
  auto other = rig.make(RateControlProfile::lan, HostClientID{Uuid::random()});
  send(msg::PointerEvent{PointerPhase::move, 10, 10, 0}, 5);
  send(msg::HidKeyEvent{true, 4, 0}, 6, other.get());
  EXPECT_EQ(wakes(), 1) << "two events 5 s apart from two pipelines";
  send(msg::MediaKeyEvent{16, true, 0}, 1);
  EXPECT_EQ(wakes(), 2) << "11 s after the first";
}

TEST_F(HostClientPipelineInputTest, ScrollsGesturesAndMediaKeysReachInjection) {
  rig.make();
  send(msg::ScrollEvent{0, -30, 200, 300, ScrollGesturePhase::began, ScrollMomentumPhase::none, true, 1});
  send(msg::ScrollEvent{0, -30, 200, 300, ScrollGesturePhase::ended, ScrollMomentumPhase::none, true, 2});
  const auto scrolls = rig.input.posted<ScrollEvent>();
  ASSERT_FALSE(scrolls.empty());
  EXPECT_EQ(scrolls.front().location, at(200, 300));

  send(msg::GestureEvent{GestureKind::unknown, 0.5, ScrollGesturePhase::began});
  send(msg::MediaKeyEvent{16, true, 0});
  const auto keys = rig.input.posted<MediaKeyEvent>();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key, 16);

  // Without a display, pointing input is dropped; a media key needs none.
  rig.shown.reset();
  const auto before = rig.input.poster->posted().size();
  send(msg::ScrollEvent{0, -30, 200, 300, ScrollGesturePhase::began, ScrollMomentumPhase::none, true, 3});
  send(msg::PointerRelative{5, 5, 0, 0, 0, 0});
  EXPECT_EQ(rig.input.poster->posted().size(), before);
  send(msg::MediaKeyEvent{16, false, 0});
  EXPECT_EQ(rig.input.posted<MediaKeyEvent>().size(), 2u);
}

TEST_F(HostClientPipelineInputTest, TextAndPastesAreLoggedAndQueued) {
  rig.make();
  send(msg::TypeText{"h\u00E9"});
  rig.input.settle();
  send(msg::PasteImage{Bytes{1, 2, 3}});
  EXPECT_EQ(rig.log.count("typing received .typeText len=2"), 1u);
  EXPECT_EQ(rig.log.count("paste received .pasteImage bytes=3"), 1u);
  EXPECT_FALSE(rig.input.posted<KeyEvent>().empty());
}

// ------------------------------------------------------------------ stream messages

TEST_F(HostClientPipelineInputTest, WorkstationCapabilitiesShowTheWholeDisplay) {
  rig.make();
  rig.pipeline->hasVideoRoute = true;
  ClientCapabilities caps;
  caps.pointsWidth = 400;
  caps.pointsHeight = 300;
  caps.viewportMode = ViewportMode::workstation;
  rig.pipeline->handle(msg::ClientCaps{caps});
  const auto& p = *rig.pipeline;
  EXPECT_EQ(p.visibleSizePoints, (Size{1000, 800}));
  EXPECT_EQ(p.captureSizePoints, (Size{1000, 800}));
  EXPECT_EQ(p.captureOrigin, (Point{}));
  EXPECT_EQ(p.capturePixelWidth, 1000);
  EXPECT_EQ(rig.statusDetail, "Workstation full-desk 1000×800 pt → 1000×800 px");
  ASSERT_EQ(rig.sentControl<msg::StreamGeometry>().size(), 1u);

  // Viewport reports change nothing for a whole-display viewer.
  rig.pipeline->handle(msg::ViewportUpdate{50, 60, 0, 0, ViewportPanPhase::moved});
  EXPECT_EQ(rig.pipeline->cropOrigin(), (Point{}));
}

TEST_F(HostClientPipelineInputTest, PeepCapabilitiesCentreThePeepOnTheDisplay) {
  rig.make();
  ClientCapabilities caps;
  caps.pointsWidth = 400;
  caps.pointsHeight = 300;
  rig.pipeline->handle(msg::ClientCaps{caps});
  const auto& p = *rig.pipeline;
  EXPECT_TRUE(rig.sentControl<msg::StreamGeometry>().empty()) << "no route yet";
  ASSERT_GT(p.visibleSizePoints.width, 0);
  EXPECT_NEAR(p.captureOrigin.x + p.localOffset.x + p.visibleSizePoints.width / 2, 500, 1e-9);
  EXPECT_NEAR(p.captureOrigin.y + p.localOffset.y + p.visibleSizePoints.height / 2, 400, 1e-9);
  EXPECT_EQ(rig.statusDetail->rfind("Peep-hole ", 0), 0u);
}

TEST_F(HostClientPipelineInputTest, RouteBeforeCapabilitiesSendsTheDisplayButStartsNothing) {
  rig.make();
  rig.pipeline->videoRouteReady();
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(rig.sentControl<msg::DisplayInfo>().size(), 1u);
  EXPECT_FALSE(rig.pipeline->streamingActive());
  rig.startStream();
  EXPECT_EQ(rig.sentControl<msg::StreamGeometry>().size(), 2u) << "the caps and the start each send it";

  rig.pipeline->handle(msg::StopStream{std::string("bye")});
  EXPECT_FALSE(rig.pipeline->streamingActive());
}

TEST_F(HostClientPipelineInputTest, ABackgroundViewerDefersTheStartUntilItReturns) {
  rig.make();
  rig.pipeline->handle(msg::ViewerState{false});
  ClientCapabilities caps;
  caps.pointsWidth = 400;
  caps.pointsHeight = 300;
  rig.pipeline->handle(msg::ClientCaps{caps});
  rig.pipeline->videoRouteReady();
  rig.scheduler.runUntilIdle();
  EXPECT_FALSE(rig.pipeline->streamingActive());
  EXPECT_EQ(rig.log.count("video route ready — viewer inactive; defer encode until foreground"), 1u);
  const auto geometries = rig.sentControl<msg::StreamGeometry>().size();
  rig.pipeline->handle(msg::ViewerState{true});
  rig.scheduler.runUntilIdle();
  EXPECT_TRUE(rig.pipeline->streamingActive());
  EXPECT_EQ(rig.sentControl<msg::StreamGeometry>().size(), geometries) << "the return sends no geometry again";
}

TEST_F(HostClientPipelineInputTest, AReceiverReportOnAPeerToPeerPipelineChangesNothing) {
  rig.make(RateControlProfile::p2p);
  rig.startStream();
  const int before = rig.pipeline->currentBitrateKbps();
  rig.pipeline->handle(msg::ReceiverReport{10, 90, 0, 500});
  EXPECT_EQ(rig.pipeline->currentBitrateKbps(), before);
  EXPECT_EQ(rig.log.count(":rate target="), 0u);
}

}  // namespace
}  // namespace tavrel
