#include "host/capture/dirty_notebook.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/geometry_printing.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::LogCapture;

Rect R(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }

bool pairwiseApart(const std::vector<Rect>& rects) {
  for (std::size_t i = 0; i < rects.size(); ++i) {
    for (std::size_t j = i + 1; j < rects.size(); ++j) {
      if (DirtyNotebook::overlaps(rects[i], rects[j])) return false;
    }
  }
  return true;
}

// ------------------------------------------------------------------ rectangle operations

TEST(DirtyNotebookRectsTest, MergingAbsorbsEveryOverlapIncludingThroughTheGrownRectangle) {
  struct Case {
    const char* name;
    std::vector<Rect> notebook;
    Rect added;
    std::vector<Rect> expected;
  };
  const Case cases[] = {
      {"apart stays apart", {R(0, 0, 10, 10)}, R(20, 0, 10, 10), {R(0, 0, 10, 10), R(20, 0, 10, 10)}},
      {"overlap becomes the union", {R(0, 0, 10, 10)}, R(5, 5, 10, 10), {R(0, 0, 15, 15)}},
      {"touching edges stay apart", {R(0, 0, 10, 10)}, R(10, 0, 10, 10), {R(0, 0, 10, 10), R(10, 0, 10, 10)}},
      // The new rectangle overlaps only the second; their union then overlaps the first,
      // which the scan had already passed.
      {"the chain", {R(0, 0, 10, 10), R(20, 0, 10, 30)}, R(5, 20, 20, 5), {R(0, 0, 30, 30)}},
      {"untouched ones keep their order",
       {R(100, 100, 5, 5), R(0, 0, 10, 10), R(200, 200, 5, 5)},
       R(5, 5, 10, 10),
       {R(100, 100, 5, 5), R(200, 200, 5, 5), R(0, 0, 15, 15)}},
  };
  for (const Case& c : cases) {
    std::vector<Rect> notebook = c.notebook;
    DirtyNotebook::mergeDirtyRect(c.added, notebook);
    EXPECT_EQ(notebook, c.expected) << c.name;
    EXPECT_TRUE(pairwiseApart(notebook)) << c.name;
  }
}

TEST(DirtyNotebookRectsTest, CollapsesOnlyAboveFiveHundredAndTwelve) {
  std::vector<Rect> notebook;
  for (int i = 0; i < 512; ++i) DirtyNotebook::mergeDirtyRect(R(i * 4, (i % 7) * 4, 2, 2), notebook);
  ASSERT_EQ(notebook.size(), 512u);
  EXPECT_FALSE(DirtyNotebook::collapseNotebook(notebook));
  DirtyNotebook::mergeDirtyRect(R(5000, 900, 3, 3), notebook);
  ASSERT_EQ(notebook.size(), 513u);
  EXPECT_TRUE(DirtyNotebook::collapseNotebook(notebook));
  EXPECT_EQ(notebook, (std::vector<Rect>{R(0, 0, 5003, 903)}));
}

