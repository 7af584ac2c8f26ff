#include <gtest/gtest.h>

#include "host/session/session_capture_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

using testing::CaptureBench;
using testing::LogCapture;

int pinnedRate(CaptureBench& bench) { return bench.pinnedSurface().surface().capture().desiredConfiguration().frameRate; }

TEST(SessionCaptureViewers, TheStreamRunsAtTheHighestRateItsActiveViewersNeed) {
  CaptureBench bench;
  bench.host();
  auto saver = bench.client("phone-a");
  saver->dataSaverMode = DataSaverMode::reduced;
  auto standard = bench.client("phone-b");
  ASSERT_TRUE(bench.startPinned(standard->id)->has_value());
  bench.onMain([&] { bench.manager().updateViewerActivity(); });
  EXPECT_EQ(pinnedRate(bench), 60);

  standard->viewerActive = false;
  bench.onMain([&] { bench.manager().updateViewerActivity(); });
  EXPECT_EQ(pinnedRate(bench), 15) << "only the data-saver viewer is left";

  saver->viewerActive = false;
  bench.onMain([&] { bench.manager().updateCaptureFrameRates(std::nullopt); });
  EXPECT_EQ(pinnedRate(bench), 60) << "no viewer: the stream's default";

  // A client whose capture is being started counts before it is an active viewer.
  saver->viewerActive = true;
  bench.onMain([&] { bench.manager().updateViewerActivity(); });
  EXPECT_EQ(pinnedRate(bench), 15);
  ASSERT_TRUE(bench.startPinned(standard->id)->has_value());
  EXPECT_EQ(pinnedRate(bench), 60);

  standard->viewerActive = true;
  bench.onMain([&] { bench.manager().handleDataSaverModeChanged(DataSaverMode::reduced, standard->id); });
  EXPECT_EQ(pinnedRate(bench), 60);
  standard->dataSaverMode = DataSaverMode::reduced;
  bench.onMain([&] { bench.manager().handleDataSaverModeChanged(DataSaverMode::reduced, standard->id); });
  EXPECT_EQ(pinnedRate(bench), 15);
}

TEST(SessionCaptureViewers, AllViewersInTheBackgroundPauseTheCaptureAndHideTheOutlines) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto a = bench.client("phone-a");
  auto b = bench.client("phone-b");
  bench.name(a->id, "Ann's phone");
  bench.onMain([&] { bench.manager().updateViewerActivity(); });
  // Named by display name, else by identifier, in the clients' order.
  const std::string names = a->id < b->id ? "Ann's phone, " + b->id.shortID() : b->id.shortID() + ", Ann's phone";
  EXPECT_EQ(bench.service->statusDetail.get(), "2 active viewer(s) · " + names);

  a->viewerActive = false;
  b->viewerActive = false;
  bench.neighbours.journal->clear();
  bench.onMain([&] { bench.manager().updateViewerActivity(); });
  EXPECT_EQ(log.count("TavrelMac:surface pause — all 2 viewer(s) backgrounded"), 1u);
  EXPECT_EQ(bench.service->statusDetail.get(), "All viewers in background — capture paused");
  EXPECT_EQ(bench.neighbours.journal->count("overlay.hideAll"), 1u);
  EXPECT_EQ(bench.neighbours.journal->count("curtain."), 0u) << "the curtain is not refreshed";
}

TEST(SessionCaptureViewers, ViewersOnAnotherDisplayKeepTheStatusLineWhileTheSharedCaptureLingers) {
  CaptureBench bench;
  LogCapture log;
  bench.host();
  auto onShared = bench.client("phone-a");
  auto onSide = bench.client("phone-b");
  bench.onMain([&] { ASSERT_TRUE(bench.manager().handleSelectDisplay(CaptureBench::kSide, onSide->id)); });
  ASSERT_TRUE(bench.startPinned(onShared->id)->has_value());
  bench.onMain([&] { bench.service->statusDetail.set("before"); });

  onShared->viewerActive = false;
  bench.onMain([&] { bench.manager().updateViewerActivity(); });
  EXPECT_EQ(log.count("TavrelMac:surface stop in 5s — its viewers are on other displays or backgrounded"), 1u);
  EXPECT_EQ(bench.service->statusDetail.get(), "before");
  bench.scheduler.advance(5.0);
  EXPECT_FALSE(bench.pinnedSurface().surface().isStreaming());
  EXPECT_TRUE(bench.manager().sideCaptures().at(CaptureBench::kSide)->surface->startState().streaming);
}

TEST(SessionCaptureViewers, TheCursorLeavesThePictureOnlyWhenEveryActiveViewerDrawsItItself) {
  struct Case {
    const char* name;
    bool secondWants;
    bool shapeHeld;
    bool showsCursor;
    bool firstDraws;
  };
  const std::vector<Case> cases = {
      {"both draw it", true, true, false, true},
      {"one does not", false, true, true, false},
      {"no cursor shape held", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureBench bench(/*holdAnswers=*/true);
    bench.host();
    auto first = bench.client("phone-a");
    auto second = bench.client("phone-b");
    auto& cursor = *bench.neighbours.cursor;
    cursor.wanting = {first->id};
    if (c.secondWants) cursor.wanting.insert(second->id);
    cursor.known = {first->id, second->id};
    cursor.holdsShape = c.shapeHeld;
    bench.onMain([&] { bench.manager().updateCaptureCursors(); });
    auto& surface = *bench.neighbours.held.front();
    EXPECT_EQ(surface.showsCursor, c.showsCursor);
    for (auto& answer : surface.answers) answer(true);
    bench.scheduler.runUntilIdle();
    EXPECT_EQ(cursor.drawLocally[first->id], c.firstDraws);
  }
}

TEST(SessionCaptureViewers, AnAnswerForAnOlderCursorDecisionChangesNothing) {
  CaptureBench bench(/*holdAnswers=*/true);
  bench.host();
  auto first = bench.client("phone-a");
  auto second = bench.client("phone-b");
  auto& cursor = *bench.neighbours.cursor;
  cursor.wanting = {first->id, second->id};
  cursor.known = {first->id, second->id};
  auto& surface = *bench.neighbours.held.front();

  bench.onMain([&] { bench.manager().updateCaptureCursors(); });
  ASSERT_EQ(surface.answers.size(), 1u);
  // The second viewer goes to the background: a newer decision, the cursor still left out.
  second->viewerActive = false;
  bench.onMain([&] { bench.manager().updateCaptureCursors(); });
  ASSERT_EQ(surface.answers.size(), 2u);

  surface.answers[1](true);
  bench.scheduler.runUntilIdle();
  EXPECT_TRUE(cursor.drawLocally[first->id]);
  EXPECT_FALSE(cursor.drawLocally[second->id]) << "not an active viewer";
  surface.answers[0](true);
  bench.scheduler.runUntilIdle();
  EXPECT_FALSE(cursor.drawLocally[second->id]) << "the older answer is void";

  // A refused change leaves every candidate drawing nothing.
  bench.onMain([&] { bench.manager().updateCaptureCursors(); });
  surface.answers.back()(false);
  bench.scheduler.runUntilIdle();
  EXPECT_FALSE(cursor.drawLocally[first->id]);
}

}  // namespace
}  // namespace tavrel
