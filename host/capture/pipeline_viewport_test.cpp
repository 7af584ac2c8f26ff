// The viewport on its own (virtual time, the pipeline played by callbacks), then on a real
// pipeline with the simulated encoder.
#include "host/capture/pipeline_viewport.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/capture/pipeline_test_fixture.h"

namespace tavrel {
namespace {

using testing::PipelineRig;
using CaptureSize = PipelineViewport::CaptureSize;

ViewportSample originOnly(double x, double y) {
  return {{x, y}, {}, {}, ViewportNavigationMode::navigating, ViewportPanPhase::moved, false};
}

ViewportSample sized(Point origin, Size capture, Size visible, ViewportNavigationMode mode) {
  return {origin, capture, visible, mode, ViewportPanPhase::moved, true};
}

// The viewport alone on a 1000 x 800 point display at one pixel per point; the callbacks
// stand for a streaming pipeline and record what the viewport asks of it.
class PipelineViewportTest : public ::testing::Test {
 protected:
  void SetUp() override { remake(); }

  void remake() {
    PipelineViewport::Callbacks callbacks;
    callbacks.display = [this] { return shown; };
    callbacks.streaming = [this] { return streaming; };
    callbacks.workstation = [this] { return workstation; };
    callbacks.captureSize = [this] { return current; };
    callbacks.onPanWake = [this] { ++wakes; };
    callbacks.moveCrop = [this](Point origin, const DisplayInfo&) { moves.push_back(origin); };
    callbacks.reducedDataSaver = [this] { return reduced; };
    callbacks.admitFrame = [this] { return admit; };
    callbacks.onSettled = [this](bool wasRunning, std::int64_t suppressed) {
      settles.push_back({wasRunning, suppressed});
    };
    callbacks.applySize = [this](const CaptureSize& chosen, Size, bool changed) {
      current = chosen;
      if (changed) ++sizeChanges;
    };
    callbacks.resizeEncoder = [this](int width, int height, bool navigating) {
      resizes.push_back({width, height, navigating});
    };
    callbacks.recrop = [this](Point origin) {
      EXPECT_TRUE(viewport->recropQueue().isCurrent()) << "re-crops run on the re-crop queue";
      recrops.push_back(origin);
    };
    viewport = PipelineViewport::make("TavrelMac:client=viewport", scheduler, scheduler.makeQueue("recrops"),
                                      std::move(callbacks));
  }

  // Runs `body` as a task of the main executor, then everything due.
  void onMain(const std::function<void()>& body) {
    scheduler.post(body);
    scheduler.runUntilIdle();
  }
  void tick(int ticks = 1) {
    for (int i = 0; i < ticks; ++i) scheduler.advance(PipelineViewport::kPanTickInterval);
  }
  bool running() {
    bool out = false;
    onMain([&] { out = viewport->panLinkRunning(); });
    return out;
  }

  struct Settle {
    bool wasRunning;
    std::int64_t suppressed;
    bool operator==(const Settle&) const = default;
  };
  struct Resize {
    int width;
    int height;
    bool navigating;
    bool operator==(const Resize&) const = default;
  };

  ManualScheduler scheduler;
  std::optional<DisplayInfo> shown = testing::pipelineDisplay(1, 1000, 800, 1);
  bool streaming = true;
  bool workstation = false;
  bool reduced = false;
  bool admit = true;
  CaptureSize current{{400, 300}, {380, 280}, 400, 300};
  int wakes = 0;
  int sizeChanges = 0;
  std::vector<Point> moves;
  std::vector<Settle> settles;
  std::vector<Resize> resizes;
  std::vector<Point> recrops;
  std::shared_ptr<PipelineViewport> viewport;
  testing::LogCapture log;
};

TEST_F(PipelineViewportTest, ThirteenReportsBeforeAWakeDropTheOldest) {
  std::thread transport([&] {
    for (int i = 0; i < 13; ++i) viewport->queueSample(originOnly(i, i));
  });
  transport.join();
  const auto window = viewport->sampleShedCounter().drain();
  EXPECT_EQ(window.count, 1);
  EXPECT_EQ(window.peak, 12);
  // One wake plays the rest out one per refresh, from the second report on.
  scheduler.runUntilIdle();
  EXPECT_EQ(wakes, 1);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0], (Point{1, 1}));
  tick(11);
  ASSERT_EQ(moves.size(), 12u);
  EXPECT_EQ(moves.back(), (Point{12, 12}));
  EXPECT_EQ(recrops, moves) << "each tick re-crops at its origin";
}

