#include "core/protocol/file_send_acknowledgements.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/manual_scheduler.h"
#include "core/protocol/tavrel_constants.h"

namespace tavrel {
namespace {

using State = FileTransferState;
constexpr std::uint64_t kWindow = TavrelConstants::fileSendUnacknowledgedWindow;
constexpr double kTimeout = TavrelConstants::fileTransferStallTimeout;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const Uuid kA = *Uuid::parse("00000000-0000-0000-0000-00000000000A");
const Uuid kB = *Uuid::parse("00000000-0000-0000-0000-00000000000B");

// Runs `call` as the main actor, where the acknowledgements are kept.
template <class Call>
void onMain(const Executor& main, Call&& call) {
  detail::RunScope scope(&main);
  call();
}

struct Outcome {
  int answers = 0;
  std::optional<bool> value;
  double at = 0;
};

class FileSendAcknowledgementsTest : public ::testing::Test {
 protected:
  // Every wait's answers, so a test can check each was answered once and only once.
  std::shared_ptr<Outcome> wait(const Uuid& transfer, std::uint64_t through, double timeout = kTimeout,
                                const CancellationToken& cancel = {}) {
    auto outcome = std::make_shared<Outcome>();
    acks->waitForRoom(transfer, through, kWindow, timeout, cancel)
        .onSettled(scheduler, [outcome, this](bool value) {
          ++outcome->answers;
          outcome->value = value;
          outcome->at = scheduler.now();
        });
    outcomes.push_back(outcome);
    scheduler.runUntilIdle();
    return outcome;
  }

  void note(const Uuid& transfer, State state, std::uint64_t bytes) {
    onMain(scheduler, [&] { acks->note(transfer, state, bytes); });
    scheduler.runUntilIdle();
  }

  void TearDown() override {
    onMain(scheduler, [&] { acks->endAll(); });
    scheduler.advance(2 * kTimeout);
    for (const auto& o : outcomes) EXPECT_EQ(o->answers, 1);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
  }

