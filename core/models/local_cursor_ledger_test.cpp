#include "core/models/local_cursor_ledger.h"

#include <gtest/gtest.h>

#include "tests/support/geometry_printing.h"

namespace tavrel {
namespace {

// Entries 5 (noted with the estimate (10,10) before it) and 6 (with (12,10) before it); the
// last estimate is (14,10).
LocalCursorLedger ledgerWithFiveAndSix(bool sixIsAbsolute = false) {
  LocalCursorLedger ledger(8);
  ledger.noteSent(4, Point{10, 10}, false);
  ledger.noteSent(5, Point{12, 10}, false);
  ledger.noteSent(6, Point{14, 10}, sixIsAbsolute);
  return ledger;
}

TEST(LocalCursorLedger, SequencesStartAtOne) {
  LocalCursorLedger ledger(4);
  EXPECT_EQ(ledger.nextSequence(), 1u);
  EXPECT_EQ(ledger.nextSequence(), 2u);
  ledger.reset();
  EXPECT_EQ(ledger.nextSequence(), 3u);  // reset keeps counting
}

TEST(LocalCursorLedger, KeepsTheNewestEntriesUpToItsLimit) {
  LocalCursorLedger three(3);
  for (std::uint32_t s = 1; s <= 5; ++s) three.noteSent(s, Point{double(s), 0}, false);
  EXPECT_EQ(three.pendingCount(), 3);
  // Acknowledging 2 removes nothing more: 1 and 2 are already gone, 3-5 remain.
  three.reconcile({0, 0}, 2, std::nullopt);
  EXPECT_EQ(three.pendingCount(), 3);
  three.reconcile({0, 0}, 3, std::nullopt);
  EXPECT_EQ(three.pendingCount(), 2);

  LocalCursorLedger one(0);
  EXPECT_EQ(one.limit(), 1);
  one.noteSent(1, Point{1, 1}, false);
  one.noteSent(2, Point{2, 2}, false);
  EXPECT_EQ(one.pendingCount(), 1);
}

TEST(LocalCursorLedger, SequenceZeroIsNotNoted) {
  LocalCursorLedger ledger(4);
  ledger.noteSent(1, Point{5, 5}, false);
  const LocalCursorLedger before = ledger;
  ledger.noteSent(0, Point{99, 99}, true);
  EXPECT_EQ(ledger, before);
}

TEST(LocalCursorLedger, ReplaysUnacknowledgedMotionOnTheReportedPosition) {
  LocalCursorLedger ledger = ledgerWithFiveAndSix();
  EXPECT_EQ(ledger.reconcile({20, 20}, 5, Point{14, 10}), (Point{22, 20}));
  EXPECT_EQ(ledger.pendingCount(), 1);

  // Entry 6 now starts from the corrected path, (20,20): a second report of the same ack
  // adds only the motion predicted since then.
  EXPECT_EQ(ledger.reconcile({30, 20}, 5, Point{22, 20}), (Point{32, 20}));

  // The corrected estimate is what the next noted message starts from.
  ledger.noteSent(7, Point{40, 20}, false);
  EXPECT_EQ(ledger.reconcile({50, 50}, 6, Point{41, 20}), (Point{50 + 41 - 32, 50}));
}

TEST(LocalCursorLedger, AnAbsoluteMessageInFlightLeavesTheEstimateToTheCaller) {
  LocalCursorLedger ledger = ledgerWithFiveAndSix(/*sixIsAbsolute=*/true);
  EXPECT_EQ(ledger.reconcile({20, 20}, 5, Point{14, 10}), std::nullopt);
  EXPECT_EQ(ledger.pendingCount(), 1);  // entry 5 is gone all the same

  // The last estimate was left at (14,10): message 7 is noted as starting there.
  ledger.noteSent(7, Point{16, 10}, false);
  EXPECT_EQ(ledger.reconcile({30, 30}, 6, Point{16, 10}), (Point{32, 30}));
}

TEST(LocalCursorLedger, ReportedPositionWinsWhenNothingIsLeftToReplay) {
  struct Case {
    const char* name;
    std::uint32_t ack;
    std::optional<Point> current;
  };
  const Case cases[] = {
      {"ack beyond every entry", 100, Point{14, 10}},
      {"no current estimate", 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalCursorLedger ledger = ledgerWithFiveAndSix();
    EXPECT_EQ(ledger.reconcile({20, 20}, c.ack, c.current), (Point{20, 20}));
  }
  LocalCursorLedger ledger = ledgerWithFiveAndSix();
  ledger.reconcile({20, 20}, 100, Point{14, 10});
  EXPECT_EQ(ledger.pendingCount(), 0);

  // The first pending entry was noted with no estimate before it.
  LocalCursorLedger fresh(4);
  fresh.noteSent(1, Point{3, 3}, false);
  EXPECT_EQ(fresh.reconcile({20, 20}, 0, Point{3, 3}), (Point{20, 20}));
}

TEST(LocalCursorLedger, ResetForgetsEntriesAndTheLastEstimate) {
  LocalCursorLedger ledger = ledgerWithFiveAndSix();
  ledger.reset();
  EXPECT_EQ(ledger.pendingCount(), 0);
  ledger.noteSent(9, Point{1, 1}, false);
  // Message 9 has no estimate before it, so the report is taken as it is.
  EXPECT_EQ(ledger.reconcile({7, 7}, 0, Point{1, 1}), (Point{7, 7}));
}

}  // namespace
}  // namespace tavrel
