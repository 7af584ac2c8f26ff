#include "base/timer.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/manual_scheduler.h"

namespace tavrel {
namespace {

// Offsets from the start of virtual time at which `fired` was called.
struct Recorder {
  ManualScheduler& scheduler;
  const double start = scheduler.now();
  std::vector<double> at;
  void operator()() { at.push_back(scheduler.now() - start); }
};

TEST(RepeatingTimer, FiresOnEveryTickOfVirtualTimeAndNeverAfterCancel) {
  ManualScheduler scheduler;
  Recorder fired{scheduler};
  RepeatingTimer timer(scheduler);
  timer.schedule(1.0, 1.0, [&] { fired(); });
  EXPECT_TRUE(timer.isScheduled());

  scheduler.advance(3.5);
  EXPECT_EQ(fired.at, (std::vector<double>{1, 2, 3}));
  timer.cancel();
  EXPECT_FALSE(timer.isScheduled());
  scheduler.advance(10.0);
  EXPECT_EQ(fired.at.size(), 3u);
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(RepeatingTimer, CancelFromItsOwnCallbackStopsItForGood) {
  ManualScheduler scheduler;
  auto queue = scheduler.makeQueue("quolm.tavrel.linkprobe");
  RepeatingTimer timer(*queue);
  int calls = 0;
  timer.schedule(0.0, 1.0 / 30, [&] {
    EXPECT_TRUE(queue->isCurrent());
    if (++calls == 3) timer.cancel();
  });
  scheduler.advance(5.0);
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(timer.isScheduled());
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(RepeatingTimer, RescheduleFromItsOwnCallbackReplacesTheOldTiming) {
  ManualScheduler scheduler;
  Recorder fired{scheduler};
  RepeatingTimer timer(scheduler);
  timer.schedule(1.0, 1.0, [&] {
    fired();
    timer.schedule(0.5, 2.0, [&] { fired(); });
  });
  scheduler.advance(6.0);
  EXPECT_EQ(fired.at, (std::vector<double>{1, 1.5, 3.5, 5.5}));
}

TEST(RepeatingTimer, DestructionCancels) {
  ManualScheduler scheduler;
  int calls = 0;
  {
    RepeatingTimer timer(scheduler);
    timer.schedule(1.0, 1.0, [&] { ++calls; });
    scheduler.advance(1.0);
  }
  scheduler.advance(10.0);
  EXPECT_EQ(calls, 1);
}

// Delivers every delayed task `lag` seconds late, as a busy executor would.
class LaggingExecutor final : public Executor {
 public:
  LaggingExecutor(ManualScheduler& scheduler, double lag)
      : Executor("lagging"), scheduler_(scheduler), lag_(lag) {}
  ~LaggingExecutor() override { retire(); }
  void post(Closure task) override { scheduler_.post(std::move(task)); }
  TimerHandle postAfter(double seconds, Closure task) override {
    return scheduler_.postAfter(seconds + lag_, std::move(task));
  }
  const Clock& clock() const override { return scheduler_; }

 private:
  ManualScheduler& scheduler_;
  double lag_;
};

TEST(RepeatingTimer, LateTicksDoNotShiftLaterOnesAndMissedTicksAreSkipped) {
  struct Case {
    double lag;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {0.25, {1.25, 2.25, 3.25, 4.25, 5.25}},  // each late, none drifting
      {1.5, {2.5, 4.5}},                       // tick 2 missed: planned 1, then 3 (at 4.5), then 5 (>6)
      {2.5, {3.5}},                            // ticks 2 and 3 missed; next planned 4 arrives at 6.5
  };
  for (const auto& c : cases) {
    ManualScheduler scheduler;
    LaggingExecutor lagging(scheduler, c.lag);
    Recorder fired{scheduler};
    RepeatingTimer timer(lagging);
    timer.schedule(1.0, 1.0, [&] { fired(); });
    scheduler.advance(6.0);
    EXPECT_EQ(fired.at, c.expected) << "lag " << c.lag;
  }
}

TEST(OneShotTimer, FiresOnceScheduleReplacesAndCancelWorksFromAnywhere) {
  ManualScheduler scheduler;
  Recorder fired{scheduler};
  OneShotTimer timer(scheduler);
  timer.schedule(5.0, [&] { fired(); });
  timer.schedule(2.0, [&] {
    fired();
    EXPECT_FALSE(timer.isScheduled());
    timer.cancel();  // from its own callback: harmless
  });
  scheduler.advance(10.0);
  EXPECT_EQ(fired.at, (std::vector<double>{2}));

  timer.schedule(1.0, [&] { fired(); });
  timer.cancel();
  {
    OneShotTimer dropped(scheduler);
    dropped.schedule(1.0, [&] { fired(); });
  }
  scheduler.advance(10.0);
  EXPECT_EQ(fired.at.size(), 1u);
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

}  // namespace
}  // namespace tavrel