TEST_F(PipelineViewportTest, TheLinkStopsEightyMillisecondsAfterTheLastReport) {
  onMain([&] { viewport->acceptSamples({originOnly(5, 5), originOnly(6, 5)}); });
  tick(5);  // the second report at 17 ms, 83 ms ago at the sixth tick
  EXPECT_TRUE(running());
  tick(1);
  EXPECT_FALSE(running());
  EXPECT_EQ(moves.size(), 7u) << "the last origin holds until the link stops";
  EXPECT_EQ(moves.back(), (Point{6, 5}));
  EXPECT_EQ(settles, (std::vector<Settle>{{true, 0}})) << "reports without sizes leave the pan settled";
  tick(10);
  EXPECT_EQ(moves.size(), 7u);
}

TEST_F(PipelineViewportTest, ReducedDataSaverMakesOneReCropWhenThePanSettles) {
  reduced = true;
  onMain([&] { viewport->acceptSamples({sized({20, 30}, current.capture, current.visible,
                                               ViewportNavigationMode::settled)}); });
  tick(6);
  EXPECT_FALSE(running());
  ASSERT_EQ(settles.size(), 1u);
  EXPECT_EQ(settles[0], (Settle{true, 6}));
  EXPECT_EQ(recrops, (std::vector<Point>{{20, 30}})) << "no tick made a frame; the stop makes one";
}

TEST_F(PipelineViewportTest, TicksTheStreamHasNoRoomForMakeNoReCrop) {
  admit = false;
  onMain([&] { viewport->acceptSamples({originOnly(5, 5)}); });
  tick(6);
  EXPECT_EQ(moves.size(), 6u);
  EXPECT_TRUE(recrops.empty());
}

TEST_F(PipelineViewportTest, ReportsWakeNothingWhenTheyCannotMoveAPeep) {
  struct Case {
    const char* name;
    bool streaming;
    bool workstation;
    bool display;
  };
  for (const Case c : {Case{"stream stopped", false, false, true}, Case{"workstation", true, true, true},
                       Case{"no display", true, false, false}}) {
    SCOPED_TRACE(c.name);
    streaming = c.streaming;
    workstation = c.workstation;
    if (!c.display) shown.reset();
    viewport->queueSample(originOnly(3, 3));
    scheduler.runUntilIdle();
    EXPECT_FALSE(running());
    EXPECT_TRUE(moves.empty());
    shown = testing::pipelineDisplay(1, 1000, 800, 1);
  }
  // A workstation wake drops what waits; the report that met no display waits for the next.
  streaming = true;
  workstation = false;
  onMain([&] { viewport->wake(); });
  EXPECT_EQ(moves.size(), 1u);
}

TEST_F(PipelineViewportTest, AStreamThatStopsStopsThePanAtTheNextTick) {
  onMain([&] { viewport->acceptSamples({originOnly(5, 5), originOnly(6, 6), originOnly(7, 7)}); });
  ASSERT_TRUE(running());
  streaming = false;
  tick();
  EXPECT_FALSE(running());
  EXPECT_FALSE(viewport->panDrivesCrop());
  EXPECT_EQ(moves.size(), 1u);
}

// ------------------------------------------------------------------ sizes and hysteresis

