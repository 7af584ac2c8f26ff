#include "core/protocol/tcp_send_pacing.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "base/manual_scheduler.h"
#include "base/thread_pool.h"
#include "core/protocol/tavrel_constants.h"
#include "tests/support/posix_loopback.h"

namespace tavrel {
namespace {

// What a wait answered, and how often.
struct Outcome {
  int answers = 0;
  std::optional<bool> value;
  double at = 0;
};

std::shared_ptr<Outcome> watch(const FirstAnswer<bool>& answer, ManualScheduler& scheduler) {
  auto outcome = std::make_shared<Outcome>();
  answer.onSettled(scheduler, [outcome, &scheduler](bool value) {
    ++outcome->answers;
    outcome->value = value;
    outcome->at = scheduler.now();
  });
  return outcome;
}

// Replays a list of figures, one per poll (the last one repeats), noting when each poll ran.
struct ScriptedConnection {
  std::vector<std::optional<std::int64_t>> figures;
  std::vector<double> pollTimes;
  ManualScheduler* scheduler = nullptr;

  TCPSendPacing::UnacknowledgedBytesSource source() {
    return [this]() {
      pollTimes.push_back(scheduler->now());
      const std::size_t i = std::min(pollTimes.size() - 1, figures.size() - 1);
      return figures[i];
    };
  }
};

TEST(TCPSendPacing, FirstPollDecidesWhenThereIsRoomNoFigureOrNoTime) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> figure;
    double timeout;
    bool answer;
  };
  const Case cases[] = {
      {"exactly the limit is room", 65'536, 30.0, true},
      {"below the limit", 0, 30.0, true},
      {"no TCP figure", std::nullopt, 30.0, false},
      {"timeout 0 without room", 65'537, 0.0, false},
      {"timeout 0 with room", 65'536, 0.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualScheduler scheduler;
    ScriptedConnection connection{{c.figure}, {}, &scheduler};
    auto outcome = watch(TCPSendPacing::waitForRoom(65'536, connection.source(), scheduler, c.timeout), scheduler);
    scheduler.runUntilIdle();
    EXPECT_EQ(connection.pollTimes.size(), 1u);
    EXPECT_EQ(outcome->value, c.answer);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
  }
}

TEST(TCPSendPacing, PollDelayFollowsTheMeasuredDrainRate) {
  using Sample = TCPSendPacing::DrainSample;
  struct Case {
    const char* name;
    std::int64_t bytes;
    std::optional<Sample> previous;
    double delay;
  };
  const Case cases[] = {
      {"first poll", 100'000, std::nullopt, 0.002},
      {"10 MB/s drain", 80'000, Sample{-0.002, 100'000}, 0.0014464},
      {"nothing drained", 100'000, Sample{-0.002, 100'000}, 0.002},
      {"grew", 120'000, Sample{-0.002, 100'000}, 0.002},
      {"very fast: at least 1 ms", 70'000, Sample{-0.002, 1'000'000'000}, 0.001},
      {"very slow: at most 20 ms", 1'000'000, Sample{-1.0, 1'000'001}, 0.02},
      // Samples closer than 0.5 ms count as 0.5 ms apart: 100 B drained is 200 kB/s.
      {"samples at the same instant", 66'536, Sample{0.0, 66'636}, 0.005},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(TCPSendPacing::nextPollDelay(c.bytes, 65'536, 0.0, c.previous), c.delay, 1e-12) << c.name;
  }
}

TEST(TCPSendPacing, PollsFollowTheDrainOnVirtualTimeAndAnswerOnce) {
  ManualScheduler scheduler;
  ScriptedConnection connection{{100'000, 80'000, 70'000, 65'536}, {}, &scheduler};
  const double start = scheduler.now();
  auto outcome = watch(TCPSendPacing::waitForRoom(65'536, connection.source(), scheduler, 30.0), scheduler);
  scheduler.advance(1.0);

  ASSERT_EQ(connection.pollTimes.size(), 4u);
  EXPECT_DOUBLE_EQ(connection.pollTimes[0], start);
  EXPECT_NEAR(connection.pollTimes[1] - connection.pollTimes[0], 0.002, 1e-9);
  EXPECT_NEAR(connection.pollTimes[2] - connection.pollTimes[1], 0.0014464, 1e-9);
  // 10,000 bytes in 1.4464 ms; 4,464 over the limit at that rate is about 0.65 ms: 1 ms.
  EXPECT_NEAR(connection.pollTimes[3] - connection.pollTimes[2], 0.001, 1e-9);
  EXPECT_EQ(outcome->answers, 1);
  EXPECT_EQ(outcome->value, true);
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(TCPSendPacing, StalledConnectionAnswersFalseWithinOnePollOfTheDeadline) {
  ManualScheduler scheduler;
  ScriptedConnection connection{{100'000}, {}, &scheduler};
  const double start = scheduler.now();
  auto outcome = watch(TCPSendPacing::waitForRoom(65'536, connection.source(), scheduler, 0.5), scheduler);
  scheduler.advance(2.0);
  EXPECT_EQ(outcome->answers, 1);
  EXPECT_EQ(outcome->value, false);
  EXPECT_GE(outcome->at, start + 0.5);
  EXPECT_LE(outcome->at, start + 0.5 + TCPSendPacing::maxPollDelay + 1e-9);
  EXPECT_EQ(scheduler.pendingCount(), 0u);
  EXPECT_GT(connection.pollTimes.size(), 200u);  // stalled: every 2 ms
}

TEST(TCPSendPacing, CancelAnswersFalseAtOnceAndStopsThePolls) {
  ManualScheduler scheduler;
  ScriptedConnection connection{{100'000, 100'000, 100'000, 0}, {}, &scheduler};
  CancellationSource cancel;
  auto outcome =
      watch(TCPSendPacing::waitForRoom(65'536, connection.source(), scheduler, 30.0, cancel.token()), scheduler);
  scheduler.advance(0.003);
  const std::size_t polls = connection.pollTimes.size();
  cancel.cancel();
  scheduler.advance(1.0);
  EXPECT_EQ(outcome->answers, 1);
  EXPECT_EQ(outcome->value, false);
  EXPECT_EQ(connection.pollTimes.size(), polls);  // the poll already scheduled stops without reading
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(TCPSendPacing, QueueGoneBeforeThereIsRoomAnswersFalse) {
  ManualScheduler scheduler;
  ScriptedConnection connection{{100'000}, {}, &scheduler};
  auto queue = scheduler.makeQueue("quolm.tavrel.network");
  auto outcome = watch(TCPSendPacing::waitForRoom(65'536, connection.source(), *queue, 30.0), scheduler);
  scheduler.advance(0.01);
  queue.reset();
  scheduler.runUntilIdle();
  EXPECT_EQ(outcome->answers, 1);
  EXPECT_EQ(outcome->value, false);
}

TEST(TCPSendPacingLoopback, WaitForRoomReturnsOnceAStalledReaderDrains) {
  std::promise<bool> answered;  // outlives the queue that answers it
  testing::LoopbackTcpPair pair(64 * 1024);
  const std::size_t queued = pair.fillUntilFull();
  const std::int64_t limit = 4096;
  auto backlog = TCPSendPacing::unacknowledgedBytes(pair.sender.get());
  ASSERT_TRUE(backlog);
  ASSERT_GT(*backlog, limit) << "the reader's stall did not back the sender up";

  ThreadPool pool(2);
  auto queue = pool.makeQueue("quolm.tavrel.network");
  auto answer = TCPSendPacing::waitForRoom(limit, TCPSendPacing::socketSource(pair.sender.get()), *queue,
                                           TavrelConstants::fileTransferStallTimeout);
  answer.onSettled(*queue, [&answered](bool value) { answered.set_value(value); });

  // The first polls find the queue backed up: nothing is answered while the reader stalls.
  for (int i = 0; i < 3; ++i) queue->sync([] {});
  EXPECT_FALSE(answer.isSettled());

  ASSERT_TRUE(pair.drain(queued));
  auto result = answered.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);  // failsafe only
  EXPECT_TRUE(result.get());
  EXPECT_LE(*TCPSendPacing::unacknowledgedBytes(pair.sender.get()), limit);
  queue.reset();
}

}  // namespace
}  // namespace tavrel
