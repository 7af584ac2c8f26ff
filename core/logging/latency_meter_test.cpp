#include "core/logging/latency_meter.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(LatencyMeter, DrainGivesCountMeanMaxAndStallsPerThreshold) {
  struct Case {
    double threshold;
    std::int64_t stalls;
  };
  for (auto c : {Case{50, 2}, Case{0, 0}, Case{-1, 0}, Case{80, 0}, Case{79.9, 1}}) {
    LatencyMeter meter(c.threshold);
    for (double ms : {10.0, 60.0, 80.0}) meter.note(ms);
    EXPECT_EQ(meter.drain(), (LatencyMeter::Window{3, 50.0, 80.0, c.stalls})) << c.threshold;
  }
}

TEST(LatencyMeter, EmptyPeriodIsQuietWithoutDividingByZero) {
  LatencyMeter meter(50);
  const auto window = meter.drain();
  EXPECT_EQ(window, (LatencyMeter::Window{0, 0.0, 0.0, 0}));
  EXPECT_TRUE(window.isQuiet());

  meter.note(120);
  meter.drain();
  EXPECT_TRUE(meter.drain().isQuiet());  // a drain starts a new period
}

TEST(LatencyMeter, IntervalsUnderHalfASecondAreSamplesLongerGapsRestart) {
  LatencyMeter meter(50);
  meter.noteInterval(100.0);  // first call: nothing to measure from
  meter.noteInterval(100.2);
  meter.noteInterval(101.0);  // 0.8 s: not a sample
  auto window = meter.drain();
  EXPECT_EQ(window.count, 1);
  EXPECT_NEAR(window.meanMs, 200.0, 1e-6);
  EXPECT_EQ(window.stalls, 1);

  // The drain keeps the last call, so the next period measures from 101.0.
  meter.noteInterval(101.1);
  window = meter.drain();
  EXPECT_EQ(window.count, 1);
  EXPECT_NEAR(window.maxMs, 100.0, 1e-6);

  meter.reset();  // forgets the last call
  meter.noteInterval(101.2);
  EXPECT_TRUE(meter.drain().isQuiet());

  meter.noteInterval(102.0);
  meter.noteInterval(102.5);  // exactly 0.5 s: not a sample
  EXPECT_TRUE(meter.drain().isQuiet());
}

}  // namespace
}  // namespace tavrel
