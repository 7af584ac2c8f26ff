// Viewport reports, the pan and its re-crops, the size hysteresis, data-saver pacing and the
// encode scale.
#include <gtest/gtest.h>

#include <cmath>

#include "host/capture/pipeline_test_fixture.h"
#include "host/ports/testing/fake_desktop_services.h"

namespace tavrel {
namespace {

using testing::PipelineRig;
using Sample = HostClientPipeline::ViewportSample;

Sample originOnly(double x, double y) {
  return {{x, y}, {}, {}, ViewportNavigationMode::navigating, ViewportPanPhase::moved, false};
}

Sample sized(Point origin, Size capture, Size visible, ViewportNavigationMode mode) {
  return {origin, capture, visible, mode, ViewportPanPhase::moved, true};
}

class HostClientPipelineViewportTest : public ::testing::Test {
 protected:
  // A streaming peep-hole viewer with a held full-display frame to re-crop.
  void streamPeep() {
    rig.make();
    rig.held = HostClientPipeline::HeldFrame{PipelineRig::picture(1000, 800), MediaTime::make(600, 600),
                                             MediaTime::make(10, 600)};
    rig.startStream();
    // The frame every start forces through the gates.
    rig.pipeline->ingest({PipelineRig::picture(1000, 800), MediaTime::make(0, 600), MediaTime::make(10, 600), {}},
                         std::vector<Rect>{});
    rig.pump();
    rig.sent.clear();
  }

  void tick(int ticks = 1) {
    for (int i = 0; i < ticks; ++i) rig.scheduler.advance(HostClientPipeline::kPanTickInterval);
  }

