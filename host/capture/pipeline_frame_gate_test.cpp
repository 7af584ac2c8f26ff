// The capture side of a stream on its own: the gates a captured frame meets and the cut, on
// virtual time.
#include "host/capture/pipeline_frame_gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::LogCapture;
using Kind = PipelineFrameGate::Cut::Kind;

// A display of 128x72 points captured at 2 pixels per point; the client's region is 32x18
// points (64x36 pixels) at (40, 20), so (80, 40) to (144, 76) in buffer pixels.
class PipelineFrameGateTest : public ::testing::Test {
 protected:
  static constexpr int kSourceW = 256;
  static constexpr int kSourceH = 144;

  explicit PipelineFrameGateTest(bool holdsForWire = false)
      : gate("Gate", scheduler, holdsForWire,
             {.wireVideoDepth = [this] { return wireDepth; }, .onDirtySkip = [this] { ++dirtySkipsNoted; }}) {
    gate.setGeometry(region({40, 20}));
  }

  static PipelineFrameGate::Geometry region(Point origin, Size display = {128, 72}) {
    return {origin, {32, 18}, 64, 36, display};
  }
  static std::shared_ptr<PixelBuffer> picture(int width = kSourceW, int height = kSourceH, std::uint8_t luma = 100) {
    auto buffer = PixelBuffer::make(PixelFormat::nv12, width, height);
    buffer->fill(luma, 90, 150);
    return buffer;
  }
  // A pool of the region's size, counting what it hands out.
  std::function<std::shared_ptr<PixelBuffer>()> pool(int width = 64, int height = 36) {
    return [this, width, height] {
      ++checkouts;
      return PixelBuffer::make(PixelFormat::nv12, width, height);
    };
  }
  // Whether a captured frame passes every gate, as the pipeline asks them.
  bool passes(const std::optional<std::vector<Rect>>& dirty) {
    if (gate.shouldSkipForPacing() || gate.shouldHoldForWire() || !gate.shouldEncode(dirty, *frame)) return false;
    gate.notePacedEncode();
    return true;
  }

  ManualScheduler scheduler;
  int wireDepth = 0;
  int dirtySkipsNoted = 0;
  int checkouts = 0;
  PipelineFrameGate gate;
  std::shared_ptr<PixelBuffer> frame = picture();
};

TEST_F(PipelineFrameGateTest, DirtyGateTakesFramesWhoseChangesMeetTheRegion) {
  gate.forceNext();
  EXPECT_TRUE(passes(std::vector<Rect>{})) << "a forced frame passes whatever changed";
  struct Case {
    const char* name;
    std::vector<Rect> dirty;
    bool encoded;
  };
  const Case cases[] = {
      {"all outside", {{{0, 0}, {20, 20}}, {{200, 100}, {10, 10}}}, false},
      {"touches the right edge", {{{144, 50}, {10, 10}}}, true},
      {"touches the top-left corner", {{{70, 30}, {10, 10}}}, true},
      {"inside", {{{100, 50}, {2, 2}}}, true},
      {"just past the bottom", {{{100, 76.5}, {10, 10}}}, false},
      {"nothing changed", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passes(c.dirty), c.encoded);
  }
  EXPECT_EQ(gate.counters().dirtySkips, 3);
  EXPECT_EQ(dirtySkipsNoted, 3);

  // Without geometry there is no region to test against: every frame goes.
  gate.setGeometry({});
  EXPECT_TRUE(passes(std::vector<Rect>{}));
}

TEST_F(PipelineFrameGateTest, FramesWithoutMetadataAreEncodedOnceUntilRealDirtyRectsReturn) {
  LogCapture logs;
  int encoded = 0;
  for (int i = 1; i <= 601; ++i) encoded += passes(std::nullopt) ? 1 : 0;
  EXPECT_EQ(encoded, 1);
  EXPECT_EQ(gate.counters().idleNilDirtySkips, 600);
  EXPECT_EQ(dirtySkipsNoted, 600);
  EXPECT_EQ(logs.lines("Gate:dirty nil metadata → one force encode (idle)").size(), 1u);
  const auto waiting = logs.lines("Gate:dirty skip peep nil metadata");
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_NE(waiting[1].find("total=600"), std::string::npos);

  // Real dirty rectangles re-arm the one forced encode, and so does a stream stop.
  EXPECT_TRUE(passes(std::vector<Rect>{{{100, 50}, {2, 2}}}));
  EXPECT_TRUE(passes(std::nullopt));
  EXPECT_FALSE(passes(std::nullopt));
  gate.rearmIdleForce();
  EXPECT_EQ(gate.counters().idleNilDirtySkips, 0);
  EXPECT_TRUE(passes(std::nullopt));
}

