#include "host/capture/pipeline_perf.h"

#include <gtest/gtest.h>

#include "host/capture/pipeline_test_fixture.h"
#include "host/ports/capture_services.h"

namespace tavrel {
namespace {

using testing::PipelineRig;

TEST(PipelinePerfTest, TheLimiterIsTheFirstStageThatShed) {
  struct Case {
    const char* name;
    void (*shape)(PipelinePerfSecond&);
    const char* label;
  };
  const Case cases[] = {
      {"nothing shed", [](PipelinePerfSecond&) {}, ""},
      {"only the wire", [](PipelinePerfSecond& s) { s.wireShed = {3, 7}; }, "wire"},
      {"viewport and hand-off", [](PipelinePerfSecond& s) { s.viewportShed = {1, 12}; s.handoffShed = {2, 12}; },
       "viewport"},
      {"pan before the pump", [](PipelinePerfSecond& s) { s.panShed = {1, 12}; s.handoffShed = {1, 12}; }, "pan-crop"},
      {"pump before the encoder", [](PipelinePerfSecond& s) { s.handoffShed = {1, 12}; s.encoderShed = {1, 3}; },
       "encode-pump"},
      {"encoder queue before its drops", [](PipelinePerfSecond& s) { s.encoderShed = {1, 3}; s.encoderDrops = 2; }, "encode-vt"},
      {"encoder drops before the wire", [](PipelinePerfSecond& s) { s.encoderDrops = 2; s.wireShed = {1, 5}; },
       "encode-ratecap"},
      {"a peak without a count is no shedding", [](PipelinePerfSecond& s) { s.wireShed = {0, 9}; }, ""},
  };
  for (const Case& c : cases) {
    PipelinePerfSecond second;
    c.shape(second);
    EXPECT_EQ(HostClientPipelinePort::perfBottleneck(second), c.label) << c.name;
  }
}

TEST(PipelinePerfTest, SessionTotalsAddEachSecond) {
  SessionPerfTotals totals;
  for (int kbps : {800, 800, 400}) {
    PipelinePerfSecond second;
    second.sentKbps = kbps;
    second.networkFPS = 30;
    second.captureGap.maxMs = kbps / 10.0;
    second.sendGap = {10, 20, 60, 1};
    second.encoderDrops = 1;
    second.wireShed = {2, 5};
    PipelinePerf::accumulate(totals, second);
  }
  EXPECT_EQ(totals, (SessionPerfTotals{90, 250, 80, 60, 3, 3, 6}));
}

class PipelinePerfSecondTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.make();
    rig.startStream();
  }
  void frame(std::vector<Rect> dirty) {
    rig.scheduler.advance(0.02);
    rig.pipeline->ingest({PipelineRig::picture(1000, 800), MediaTime::fromSeconds(rig.scheduler.now(), 600),
                          MediaTime::make(10, 600), {}},
                         dirty);
    rig.pump();
  }
  PipelineRig rig;
};

TEST_F(PipelinePerfSecondTest, ASecondOfEncodedFramesIsMeasuredAndDrained) {
  for (int i = 0; i < 10; ++i) frame({{{0, 0}, {1000, 800}}});
  rig.pipeline->noteWireSkips(2);
  const PipelinePerfSecond second = rig.pipeline->takePerfSecond();
  EXPECT_TRUE(second.streaming);
  // Ten frames within the last second of a sliding window of 0.95 s and a part.
  EXPECT_NEAR(second.cropFPS, 10, 0.6);
  EXPECT_NEAR(second.networkFPS, 10, 0.6);
  EXPECT_EQ(second.crop.count, 10);
  EXPECT_EQ(second.captureGap.count, 9) << "gaps between ten frames";
  EXPECT_NEAR(second.captureGap.meanMs, 20, 1e-6);
  EXPECT_EQ(second.sendGap.count, 9);
  EXPECT_GT(second.sentKbps, 0);
  EXPECT_EQ(second.bitrateKbps, rig.pipeline->currentBitrateKbps());
  EXPECT_EQ(second.encodeWidth, rig.pipeline->capturePixelWidth);
  EXPECT_EQ(second.wireShed, (HotPathCounter::Window{2, 0}));
  EXPECT_EQ(HostClientPipelinePort::perfBottleneck(second), "wire");
  EXPECT_DOUBLE_EQ(rig.pipeline->sessionPerf().frames, second.networkFPS);

  const PipelinePerfSecond next = rig.pipeline->takePerfSecond();
  EXPECT_EQ(next.crop.count, 0) << "meters start again each second";
  EXPECT_EQ(next.wireShed.count, 0);
  EXPECT_EQ(next.captureGap.count, 0);
}