  ManualScheduler scheduler;
  std::shared_ptr<FileSendAcknowledgements> acks = FileSendAcknowledgements::make(scheduler);
  std::vector<std::shared_ptr<Outcome>> outcomes;
};

TEST_F(FileSendAcknowledgementsTest, RoomWithinTheWindowIsGivenAtOnce) {
  EXPECT_EQ(wait(kA, 10 * kWindow)->value, true);  // never begun: no flow control
  onMain(scheduler, [&] { acks->begin(kA); });
  EXPECT_EQ(wait(kA, kWindow)->value, true);
  auto held = wait(kA, kWindow + 1);
  EXPECT_FALSE(held->value);
  EXPECT_EQ(acks->pendingWaits(kA), 1u);
  note(kA, State::receiving, 1);
  EXPECT_EQ(held->value, true);
  EXPECT_EQ(acks->pendingWaits(kA), 0u);
}

TEST_F(FileSendAcknowledgementsTest, ReportsMoveTheCountOnlyForwardAndAcceptedChangesNothing) {
  onMain(scheduler, [&] { acks->begin(kA); });
  auto held = wait(kA, kWindow + 500);
  note(kA, State::accepted, kWindow);
  EXPECT_FALSE(held->value);
  EXPECT_EQ(acks->received(kA), 0u);

  note(kA, State::receiving, 400);
  note(kA, State::receiving, 100);  // lower: ignored
  EXPECT_EQ(acks->received(kA), 400u);
  EXPECT_FALSE(held->value);

  // Completed raises the count but does not end tracking; the wait still needs its room.
  note(kA, State::completed, 499);
  EXPECT_FALSE(held->value);
  EXPECT_TRUE(acks->isTracked(kA));
  note(kA, State::receiving, 500);
  EXPECT_EQ(held->value, true);
}

TEST_F(FileSendAcknowledgementsTest, AReportResumesOnlyTheWaitsItMakesRoomFor) {
  onMain(scheduler, [&] { acks->begin(kA); });
  onMain(scheduler, [&] { acks->begin(kB); });
  auto near = wait(kA, kWindow + 100);
  auto far = wait(kA, kWindow + 900);
  auto other = wait(kB, kWindow + 100);
  note(kA, State::receiving, 100);
  EXPECT_EQ(near->value, true);
  EXPECT_FALSE(far->value);
  EXPECT_FALSE(other->value);
  note(kA, State::receiving, 900);
  EXPECT_EQ(far->value, true);
  EXPECT_FALSE(other->value);
}

TEST_F(FileSendAcknowledgementsTest, RejectedOrFailedKillsTheTransferForPendingAndLaterWaits) {
  for (State state : {State::rejected, State::failed}) {
    const Uuid id = Uuid::parse(state == State::rejected ? "00000000-0000-0000-0000-000000000001"
                                                        : "00000000-0000-0000-0000-000000000002")
                        .value();
    onMain(scheduler, [&] { acks->begin(id); });
    auto first = wait(id, kWindow + 1);
    auto second = wait(id, 5 * kWindow);
    note(id, state, 0);
    EXPECT_EQ(first->value, false);
    EXPECT_EQ(second->value, false);
    EXPECT_TRUE(acks->isDead(id));
    EXPECT_EQ(wait(id, 1)->value, false);
    note(id, State::receiving, kWindow);  // a dead transfer stays dead
    EXPECT_EQ(wait(id, 1)->value, false);
  }
}

TEST_F(FileSendAcknowledgementsTest, EndAnswersPendingWaitsFalseAndLaterWaitsTrue) {
  onMain(scheduler, [&] { acks->begin(kA); });
  onMain(scheduler, [&] { acks->begin(kB); });
  auto a = wait(kA, kWindow + 1);
  auto b = wait(kB, kWindow + 1);
  onMain(scheduler, [&] { acks->end(kA); });
  scheduler.runUntilIdle();
  EXPECT_EQ(a->value, false);
  EXPECT_FALSE(b->value);
  EXPECT_EQ(wait(kA, 10 * kWindow)->value, true);

  onMain(scheduler, [&] { acks->endAll(); });
  scheduler.runUntilIdle();
  EXPECT_EQ(b->value, false);
  EXPECT_FALSE(acks->isTracked(kB));
}

TEST_F(FileSendAcknowledgementsTest, DeadlineAnswersFalseAfterExactlyTheTimeoutAndLeavesTheTransferAlive) {
  onMain(scheduler, [&] { acks->begin(kA); });
  const double start = scheduler.now();
  auto held = wait(kA, kWindow + 1);
  scheduler.advance(kTimeout - 0.001);
  EXPECT_FALSE(held->value);
  scheduler.advance(0.001);
  EXPECT_EQ(held->value, false);
  EXPECT_DOUBLE_EQ(held->at, start + kTimeout);
  EXPECT_TRUE(acks->isTracked(kA));
  EXPECT_FALSE(acks->isDead(kA));
  EXPECT_EQ(acks->pendingWaits(kA), 0u);

  auto later = wait(kA, kWindow + 1);
  note(kA, State::receiving, 1);
  EXPECT_EQ(later->value, true);
}

TEST_F(FileSendAcknowledgementsTest, CancelAnswersFalseAndTheWaitLeavesItsTransfer) {
  onMain(scheduler, [&] { acks->begin(kA); });
  CancellationSource cancel;
  auto held = wait(kA, kWindow + 1, kTimeout, cancel.token());
  cancel.cancel();
  scheduler.runUntilIdle();
  EXPECT_EQ(held->value, false);
  EXPECT_EQ(acks->pendingWaits(kA), 0u);
  // The report that would have made room comes too late to answer again.
  note(kA, State::receiving, kWindow);

  CancellationSource already;
  already.cancel();
  EXPECT_EQ(wait(kA, 3 * kWindow, kTimeout, already.token())->value, false);
  EXPECT_EQ(acks->pendingWaits(kA), 0u);
}

TEST_F(FileSendAcknowledgementsTest, HostileCountsNeitherWrapTheWindowNorOpenItForUnsentBytes) {
  onMain(scheduler, [&] { acks->begin(kA); });
  // Sent so far: through 2 MiB. A count near 2^64 must not wrap received + window and stall.
  auto held = wait(kA, 2 * kWindow);
  note(kA, State::receiving, kMax - 10);
  EXPECT_EQ(held->value, true);
  EXPECT_EQ(acks->received(kA), 2 * kWindow);  // capped at what was asked to be sent
  EXPECT_EQ(wait(kA, 3 * kWindow)->value, true);

  // A count above the bytes sent does not pre-approve bytes beyond the window.
  EXPECT_EQ(wait(kA, 4 * kWindow + 1)->value, std::nullopt);
  EXPECT_EQ(acks->pendingWaits(kA), 1u);

  // A window near 2^64 does not wrap either: 10 + (2^64 - 6) is past 2^64 - 1, not 4.
  onMain(scheduler, [&] { acks->begin(kB); });
  EXPECT_EQ(wait(kB, 20)->value, true);
  note(kB, State::receiving, 10);
  bool wide = false;
  acks->waitForRoom(kB, kMax, kMax - 5, kTimeout).onSettled(scheduler, [&wide](bool v) { wide = v; });
  scheduler.runUntilIdle();
  EXPECT_TRUE(wide);
}

TEST_F(FileSendAcknowledgementsTest, WaitsFromAnotherQueueAreRegisteredOnMain) {
  onMain(scheduler, [&] { acks->begin(kA); });
  auto queue = scheduler.makeQueue("quolm.tavrel.files");
  auto outcome = std::make_shared<Outcome>();
  outcomes.push_back(outcome);
  queue->post([this, outcome] {
    ASSERT_FALSE(scheduler.isCurrent());
    acks->waitForRoom(kA, kWindow + 1, kWindow, kTimeout).onSettled(scheduler, [outcome](bool value) {
      ++outcome->answers;
      outcome->value = value;
    });
  });
  scheduler.runUntilIdle();
  EXPECT_EQ(acks->pendingWaits(kA), 1u);
  note(kA, State::receiving, 1);
  EXPECT_EQ(outcome->value, true);
  queue.reset();
}

TEST(FileSendAcknowledgements, TrackerDroppedWithPendingWaitsAnswersThemFalse) {
  ManualScheduler scheduler;
  auto acks = FileSendAcknowledgements::make(scheduler);
  onMain(scheduler, [&] { acks->begin(kA); });
  std::vector<bool> answers;
  acks->waitForRoom(kA, kWindow + 1, kWindow, kTimeout).onSettled(scheduler, [&answers](bool v) {
    answers.push_back(v);
  });
  scheduler.runUntilIdle();
  onMain(scheduler, [&] { acks.reset(); });
  scheduler.advance(2 * kTimeout);
  EXPECT_EQ(answers, std::vector<bool>{false});
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

}  // namespace
}  // namespace tavrel
