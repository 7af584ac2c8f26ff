// The pipeline's stream messages and the capture geometry taken from the client's capabilities.
#include <gtest/gtest.h>

#include "host/capture/pipeline_test_fixture.h"

namespace tavrel {
namespace {

using testing::PipelineRig;

class HostClientPipelineMessagesTest : public ::testing::Test {
 protected:
  PipelineRig rig;
};

// ------------------------------------------------------------------ stream messages

TEST_F(HostClientPipelineMessagesTest, WorkstationCapabilitiesShowTheWholeDisplay) {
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

TEST_F(HostClientPipelineMessagesTest, PeepCapabilitiesCentreThePeepOnTheDisplay) {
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

TEST_F(HostClientPipelineMessagesTest, RouteBeforeCapabilitiesSendsTheDisplayButStartsNothing) {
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

TEST_F(HostClientPipelineMessagesTest, ABackgroundViewerDefersTheStartUntilItReturns) {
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

TEST_F(HostClientPipelineMessagesTest, ARefitTellsTheInputSideOnceAndInputKindsAreNotThePipelines) {
  rig.make();
  rig.startStream();
  const auto controlBefore = rig.control.size();
  rig.pipeline->handle(msg::PointerEvent{PointerPhase::down, 10, 10, 0});
  rig.pipeline->handle(msg::HidKeyEvent{true, 4, 0});
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(rig.displayChanges, 0) << "input never passes through the pipeline";
  EXPECT_EQ(rig.control.size(), controlBefore);

  rig.shown = testing::pipelineDisplay(2, 800, 600, 1, 1000, 0);
  rig.pipeline->refitAfterDisplaySwitch();
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(rig.displayChanges, 1);
}

TEST_F(HostClientPipelineMessagesTest, AReceiverReportOnAPeerToPeerPipelineChangesNothing) {
  rig.make(RateControlProfile::p2p);
  rig.startStream();
  const int before = rig.pipeline->currentBitrateKbps();
  rig.pipeline->handle(msg::ReceiverReport{10, 90, 0, 500});
  EXPECT_EQ(rig.pipeline->currentBitrateKbps(), before);
  EXPECT_EQ(rig.log.count(":rate target="), 0u);
}

}  // namespace
}  // namespace tavrel