TEST_F(PipelineViewportTest, SizeDecisionsFollowTheTolerances) {
  struct Case {
    const char* name;
    Size currentCapture;
    Size currentVisible;
    Size capture;
    Size visible;
    Size chosen;
    PipelineViewport::HysteresisCounts counts;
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
    remake();
    current = {c.currentCapture, c.currentVisible, static_cast<int>(c.currentCapture.width),
               static_cast<int>(c.currentCapture.height)};
    onMain([&] {
      viewport->applySizes(false, c.capture, c.visible);
      EXPECT_EQ(viewport->hysteresisCounts(), c.counts);
    });
    EXPECT_EQ(current.capture, c.chosen);
    EXPECT_EQ(current.pixelWidth, static_cast<int>(c.chosen.width));
  }
}

TEST_F(PipelineViewportTest, AVeryWideVisibleSizeIsLimitedAsTwentyToOne) {
  current = {};
  onMain([&] { viewport->applySizes(false, {400, 10}, {5000, 50}); });
  // Twenty to one, the smallest size containing the 1000 x 800 display is 16000 x 800; its
  // double does not limit 5000 x 50.
  EXPECT_EQ(current.visible, (Size{5000, 50}));
  onMain([&] { viewport->applySizes(false, {400, 10}, {100000, 1000}); });
  EXPECT_EQ(current.visible, (Size{32000, 1000}));
}