TEST_F(PipelinePerfSecondTest, ASecondOfOnlyDirtySkipsStillCounts) {
  frame({{{0, 0}, {1000, 800}}});
  rig.pipeline->takePerfSecond();
  rig.scheduler.advance(2);
  // Changes far from the peep in the display's corner.
  for (int i = 0; i < 4; ++i) frame({{{0, 0}, {4, 4}}});
  const PipelinePerfSecond second = rig.pipeline->takePerfSecond();
  EXPECT_EQ(second.dirtySkips, 4);
  EXPECT_EQ(second.crop.count, 0);
  EXPECT_DOUBLE_EQ(second.networkFPS, 0);
}

TEST_F(PipelinePerfSecondTest, WireHoldsArePerSecond) {
  rig.pipeline.reset();
  rig.make(RateControlProfile::p2p);
  rig.startStream();
  frame({{{0, 0}, {1000, 800}}});
  rig.wireDepth = HostClientPipeline::kWireHoldDepth;
  frame({{{0, 0}, {1000, 800}}});
  frame({{{0, 0}, {1000, 800}}});
  EXPECT_EQ(rig.pipeline->takePerfSecond().wireHolds, 2);
  EXPECT_EQ(rig.pipeline->takePerfSecond().wireHolds, 0);
  EXPECT_EQ(rig.pipeline->counters().wireHolds, 2) << "the road's own count keeps running";
}

// The frames are counted one by one: those after the last per-second sample count too, so the
// line agrees with what the client received.
TEST_F(PipelinePerfSecondTest, TheSessionEndLineCarriesTheTotals) {
  for (int i = 0; i < 3; ++i) frame({{{0, 0}, {1000, 800}}});
  rig.pipeline->takePerfSecond();
  rig.pipeline->requestKeyframe(std::nullopt);
  for (int i = 0; i < 2; ++i) frame({{{0, 0}, {1000, 800}}});
  rig.scheduler.advance(4);
  rig.pipeline->logSessionEnd();
  const auto lines = rig.log.matching(" session end ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(rig.pipeline->logPrefix + " session end lan 4s · frames=5 ("), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("· keyframes sent=1 asked=1 · vtdrop=0 wire shed=0"), std::string::npos) << lines[0];
}

TEST_F(PipelinePerfSecondTest, TheFirstCropReportsItsSizesOnce) {
  frame({{{0, 0}, {1000, 800}}});
  ASSERT_TRUE(rig.statusDetail);
  const std::string expected = "SCK 1000×800 → crop/encode " + std::to_string(rig.pipeline->capturePixelWidth) + "×" +
                               std::to_string(rig.pipeline->capturePixelHeight);
  EXPECT_EQ(*rig.statusDetail, expected);
  rig.statusDetail = "other";
  frame({{{0, 0}, {1000, 800}}});
  EXPECT_EQ(rig.statusDetail, std::optional<std::string>("other"));

  // Later frames do not wake the main executor at all: their cut and hand-off post nothing.
  rig.scheduler.advance(0.02);
  const std::size_t pending = rig.scheduler.pendingCount();
  rig.pipeline->ingest({PipelineRig::picture(1000, 800), MediaTime::fromSeconds(rig.scheduler.now(), 600),
                        MediaTime::make(10, 600), {}},
                       std::vector<Rect>{{{0, 0}, {1000, 800}}});
  EXPECT_EQ(rig.pipeline->counters().cropped, 3);
  EXPECT_EQ(rig.scheduler.pendingCount(), pending);
}

}  // namespace
}  // namespace tavrel