TEST(DirtyNotebookRectsTest, PiecesOutsideAPeep) {
  const Rect n = R(0, 0, 100, 100);
  struct Case {
    const char* name;
    Rect peep;
    std::vector<Rect> expected;
  };
  const Case cases[] = {
      {"middle leaves four: above, below, left, right",
       R(40, 40, 20, 20),
       {R(0, 0, 100, 40), R(0, 60, 100, 40), R(0, 40, 40, 20), R(60, 40, 40, 20)}},
      {"left half leaves the right half", R(-10, -10, 60, 120), {R(50, 0, 50, 100)}},
      {"fully covered leaves none", R(-1, -1, 102, 102), {}},
      {"apart leaves it whole", R(200, 200, 10, 10), {n}},
      {"touching leaves it whole", R(100, 0, 10, 100), {n}},
      {"slivers of half a point or less are dropped", R(0.5, 0, 100, 99.6), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(DirtyNotebook::rectPieces(n, c.peep), c.expected) << c.name;
}

// ------------------------------------------------------------------ the notebook

class DirtyNotebookTest : public ::testing::Test {
 protected:
  // A 1000 x 800 point display captured at 2 pixels per point.
  static constexpr Size kDisplay{1000, 800};
  DirtyNotebook::FeedOutcome feed(std::optional<std::vector<Rect>> pixels) {
    return notebook.record(pixels, 2000, 1600, kDisplay);
  }
  void gate(std::uint32_t generation = 3) {
    notebook.beginStillEncode();
    notebook.noteStillSent(generation);
    notebook.startCollect(generation);
    ASSERT_EQ(notebook.handleBackdropApplied(generation), DirtyNotebook::Ack::matched);
  }

  LogCapture log;
  DirtyNotebook notebook{"TavrelMac:client=abcdef12"};
};

TEST_F(DirtyNotebookTest, FramesFillTheNotebookInPointsOnlyWhileCollecting) {
  feed(std::vector<Rect>{R(0, 0, 200, 200)});
  EXPECT_TRUE(notebook.snapshot().notebook.empty()) << "idle: nothing is collected";

  notebook.startCollect(1);
  feed(std::vector<Rect>{R(0, 0, 200, 200), R(100, 100, 200, 200), R(1000, 1000, 1, 1)});
  const auto s = notebook.snapshot();
  EXPECT_EQ(s.notebook, (std::vector<Rect>{R(0, 0, 150, 150)})) << "overlapping ones merge; a half-point one is dropped";
  EXPECT_EQ(s.realMeta, 1);
  EXPECT_EQ(log.count("dirty notebook merge real dirties (frames=1 added=2 notebook=1 sckRects=3)"), 1u);

  feed(std::vector<Rect>{});
  EXPECT_EQ(notebook.snapshot().emptyMeta, 1);
  EXPECT_EQ(log.count("dirty notebook empty dirtyRects [] (total=1) — no notebook add"), 1u);
}

TEST_F(DirtyNotebookTest, ARepaintIsAtLeastOnePercentOfTheDisplay) {
  notebook.startCollect(1);
  // 1 % of 1000 x 800 points is 8000 points, 32000 pixels at this scale.
  EXPECT_FALSE(feed(std::vector<Rect>{R(0, 0, 160, 179)}).repaint) << "0.9 %";
  EXPECT_TRUE(feed(std::vector<Rect>{R(400, 400, 160, 200)}).repaint) << "1 %";
  notebook.clear("viewportMode");
  EXPECT_FALSE(feed(std::vector<Rect>{R(0, 0, 2000, 1600)}).repaint) << "not collecting: not counted";
}

TEST_F(DirtyNotebookTest, FiveHundredAndThirteenDisjointChangesCollapseWithTheLine) {
  notebook.startCollect(1);
  std::vector<Rect> pixels;
  for (int i = 0; i < 513; ++i) pixels.push_back(R((i % 40) * 40, (i / 40) * 40, 4, 4));
  feed(pixels);
  EXPECT_EQ(notebook.snapshot().notebook, (std::vector<Rect>{R(0, 0, 782, 242)}));
  EXPECT_EQ(log.count("dirty notebook collapsed to one bounding rect (cap=512)"), 1u);
}

TEST_F(DirtyNotebookTest, AcknowledgementsStaleRepeatedAndMatched) {
  notebook.beginStillEncode();
  notebook.noteStillSent(4);
  notebook.startCollect(4);
  feed(std::vector<Rect>{R(0, 0, 100, 100)});

  EXPECT_EQ(notebook.handleBackdropApplied(3), DirtyNotebook::Ack::stale);
  auto s = notebook.snapshot();
  EXPECT_TRUE(s.awaitingAck);
  EXPECT_FALSE(s.gating);
  EXPECT_EQ(s.appliedGeneration, 0u);
  EXPECT_EQ(log.count("dirty notebook ignore stale ACK gen=3 expected=4"), 1u);

  EXPECT_EQ(notebook.handleBackdropApplied(4), DirtyNotebook::Ack::matched);
  s = notebook.snapshot();
  EXPECT_TRUE(s.gating);
  EXPECT_FALSE(s.awaitingAck);
  EXPECT_EQ(s.appliedGeneration, 4u);
  EXPECT_EQ(s.notebook.size(), 1u) << "what changed before the ack stays recorded";

  // A reuse answer latches; the repeated ack only releases the latch.
  ASSERT_EQ(notebook.grantReuse(kDisplay), std::optional<std::uint32_t>(4));
  EXPECT_TRUE(notebook.snapshot().reuseAwaitingAck);
  EXPECT_EQ(notebook.handleBackdropApplied(4), DirtyNotebook::Ack::repeated);
  s = notebook.snapshot();
  EXPECT_FALSE(s.reuseAwaitingAck);
  EXPECT_TRUE(s.gating);
  EXPECT_EQ(s.notebook.size(), 1u);
  EXPECT_EQ(log.count("dirty notebook re-ACK gen=4 (reuse or duplicate) — reuse latch released"), 1u);
}

TEST_F(DirtyNotebookTest, NothingIsSkippedOrErasedBeforeTheAcknowledgement) {
  notebook.startCollect(2);
  feed(std::vector<Rect>{R(0, 0, 100, 100)});
  EXPECT_FALSE(notebook.shouldSkipPanRecrop(false, R(600, 600, 100, 100)));
  notebook.erase(R(0, 0, 1000, 800));
  const auto s = notebook.snapshot();
  EXPECT_EQ(s.notebook.size(), 1u);
  EXPECT_EQ(s.panSkips, 0);
  EXPECT_EQ(s.panEncodes, 0) << "an encode is counted only while gating";
}

TEST_F(DirtyNotebookTest, GatingSkipsCleanPeepsEncodesHitsAndErasesWhatIsCovered) {
  gate();
  feed(std::vector<Rect>{R(0, 0, 200, 200)});  // (0,0 100x100) in points

  EXPECT_TRUE(notebook.shouldSkipPanRecrop(false, R(500, 500, 200, 150)));
  EXPECT_FALSE(notebook.shouldSkipPanRecrop(false, R(50, 50, 200, 150))) << "a hit";
  EXPECT_FALSE(notebook.shouldSkipPanRecrop(false, R(100, 0, 50, 50))) << "touching the change counts as a hit";
  EXPECT_FALSE(notebook.shouldSkipPanRecrop(true, R(500, 500, 200, 150))) << "forced";
  auto s = notebook.snapshot();
  EXPECT_EQ(s.panSkips, 1);
  EXPECT_EQ(s.panEncodes, 3);
  EXPECT_EQ(log.count("pan encode reason=hit"), 1u) << "counted twice, logged at the first";

  notebook.erase(R(0, 0, 50, 100));
  EXPECT_EQ(notebook.snapshot().notebook, (std::vector<Rect>{R(50, 0, 50, 100)}));
  notebook.erase(R(0, 0, 100, 100));
  s = notebook.snapshot();
  EXPECT_TRUE(s.notebook.empty());
  EXPECT_EQ(s.eraseEvents, 2);
  EXPECT_TRUE(notebook.shouldSkipPanRecrop(false, R(0, 0, 200, 150))) << "erased: the still shows it";
}

TEST_F(DirtyNotebookTest, AForcedPanRecropCountsEvenWithoutGating) {
  EXPECT_FALSE(notebook.shouldSkipPanRecrop(true, R(0, 0, 10, 10)));
  EXPECT_EQ(notebook.snapshot().panEncodes, 1);
  EXPECT_EQ(log.count("dirty notebook pan encode reason=force (encodes=1 skips=0 notebook=0) peep=(0,0 10×10)"), 1u);
}

TEST_F(DirtyNotebookTest, FramesWithoutInformationForceOneEncodeUntilInformationReturns) {
  gate();
  EXPECT_TRUE(feed(std::nullopt).forcePeepEncode);
  EXPECT_FALSE(feed(std::nullopt).forcePeepEncode);
  EXPECT_FALSE(feed(std::nullopt).forcePeepEncode);
  feed(std::vector<Rect>{});
  EXPECT_TRUE(feed(std::nullopt).forcePeepEncode) << "re-armed by a frame with information";
  EXPECT_EQ(notebook.snapshot().nilMeta, 4);
  EXPECT_FALSE(notebook.snapshot().trackingValid);
}

TEST_F(DirtyNotebookTest, ReuseNeedsTrustedTrackingUnderFifteenPercentAndNoOutstandingReuse) {
  gate(3);
  feed(std::vector<Rect>{R(0, 0, 400, 400)});  // 200 x 200 points: 5 %
  feed(std::vector<Rect>{R(1000, 0, 400, 400)});  // 10 %
  EXPECT_DOUBLE_EQ(notebook.stalePercent(kDisplay), 10.0);
  EXPECT_EQ(notebook.grantReuse(kDisplay), std::optional<std::uint32_t>(3));
  EXPECT_EQ(notebook.grantReuse(kDisplay), std::nullopt) << "latched until the client acknowledges";
  notebook.handleBackdropApplied(3);
  EXPECT_EQ(notebook.grantReuse(kDisplay), std::optional<std::uint32_t>(3));
  notebook.handleBackdropApplied(3);

  feed(std::vector<Rect>{R(0, 1000, 400, 400)});  // 15 %
  EXPECT_EQ(notebook.grantReuse(kDisplay), std::nullopt);
}

TEST_F(DirtyNotebookTest, AFrameWithoutInformationOrAnInvalidationEndsTrust) {
  gate(3);
  feed(std::nullopt);
  EXPECT_EQ(notebook.grantReuse(kDisplay), std::nullopt);

  notebook.beginStillEncode();
  EXPECT_TRUE(notebook.claimReuse(3));
  EXPECT_FALSE(notebook.claimReuse(3)) << "one reuse answer at a time";
  notebook.invalidateLedger("dataSaverMode");
  EXPECT_EQ(log.count("backdrop ledger invalidated reason=dataSaverMode"), 1u);
  notebook.invalidateLedger("dataSaverMode");
  EXPECT_EQ(log.count("backdrop ledger invalidated"), 1u) << "logged only when it was trusted";
  EXPECT_EQ(notebook.grantReuse(kDisplay), std::nullopt);
  EXPECT_FALSE(notebook.claimReuse(4)) << "not the generation the client shows";
}

TEST_F(DirtyNotebookTest, ClearGoesIdleAndForgetsTheRecord) {
  gate(5);
  feed(std::vector<Rect>{R(0, 0, 400, 400)});
  notebook.clear("displaySwitch");
  const auto s = notebook.snapshot();
  EXPECT_TRUE(s.notebook.empty());
  EXPECT_FALSE(s.collecting || s.gating || s.awaitingAck || s.trackingValid || s.reuseAwaitingAck);
  EXPECT_EQ(log.count("dirty notebook clear reason=displaySwitch gen=5 wasGating=1 awaiting=0 notebook=1"), 1u);
  EXPECT_FALSE(notebook.shouldSkipPanRecrop(false, R(600, 600, 10, 10)));
}

}  // namespace
}  // namespace tavrel