  PipelineRig rig;
};

TEST_F(HostClientPipelineViewportTest, ThirteenReportsBeforeAWakeDropTheOldest) {
  streamPeep();
  for (int i = 0; i < 13; ++i) rig.pipeline->queueViewportSample(originOnly(i, i));
  const auto window = rig.pipeline->viewportShedCounter().drain();
  EXPECT_EQ(window.count, 1);
  EXPECT_EQ(window.peak, 12);
  // The wake plays the rest out one per refresh, from the second report on.
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(rig.pipeline->cropOrigin(), (Point{1, 1}));
}

TEST_F(HostClientPipelineViewportTest, EachPanReportReCropsTheHeldFrameAtItsOrigin) {
  streamPeep();
  const Size capture = rig.pipeline->captureSizePoints;
  rig.pipeline->queueViewportSample(originOnly(100, 50));
  rig.pipeline->queueViewportSample(originOnly(120, 60));
  rig.scheduler.runUntilIdle();
  tick();
  rig.pump();
  ASSERT_GE(rig.sent.size(), 2u);
  EXPECT_EQ(rig.sent[0].captureOriginX, 100);
  EXPECT_EQ(rig.sent[0].captureOriginY, 50);
  EXPECT_EQ(rig.sent[1].captureOriginX, 120);
  EXPECT_EQ(rig.pipeline->captureSizePoints, capture) << "a pan report never sizes";
  for (std::size_t i = 1; i < rig.sent.size(); ++i) {
    EXPECT_GT(rig.sent[i].presentationTime, rig.sent[i - 1].presentationTime) << "re-crops keep time rising";
  }
}

TEST_F(HostClientPipelineViewportTest, AStateWithATinyVisibleSizeMovesOnlyTheOrigin) {
  streamPeep();
  const Size capture = rig.pipeline->captureSizePoints;
  rig.pipeline->handle(msg::ViewportState{30, 40, 600, 500, 1, 1, ViewportNavigationMode::settled,
                                          ViewportPanPhase::ended});
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(rig.pipeline->captureSizePoints, capture);
  EXPECT_EQ(rig.pipeline->captureOrigin, (Point{30, 40}));
}

TEST_F(HostClientPipelineViewportTest, TheLinkStopsAtTheFirstEmptyTickEightyMillisecondsOn) {
  struct Case {
    ViewportNavigationMode mode;
    bool forcedAfter;
  };
  for (const Case c : {Case{ViewportNavigationMode::settled, true}, Case{ViewportNavigationMode::navigating, false}}) {
    SCOPED_TRACE(c.mode == ViewportNavigationMode::settled ? "settled" : "navigating");
    PipelineRig& r = rig;
    if (!r.pipeline) streamPeep();
    const Point origin = r.pipeline->captureOrigin;
    const Size capture = r.pipeline->captureSizePoints;
    const Size visible = r.pipeline->visibleSizePoints;
    r.pipeline->acceptViewportSamples({sized({origin.x + 2, origin.y}, capture, visible, c.mode)});
    EXPECT_TRUE(r.pipeline->panLinkRunning());
    tick(4);  // 67 ms after the sample
    EXPECT_TRUE(r.pipeline->panLinkRunning());
    tick(1);  // 83 ms
    EXPECT_FALSE(r.pipeline->panLinkRunning());
    EXPECT_EQ(r.pipeline->lastNavigationMode(), c.mode);
    r.pump();
    r.sent.clear();
    // A frame whose changes all miss the peep: only a settled stop's forced encode takes it.
    r.pipeline->ingest({PipelineRig::picture(1000, 800), MediaTime::make(6000, 600), MediaTime::make(10, 600), {}},
                       std::vector<Rect>{{{0, 0}, {1, 1}}});
    r.pump();
    EXPECT_EQ(r.sent.size(), c.forcedAfter ? 1u : 0u);
  }
}

TEST_F(HostClientPipelineViewportTest, CapturedFramesWaitWhileThePanDrivesTheCrop) {
  streamPeep();
  rig.pipeline->acceptViewportSamples({originOnly(10, 10)});
  ASSERT_TRUE(rig.pipeline->panLinkRunning());
  rig.pump();
  const auto recrops = rig.sent.size();
  rig.pipeline->ingest({PipelineRig::picture(1000, 800), MediaTime::make(9000, 600), MediaTime::make(10, 600), {}},
                       std::vector<Rect>{{{0, 0}, {1000, 800}}});
  rig.pump();
  EXPECT_EQ(rig.sent.size(), recrops);
}

// ------------------------------------------------------------------ sizes and hysteresis

class HysteresisTest : public HostClientPipelineViewportTest {
 protected:
  // Current capture 400 x 300 points (pixels at 1 per point) inside the 1000 x 800 display.
  void current(Size capture, Size visible) {
    rig.make();
    auto& p = *rig.pipeline;
    p.captureSizePoints = capture;
    p.visibleSizePoints = visible;
    p.capturePixelWidth = static_cast<int>(capture.width);
    p.capturePixelHeight = static_cast<int>(capture.height);
  }
};

TEST_F(HysteresisTest, SizeDecisionsFollowTheTolerances) {
  struct Case {
    const char* name;
    Size currentCapture;
    Size currentVisible;
    Size capture;
    Size visible;
    Size chosen;
    HostClientPipeline::HysteresisCounts counts;
  };
  const Case cases[] = {
      {"first report is adopted", {}, {}, {400, 300}, {380, 280}, {400, 300}, {.cold = 1}},
      {"1.5 % wider, 1 % taller: held", {400, 300}, {380, 280}, {406, 303}, {380, 280}, {400, 300}, {.held = 1}},
      {"10 % wider: rebuilt", {400, 300}, {380, 280}, {440, 300}, {380, 280}, {440, 300}, {.outsideTolerance = 1}},
      {"visible outgrows the capture within tolerance",
       {400, 300},
       {380, 280},
       {404, 300},
       {404, 300},
       {404, 300},
       {.belowVisible = 1, .refusedInTolerance = 1}},
      {"a capture larger than the display is capped", {}, {}, {1600, 300}, {380, 280}, {1000, 300}, {.cold = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.pipeline.reset();
    current(c.currentCapture, c.currentVisible);
    rig.pipeline->applyViewportSizes(false, c.capture, c.visible);
    EXPECT_EQ(rig.pipeline->captureSizePoints, c.chosen);
    EXPECT_EQ(rig.pipeline->capturePixelWidth, static_cast<int>(c.chosen.width));
    EXPECT_EQ(rig.pipeline->hysteresisCounts(), c.counts);
  }
}

TEST_F(HysteresisTest, AVeryWideVisibleSizeIsLimitedAsTwentyToOne) {
  current({}, {});
  rig.pipeline->applyViewportSizes(false, {400, 10}, {5000, 50});
  // Twenty to one, the smallest size containing the 1000 x 800 display is 16000 x 800; its
  // double does not limit 5000 x 50.
  EXPECT_EQ(rig.pipeline->visibleSizePoints, (Size{5000, 50}));
  rig.pipeline->applyViewportSizes(false, {400, 10}, {100000, 1000});
  EXPECT_EQ(rig.pipeline->visibleSizePoints, (Size{32000, 1000}));
}

TEST_F(HysteresisTest, AVisibleChangeAtTheSamePixelsSendsGeometryAndLeavesTheEncoder) {
  rig.make();
  rig.startStream();
  auto& p = *rig.pipeline;
  rig.control.clear();
  const auto requested = rig.encoder->requestedEncodeSize();
  const Size visible = p.visibleSizePoints;
  p.applyViewportSizes(false, p.captureSizePoints, {visible.width + 0.6, visible.height});
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(rig.sentControl<msg::StreamGeometry>().size(), 1u);
  EXPECT_EQ(rig.encoder->requestedEncodeSize(), requested);
  EXPECT_EQ(rig.log.count("stream resize"), 0u);
}

TEST_F(HysteresisTest, ANewPixelSizeResizesTheEncoderAndAStaleCompletionIsIgnored) {
  rig.make();
  rig.startStream();
  auto& p = *rig.pipeline;
  p.applyViewportSizes(false, {600, 500}, {560, 460});
  EXPECT_EQ(rig.encoder->requestedEncodeSize(), (H265Encoder::Dimensions{600, 500}));
  // A newer size is chosen before the first resize completes.
  p.applyViewportSizes(true, {800, 700}, {760, 660});
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(rig.log.count("stream resize → 600×500"), 0u);
  EXPECT_EQ(rig.log.count("stream resize → 800×700 px mode=navigating"), 1u);
  EXPECT_TRUE(rig.failures.empty());
}

// ------------------------------------------------------------------ pacing and encode scale

TEST_F(HostClientPipelineViewportTest, ReducedDataSaverSpacesEncodesSixtyMillisecondsApart) {
  streamPeep();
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

TEST_F(HostClientPipelineViewportTest, PacingRelaxesBelowEightyPercentUntilNinetyFive) {
  streamPeep();
  rig.pipeline->handle(msg::SetDataSaver{DataSaverMode::reduced});
  const double target = rig.pipeline->currentBitrateKbps();
  ASSERT_GT(target, 0);
  struct Step {
    double share;
    bool relaxed;
  };
  for (const Step s : {Step{0.5, true}, Step{0.9, true}, Step{0.95, false}, Step{0.85, false}, Step{0.79, true}}) {
    rig.pipeline->relaxPacing(target * s.share);
    EXPECT_EQ(rig.pipeline->pacingRelaxed(), s.relaxed) << "at " << s.share;
  }
}

TEST_F(HostClientPipelineViewportTest, APeerToPeerPipelineAsksForAKeyFrameAfterThirtySecondsOfChange) {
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
  rig.pipeline->requestBackdrop();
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

TEST_F(HostClientPipelineViewportTest, AStillPictureNeedsNoPeriodicKeyFrame) {
  rig.make(RateControlProfile::p2p);
  rig.startStream();
  rig.pipeline->ingest({PipelineRig::picture(1000, 800), MediaTime::make(0, 600), MediaTime::make(10, 600), {}},
                       std::vector<Rect>{});
  rig.pump();
  rig.scheduler.advance(40);
  rig.pipeline->checkPeriodicKeyframe();
  EXPECT_EQ(rig.log.count("periodic IDR"), 0u);
}

TEST_F(HostClientPipelineViewportTest, ReducedModeScalesLargeCapturesDown) {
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

}  // namespace
}  // namespace tavrel