TEST_F(PipelineViewportTest, OnlyNewPixelsOfAStreamResizeTheEncoder) {
  struct Case {
    const char* name;
    bool streaming;
    Size capture;
    Size visible;
    std::vector<Resize> resizes;
  };
  const Case cases[] = {
      {"the same pixels, a wider visible area", true, {400, 300}, {381, 280}, {}},
      {"new pixels", true, {600, 500}, {560, 460}, {{600, 500, true}}},
      {"new pixels, no stream", false, {600, 500}, {560, 460}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remake();
    resizes.clear();
    sizeChanges = 0;
    current = {{400, 300}, {380, 280}, 400, 300};
    streaming = c.streaming;
    onMain([&] { viewport->applySizes(true, c.capture, c.visible); });
    EXPECT_EQ(sizeChanges, 1);
    EXPECT_EQ(resizes, c.resizes);
    onMain([&] { EXPECT_EQ(viewport->lastNavigationMode(), ViewportNavigationMode::navigating); });
  }
  EXPECT_EQ(log.count("hysteresis 1s held=1 rebuilt=0 (tol=0 visible=0 ceiling=0 cold=0) inTol=0"), 1u);
  EXPECT_EQ(log.count("hysteresis 1s held=0 rebuilt=1 (tol=0 visible=1 ceiling=0 cold=0) inTol=0"), 2u);
}

// ------------------------------------------------------------------ on a pipeline

class PipelineViewportRoadTest : public ::testing::Test {
 protected:
  void tick(int ticks = 1) {
    for (int i = 0; i < ticks; ++i) rig.scheduler.advance(PipelineViewport::kPanTickInterval);
  }

  PipelineRig rig;
};

TEST_F(PipelineViewportRoadTest, EachPanReportReCropsTheHeldFrameAtItsOrigin) {
  rig.streamPeep();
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

TEST_F(PipelineViewportRoadTest, AStateWithATinyVisibleSizeMovesOnlyTheOrigin) {
  rig.streamPeep();
  const Size capture = rig.pipeline->captureSizePoints;
  rig.pipeline->handle(msg::ViewportState{30, 40, 600, 500, 1, 1, ViewportNavigationMode::settled,
                                          ViewportPanPhase::ended});
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(rig.pipeline->captureSizePoints, capture);
  EXPECT_EQ(rig.pipeline->captureOrigin, (Point{30, 40}));
}

TEST_F(PipelineViewportRoadTest, TheLinkStopsAtTheFirstEmptyTickEightyMillisecondsOn) {
  struct Case {
    ViewportNavigationMode mode;
    bool forcedAfter;
  };
  for (const Case c : {Case{ViewportNavigationMode::settled, true}, Case{ViewportNavigationMode::navigating, false}}) {
    SCOPED_TRACE(c.mode == ViewportNavigationMode::settled ? "settled" : "navigating");
    PipelineRig& r = rig;
    if (!r.pipeline) rig.streamPeep();
    const Point origin = r.pipeline->captureOrigin;
    const Size capture = r.pipeline->captureSizePoints;
    const Size visible = r.pipeline->visibleSizePoints;
    r.pipeline->viewport().acceptSamples({sized({origin.x + 2, origin.y}, capture, visible, c.mode)});
    EXPECT_TRUE(r.pipeline->viewport().panLinkRunning());
    tick(4);  // 67 ms after the sample
    EXPECT_TRUE(r.pipeline->viewport().panLinkRunning());
    tick(1);  // 83 ms
    EXPECT_FALSE(r.pipeline->viewport().panLinkRunning());
    EXPECT_EQ(r.pipeline->viewport().lastNavigationMode(), c.mode);
    r.pump();
    r.sent.clear();
    // A frame whose changes all miss the peep: only a settled stop's forced encode takes it.
    r.pipeline->ingest({PipelineRig::picture(1000, 800), MediaTime::make(6000, 600), MediaTime::make(10, 600), {}},
                       std::vector<Rect>{{{0, 0}, {1, 1}}});
    r.pump();
    EXPECT_EQ(r.sent.size(), c.forcedAfter ? 1u : 0u);
  }
}

TEST_F(PipelineViewportRoadTest, CapturedFramesWaitWhileThePanDrivesTheCrop) {
  rig.streamPeep();
  rig.pipeline->viewport().acceptSamples({originOnly(10, 10)});
  ASSERT_TRUE(rig.pipeline->viewport().panLinkRunning());
  rig.pump();
  const auto recrops = rig.sent.size();
  rig.pipeline->ingest({PipelineRig::picture(1000, 800), MediaTime::make(9000, 600), MediaTime::make(10, 600), {}},
                       std::vector<Rect>{{{0, 0}, {1000, 800}}});
  rig.pump();
  EXPECT_EQ(rig.sent.size(), recrops);
}

TEST_F(PipelineViewportRoadTest, AVisibleChangeAtTheSamePixelsSendsGeometryAndLeavesTheEncoder) {
  rig.make();
  rig.startStream();
  auto& p = *rig.pipeline;
  rig.control.clear();
  const auto requested = rig.encoder->requestedEncodeSize();
  const Size visible = p.visibleSizePoints;
  p.viewport().applySizes(false, p.captureSizePoints, {visible.width + 0.6, visible.height});
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(rig.sentControl<msg::StreamGeometry>().size(), 1u);
  EXPECT_EQ(rig.encoder->requestedEncodeSize(), requested);
  EXPECT_EQ(rig.log.count("stream resize"), 0u);
}

TEST_F(PipelineViewportRoadTest, ANewPixelSizeResizesTheEncoderAndAStaleCompletionIsIgnored) {
  rig.make();
  rig.startStream();
  auto& p = *rig.pipeline;
  p.viewport().applySizes(false, {600, 500}, {560, 460});
  EXPECT_EQ(rig.encoder->requestedEncodeSize(), (H265Encoder::Dimensions{600, 500}));
  // A newer size is chosen before the first resize completes.
  p.viewport().applySizes(true, {800, 700}, {760, 660});
  rig.scheduler.runUntilIdle();
  EXPECT_EQ(rig.log.count("stream resize → 600×500"), 0u);
  EXPECT_EQ(rig.log.count("stream resize → 800×700 px mode=navigating"), 1u);
  EXPECT_TRUE(rig.failures.empty());
}

}  // namespace
}  // namespace tavrel