class PipelineFrameGateWireTest : public PipelineFrameGateTest {
 protected:
  PipelineFrameGateWireTest() : PipelineFrameGateTest(true) {}
};

TEST_F(PipelineFrameGateWireTest, PeerToPeerWireHoldsFramesButNeverAForcedOne) {
  const std::vector<Rect> changed{{{100, 50}, {2, 2}}};
  wireDepth = 5;
  gate.forceNext();
  EXPECT_TRUE(passes(changed)) << "forced";
  EXPECT_FALSE(passes(changed)) << "five on the wire";
  EXPECT_FALSE(passes(changed));
  wireDepth = 4;
  EXPECT_TRUE(passes(changed));
  EXPECT_EQ(gate.counters().wireHolds, 2);
  EXPECT_EQ(gate.takeWireHolds(), 2);
  EXPECT_EQ(gate.takeWireHolds(), 0);
  EXPECT_EQ(gate.counters().wireHolds, 2) << "the road's own count keeps running";
}

TEST_F(PipelineFrameGateTest, ALanStreamNeverHoldsForTheWire) {
  wireDepth = 50;
  EXPECT_TRUE(passes(std::vector<Rect>{{{100, 50}, {2, 2}}}));
  EXPECT_EQ(gate.counters().wireHolds, 0);
}

TEST_F(PipelineFrameGateTest, ReducedDataSaverSpacesFramesUnlessForcedOrRelaxed) {
  const std::vector<Rect> changed{{{100, 50}, {2, 2}}};
  gate.setDataSaverMode(DataSaverMode::reduced);
  EXPECT_EQ(gate.dataSaverMode(), DataSaverMode::reduced);
  scheduler.advance(1);
  EXPECT_TRUE(passes(changed));
  scheduler.advance(0.040);
  EXPECT_FALSE(passes(changed)) << "40 ms after the last paced frame";
  gate.forceNext();
  EXPECT_TRUE(passes(changed)) << "a forced frame is never paced";
  scheduler.advance(0.070);
  EXPECT_TRUE(passes(changed)) << "70 ms after";
  EXPECT_EQ(gate.takePacedSkips(), 1);
  EXPECT_EQ(gate.takePacedSkips(), 0);

  gate.relaxPacing(100, 1000);
  ASSERT_TRUE(gate.pacingRelaxed());
  scheduler.advance(0.010);
  EXPECT_TRUE(passes(changed)) << "relaxed";
  gate.setDataSaverMode(DataSaverMode::standard);
  EXPECT_TRUE(passes(changed));
  EXPECT_EQ(gate.takePacedSkips(), 0);
}

TEST_F(PipelineFrameGateTest, PacingRelaxesBelowEightyPercentUntilNinetyFive) {
  gate.relaxPacing(10, 1000);
  EXPECT_FALSE(gate.pacingRelaxed()) << "standard mode has no spacing to relax";
  gate.setDataSaverMode(DataSaverMode::reduced);
  struct Step {
    double share;
    bool relaxed;
  };
  for (const Step s : {Step{0.5, true}, Step{0.9, true}, Step{0.95, false}, Step{0.85, false}, Step{0.79, true}}) {
    gate.relaxPacing(1000 * s.share, 1000);
    EXPECT_EQ(gate.pacingRelaxed(), s.relaxed) << "at " << s.share;
  }
  gate.relaxPacing(10, 0);
  EXPECT_FALSE(gate.pacingRelaxed()) << "no target yet";
}

TEST_F(PipelineFrameGateTest, CutOriginRoundsToEvenLumaAndHalvedChroma) {
  // A display of 1000x500 points at 2 pixels per point; the region starts at (301.4, 17.6).
  gate.setGeometry(region({301.4, 17.6}, {1000, 500}));
  const auto cut = gate.cut(*picture(2000, 1000), std::nullopt, pool());
  ASSERT_EQ(cut.kind, Kind::cut);
  EXPECT_DOUBLE_EQ(cut.covered.origin.x, 301);  // luma 602 / 2
  EXPECT_DOUBLE_EQ(cut.covered.origin.y, 17);   // luma 34 / 2
  EXPECT_DOUBLE_EQ(cut.covered.size.width, 32);
  EXPECT_EQ(cut.width, 64);
  EXPECT_EQ(gate.counters().cropped, 1);

  // A re-crop names its own origin.
  const auto panned = gate.cut(*picture(2000, 1000), Point{10, 10}, pool());
  ASSERT_EQ(panned.kind, Kind::cut);
  EXPECT_DOUBLE_EQ(panned.covered.origin.x, 10);
}

