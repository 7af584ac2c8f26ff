// Data-saver pacing, the encode scale and the periodic key frame.
#include <gtest/gtest.h>

#include <cmath>

#include "host/capture/pipeline_test_fixture.h"
#include "host/ports/testing/fake_desktop_services.h"

namespace tavrel {
namespace {

using testing::PipelineRig;
class HostClientPipelinePacingTest : public ::testing::Test {
 protected:
  PipelineRig rig;
};

// ------------------------------------------------------------------ pacing and encode scale

TEST_F(HostClientPipelinePacingTest, ReducedDataSaverSpacesEncodesSixtyMillisecondsApart) {
  rig.streamPeep();
  rig.pipeline->handle(msg::SetDataSaver{DataSaverMode::reduced});
  rig.pipeline->handle(msg::SetDataSaver{DataSaverMode::reduced});
  EXPECT_EQ(rig.log.count("dataSaver → reduced cap=2000 kbps fps=15 maxPixels=2500000"), 1u);
  const std::vector<Rect> everywhere{{{0, 0}, {1000, 800}}};
  auto offer = [&](int index) {
    rig.pipeline->ingest(
        {PipelineRig::picture(1000, 800), MediaTime::make(index * 10, 600), MediaTime::make(10, 600), {}},
        everywhere);
    rig.pump();
  };
  rig.scheduler.advance(1);
  offer(1);
  const auto first = rig.sent.size();
  rig.scheduler.advance(0.040);
  offer(2);
  EXPECT_EQ(rig.sent.size(), first) << "40 ms after the last paced encode";
  EXPECT_EQ(rig.pipeline->takePacedSkips(), 1);
  rig.scheduler.advance(0.030);
  offer(3);
  EXPECT_EQ(rig.sent.size(), first + 1) << "70 ms after";
}

TEST_F(HostClientPipelinePacingTest, APeerToPeerPipelineAsksForAKeyFrameAfterThirtySecondsOfChange) {
  rig.make(RateControlProfile::p2p);
  rig.startStream();
  rig.pipeline->ingest({PipelineRig::picture(1000, 800), MediaTime::make(0, 600), MediaTime::make(10, 600), {}},
                       std::vector<Rect>{});
  rig.pump();
  ASSERT_EQ(rig.pipeline->counters().keyFrames, 1);
  const double keyFrameAt = rig.scheduler.now();
  // Repaints are counted by the notebook of changes since the client's backdrop still.
  rig.pipeline->bindBackdropCache(std::make_shared<testing::FakeHostBackdropCache>());
  rig.held = HostClientPipeline::HeldFrame{PipelineRig::picture(1000, 800), MediaTime::make(0, 600),
                                           MediaTime::make(10, 600)};
  rig.pipeline->handle(msg::RequestBackdrop{});
  rig.pump();
  // A repaint of the whole display.
  rig.pipeline->ingest({PipelineRig::picture(1000, 800), MediaTime::make(10, 600), MediaTime::make(10, 600), {}},
                       std::vector<Rect>{{{0, 0}, {1000, 800}}});
  rig.pump();
  struct Step {
    double at;
    std::size_t requests;
  };
  for (const Step step : {Step{29, 0}, Step{30, 1}, Step{45, 1}, Step{60, 2}}) {
    rig.scheduler.advance(keyFrameAt + step.at - rig.scheduler.now());
    rig.pipeline->checkPeriodicKeyframe();
    EXPECT_EQ(rig.log.count("periodic IDR"), step.requests) << "at " << step.at << " s";
  }
}

TEST_F(HostClientPipelinePacingTest, AStillPictureNeedsNoPeriodicKeyFrame) {
  rig.make(RateControlProfile::p2p);
  rig.startStream();
  rig.pipeline->ingest({PipelineRig::picture(1000, 800), MediaTime::make(0, 600), MediaTime::make(10, 600), {}},
                       std::vector<Rect>{});
  rig.pump();
  rig.scheduler.advance(40);
  rig.pipeline->checkPeriodicKeyframe();
  EXPECT_EQ(rig.log.count("periodic IDR"), 0u);
}

TEST_F(HostClientPipelinePacingTest, ReducedModeScalesLargeCapturesDown) {
  rig.shown = testing::pipelineDisplay(1, 4000, 3000, 1);
  rig.make();
  auto& p = *rig.pipeline;
  p.captureSizePoints = {3000, 2000};
  p.capturePixelWidth = 3000;
  p.capturePixelHeight = 2000;
  EXPECT_EQ(p.currentEncodeScale(), 1.0);
  p.setDataSaverMode(DataSaverMode::reduced);
  EXPECT_NEAR(p.currentEncodeScale(), std::sqrt(2'500'000.0 / 6'000'000.0), 1e-12);
  // A capture half beyond the display is scaled for the half that shows it.
  rig.shown = testing::pipelineDisplay(1, 1500, 3000, 1);
  EXPECT_NEAR(p.currentEncodeScale(), std::min(std::sqrt(5'000'000.0 / 6'000'000.0), std::sqrt(2'500'000.0 / 3'000'000.0)),
              1e-12);
}

// The periodic key frame counts repaints the notebook records, so only while a still is out.
TEST(HostClientPipelinePeriodicKeyframeTest, RepaintsCountOnlyWhileTheNotebookCollects) {
  for (const bool stillSent : {false, true}) {
    SCOPED_TRACE(stillSent ? "with a still" : "without a still");
    PipelineRig rig;
    rig.make(RateControlProfile::p2p);
    auto cache = std::make_shared<testing::FakeHostBackdropCache>();
    rig.pipeline->bindBackdropCache(cache);
    rig.startStream();
    rig.pipeline->ingest({PipelineRig::picture(1000, 800), MediaTime::make(0, 600), MediaTime::make(10, 600), {}},
                         std::vector<Rect>{});
    rig.pump();
    if (stillSent) {
      rig.held = HostClientPipeline::HeldFrame{PipelineRig::picture(1000, 800), MediaTime::make(0, 600),
                                              MediaTime::make(10, 600)};
      rig.pipeline->handle(msg::RequestBackdrop{});
      rig.pump();
    }
    const double keyFrameAt = rig.scheduler.now();
    rig.pipeline->checkPeriodicKeyframe();
    rig.pipeline->ingest({PipelineRig::picture(1000, 800), MediaTime::make(10, 600), MediaTime::make(10, 600), {}},
                         std::vector<Rect>{{{0, 0}, {1000, 800}}});
    rig.pump();
    rig.scheduler.advance(keyFrameAt + 31 - rig.scheduler.now());
    rig.pipeline->checkPeriodicKeyframe();
    EXPECT_EQ(rig.log.count("periodic IDR"), stillSent ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tavrel
