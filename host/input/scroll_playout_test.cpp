#include "host/input/scroll_playout.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"

namespace tavrel {
namespace {

struct Posted {
  double at;
  std::int32_t wheel1;
  std::int64_t scrollPhase;
};

struct PlayoutRig {
  ManualScheduler scheduler;
  std::unique_ptr<SerialExecutor> queue = scheduler.makeQueue("quolm.tavrel.input.inject");
  std::vector<Posted> posted;
  std::vector<std::string> lines;
  std::shared_ptr<ScrollPlayout> playout = ScrollPlayout::make(
      *queue, [this](std::int32_t w1, std::int32_t, std::int64_t sp, std::int64_t, Point) {
        posted.push_back({scheduler.now(), w1, sp});
      },
      [this](std::string line) { lines.push_back(std::move(line)); });

  ~PlayoutRig() {
    playout.reset();
    queue.reset();
  }

  // Enqueues a step that arrives now, stamped `millis` on the client's clock.
  void step(std::uint32_t millis, std::int32_t w1 = 1, bool ends = false, std::int64_t phase = 2) {
    const double arrived = scheduler.now();
    queue->post([=, this] { playout->enqueue(w1, 0, phase, 0, millis, ends, {0, 0}, arrived); });
    scheduler.runUntilIdle();
  }
};

TEST(ScrollPlayout, TheFirstStepGoesOut24MillisecondsAfterItArrives) {
  PlayoutRig rig;
  const double start = rig.scheduler.now();
  rig.step(1000);
  rig.scheduler.advance(1);
  ASSERT_EQ(rig.posted.size(), 1u);
  EXPECT_NEAR(rig.posted[0].at - start, 0.024, 1e-9);
}

TEST(ScrollPlayout, StepsKeepTheClientsSpacingThroughNetworkJitter) {
  PlayoutRig rig;
  const double start = rig.scheduler.now();
  // Produced 10 ms apart; the second and third arrive together 15 ms late.
  rig.step(0);
  rig.scheduler.advance(0.020);
  rig.step(10);
  rig.step(20);
  rig.scheduler.advance(1);
  ASSERT_EQ(rig.posted.size(), 3u);
  EXPECT_NEAR(rig.posted[0].at - start, 0.024, 1e-9);
  EXPECT_NEAR(rig.posted[1].at - start, 0.034, 1e-9);
  EXPECT_NEAR(rig.posted[2].at - start, 0.044, 1e-9);
  EXPECT_DOUBLE_EQ(rig.playout->delay(), ScrollPlayout::initialDelay);
}

TEST(ScrollPlayout, ALateStepRaisesTheDelayByItsLatenessAndEightMillisecondsUpToTheCap) {
  PlayoutRig rig;
  rig.step(0);
  rig.scheduler.advance(0.064);  // due at 24 ms with 10 ms of client time: 30 ms late
  rig.step(10);
  EXPECT_NEAR(rig.playout->delay(), 0.024 + 0.030 + 0.008, 1e-9);
  rig.scheduler.advance(2);
  rig.step(20);  // hugely late
  EXPECT_DOUBLE_EQ(rig.playout->delay(), ScrollPlayout::maximumDelay);
}

TEST(ScrollPlayout, TheDelayRelaxesAfterCalmGesturesButNotBelowItsFloor) {
  PlayoutRig rig;
  rig.step(0);
  rig.scheduler.advance(0.064);
  rig.step(10, 1, true);
  rig.scheduler.advance(1);
  const double raised = rig.playout->delay();
  ASSERT_GT(raised, 0.024);
  ASSERT_EQ(rig.lines.size(), 1u);
  EXPECT_EQ(rig.lines[0].rfind("TavrelMac:scrollPace END posted=(0,2) n=2 ", 0), 0u) << rig.lines[0];
  rig.scheduler.advance(5);  // more than 4 s since the late step
  rig.step(6000, 1, true);   // the client's clock moved on with ours
  rig.scheduler.advance(1);
  EXPECT_NEAR(rig.playout->delay(), raised - 0.008, 1e-9);
  for (int i = 0; i < 20; ++i) {
    rig.step(7000 + 1000 * i, 1, true);
    rig.scheduler.advance(1);
  }
  EXPECT_DOUBLE_EQ(rig.playout->delay(), ScrollPlayout::initialDelay);
}

TEST(ScrollPlayout, AWrappingClientClockAdvancesByTheWrappedDifference) {
  PlayoutRig rig;
  const double start = rig.scheduler.now();
  rig.step(4294967290u);
  rig.scheduler.advance(0.010);
  rig.step(4);  // 10 ms later on the client's clock
  rig.scheduler.advance(1);
  ASSERT_EQ(rig.posted.size(), 2u);
  EXPECT_NEAR(rig.posted[1].at - start, 0.034, 1e-9);
}

TEST(ScrollPlayout, AStepDueBeforeThePreviousOneWaitsForIt) {
  PlayoutRig rig;
  rig.step(100);
  rig.step(50);  // the client's clock stepped back
  rig.scheduler.advance(1);
  ASSERT_EQ(rig.posted.size(), 2u);
  EXPECT_GE(rig.posted[1].at, rig.posted[0].at);
  EXPECT_EQ(rig.posted[0].wheel1, 1);
}

TEST(ScrollPlayout, StopPostsEveryPendingStepAtOnceWithoutAReport) {
  PlayoutRig rig;
  rig.step(0, 1);
  rig.step(5, 2);
  rig.step(10, 3, true);
  const double t = rig.scheduler.now();
  rig.queue->post([&] { rig.playout->stop(); });
  rig.scheduler.runUntilIdle();
  ASSERT_EQ(rig.posted.size(), 3u);
  for (auto& p : rig.posted) EXPECT_DOUBLE_EQ(p.at, t);
  EXPECT_TRUE(rig.lines.empty());
  EXPECT_FALSE(rig.playout->isGestureOpen());
  rig.scheduler.advance(1);
  EXPECT_EQ(rig.posted.size(), 3u);
}

}  // namespace
}  // namespace tavrel