TEST_F(PipelineFrameGateTest, RegionPartlyOffTheDisplayIsFilledWithBlack) {
  gate.setGeometry(region({-5, -2}));
  const auto cut = gate.cut(*picture(kSourceW, kSourceH, 200), std::nullopt, pool());
  ASSERT_EQ(cut.kind, Kind::cut);
  const PixelBuffer& p = *cut.buffer;
  EXPECT_EQ(p.plane(0)[0], 16);
  EXPECT_EQ(p.plane(0)[3 * p.stride(0) + 9], 16);  // row 3 of the 4 black rows, column 9 of 10
  EXPECT_EQ(p.plane(0)[4 * p.stride(0) + 10], 200);
  EXPECT_EQ(p.plane(1)[0], 128);
  EXPECT_EQ(p.plane(1)[2 * p.stride(1) + 10], 90);  // chroma starts after 5 black pairs
  EXPECT_EQ(p.plane(1)[2 * p.stride(1) + 11], 150);
  EXPECT_EQ(gate.counters().cropFailures, 0);
}

TEST_F(PipelineFrameGateTest, WholeFrameAtTheEncodersSizeIsNotCopied) {
  gate.setGeometry({{0.4, 0.4}, {128, 72}, kSourceW, kSourceH, {128, 72}});
  const auto whole = gate.cut(*frame, std::nullopt, pool());
  EXPECT_EQ(whole.kind, Kind::whole);
  EXPECT_EQ(whole.buffer, nullptr);
  EXPECT_EQ(whole.covered, (Rect{{0, 0}, {128, 72}}));
  EXPECT_EQ(checkouts, 0);
  // A re-crop with its own origin is always copied.
  EXPECT_EQ(gate.cut(*frame, Point{0, 0}, pool(kSourceW, kSourceH)).kind, Kind::cut);
  EXPECT_EQ(checkouts, 1);
  EXPECT_EQ(gate.counters().cropped, 2);
}

TEST_F(PipelineFrameGateTest, NothingIsCutWithoutGeometryOrABuffer) {
  gate.setGeometry({});
  EXPECT_EQ(gate.cut(*frame, std::nullopt, pool()).kind, Kind::none);
  gate.setGeometry(region({40, 20}));
  EXPECT_EQ(gate.cut(*frame, std::nullopt, [] { return std::shared_ptr<PixelBuffer>(); }).kind, Kind::none);
  EXPECT_EQ(gate.counters(), PipelineFrameGate::Counters{});
}

TEST_F(PipelineFrameGateTest, RefusedCutsAndGeometryLagAreCountedAndLoggedOnceASecond) {
  LogCapture logs;
  // An odd pool size (the geometry moved and the pool has not): 4:2:0 cannot take it.
  for (int i = 0; i < 3; ++i) {
    const auto cut = gate.cut(*frame, std::nullopt, pool(63, 36));
    EXPECT_EQ(cut.kind, Kind::refused);
    EXPECT_NE(cut.buffer, nullptr) << "the unused buffer goes back to its owner";
  }
  scheduler.advance(1.0);
  EXPECT_EQ(gate.cut(*frame, std::nullopt, pool(63, 36)).kind, Kind::refused);
  const auto refused = logs.lines("Gate:crop REFUSED");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[0].find("frames=1"), std::string::npos);
  EXPECT_NE(refused[1].find("frames=3 — odd origin or size"), std::string::npos);
  EXPECT_EQ(logs.lines("Gate:crop geometry lag asked=64x36 encoder=63x36").size(), 2u);

  // A lagging pool of an even size is cut at the pool's size.
  const auto lagging = gate.cut(*frame, std::nullopt, pool(48, 28));
  ASSERT_EQ(lagging.kind, Kind::cut);
  EXPECT_EQ(lagging.width, 48);
  const auto counters = gate.counters();
  EXPECT_EQ(counters.cropFailures, 4);
  EXPECT_EQ(counters.cropGeometryLag, 5);
  EXPECT_EQ(counters.cropped, 1);
}

}  // namespace
}  // namespace tavrel
