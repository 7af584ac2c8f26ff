#include "host/capture/session_pipeline_adapter.h"

#include <gtest/gtest.h>

#include "host/capture/pipeline_test_fixture.h"

namespace tavrel {
namespace {

using testing::PipelineRig;

// The session's statistics read the pipeline through the adapter: the 4 Hz rates must leave
// the second alone, and the second must reach the session with each figure in its own field.
TEST(SessionPipelineAdapterTest, RatesLeaveTheSecondAloneAndTheSecondKeepsEveryFigure) {
  PipelineRig rig;
  rig.make();
  rig.startStream();
  for (int i = 0; i < 10; ++i) {
    rig.scheduler.advance(0.02);
    rig.pipeline->ingest({PipelineRig::picture(1000, 800), MediaTime::fromSeconds(rig.scheduler.now(), 600),
                          MediaTime::make(10, 600), {}},
                         std::vector<Rect>{{{0, 0}, {1000, 800}}});
    rig.pump();
  }
  rig.pipeline->noteWireSkips(2);
  SessionPipelineAdapter adapter(rig.pipeline, rig.scheduler);

  const auto rates = adapter.samplePerfRates();
  EXPECT_NEAR(rates.cropFPS, 10, 0.6);
  EXPECT_NEAR(rates.networkFPS, 10, 0.6);
  EXPECT_EQ(rates.currentBitrateKbps, rig.pipeline->currentBitrateKbps());
  EXPECT_GT(rates.currentBitrateKbps, 0);
  EXPECT_EQ(adapter.samplePerfRates(), rates) << "sampling drains nothing";

  const auto second = adapter.takePerfSecond();
  EXPECT_TRUE(second.streaming);
  EXPECT_EQ(second.crop.count, 10);
  EXPECT_EQ(second.captureGap.count, 9);
  EXPECT_GT(second.sentKbps, 0);
  EXPECT_EQ(second.bitrateKbps, rig.pipeline->currentBitrateKbps());
  EXPECT_EQ(second.encodeWidth, rig.pipeline->capturePixelWidth);
  EXPECT_EQ(second.lastCropMs, rig.pipeline->lastCropMs());
  EXPECT_EQ(second.wireShed, (HotPathCounter::Window{2, 0}));
  EXPECT_EQ(adapter.takePerfSecond().crop.count, 0) << "the second was drained";
}

// The session reads the pipeline's state when it asks, not a copy taken after some earlier
// call: a start in flight, the data-saver mode and the capture area are the pipeline's own, and
// the session's handler of a viewer change sees the change it is told of.
TEST(SessionPipelineAdapterTest, SnapshotIsThePipelinesStateAsItIsNow) {
  PipelineRig rig;
  rig.make();
  SessionPipelineAdapter adapter(rig.pipeline, rig.scheduler);
  EXPECT_EQ(adapter.snapshot(), rig.pipeline->state());

  ClientCapabilities caps;
  caps.pointsWidth = 400;
  caps.pointsHeight = 300;
  caps.viewportMode = ViewportMode::peep;
  adapter.handle(msg::ClientCaps{caps});
  adapter.videoRouteReady();
  const PipelineState starting = adapter.snapshot();
  EXPECT_TRUE(starting.streamingStartInFlight) << "a start on its way counts as watching";
  EXPECT_FALSE(starting.streamingActive);
  rig.scheduler.runUntilIdle();
  const PipelineState streaming = adapter.snapshot();
  EXPECT_TRUE(streaming.streamingActive);
  EXPECT_FALSE(streaming.streamingStartInFlight);
  EXPECT_TRUE(streaming.isActiveViewer());
  EXPECT_GT(streaming.visibleSizePoints.width, 0);
  EXPECT_EQ(streaming.visibleSizePoints, rig.pipeline->visibleSizePoints);
  EXPECT_GT(streaming.capturePixelWidth, 0);
  EXPECT_EQ(streaming.capturePixelWidth, rig.pipeline->capturePixelWidth);

  // Changed on the pipeline itself (as its own callbacks and timers do), read at once.
  rig.pipeline->handle(msg::SetDataSaver{DataSaverMode::reduced});
  EXPECT_EQ(adapter.snapshot().dataSaverMode, DataSaverMode::reduced);

  std::vector<PipelineState> seen;
  rig.viewerActivityChanged = [&] { seen.push_back(adapter.snapshot()); };
  adapter.handle(msg::ViewerState{false});
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen.back().viewerActive) << "the handler saw the viewer as it was before the change";
  EXPECT_FALSE(seen.back().streamingActive);
  EXPECT_EQ(adapter.snapshot(), rig.pipeline->state());
}

}  // namespace
}  // namespace tavrel
