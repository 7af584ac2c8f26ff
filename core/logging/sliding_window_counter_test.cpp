#include "core/logging/sliding_window_counter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/logging/bandwidth_counter.h"
#include "core/logging/fps_counter.h"

namespace tavrel {
namespace {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(double wall) : wall_(wall) {}
  double wallNow() const override { return wall_; }
  double monotonicNow() const override { return wall_; }
  double continuousNow() const override { return wall_; }
  void set(double wall) { wall_ = wall; }
  void advance(double seconds) { wall_ += seconds; }

 private:
  double wall_;
};

TEST(CounterWindow, RefusesWindowsThatWouldBreakTheArithmetic) {
  struct Case {
    double seconds;
    std::optional<CounterWindowError> error;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (auto c : {Case{0.0, CounterWindowError::tooShort}, Case{-1.0, CounterWindowError::tooShort},
                 Case{0.0005, CounterWindowError::tooShort}, Case{nan, CounterWindowError::notFinite},
                 Case{inf, CounterWindowError::notFinite}, Case{-inf, CounterWindowError::notFinite},
                 Case{0.001, std::nullopt}, Case{1.0, std::nullopt}, Case{3600.0, std::nullopt}}) {
    auto window = CounterWindow::make(c.seconds);
    if (c.error) {
      ASSERT_FALSE(window.has_value()) << c.seconds;
      EXPECT_EQ(window.error(), *c.error) << c.seconds;
      EXPECT_FALSE(describe(window.error()).empty());
    } else {
      ASSERT_TRUE(window.has_value()) << c.seconds;
      EXPECT_EQ(window->seconds(), c.seconds);
    }
  }
  EXPECT_EQ(BandwidthCounter().windowSeconds(), 1.0);
  EXPECT_EQ(FPSCounter().windowSeconds(), 1.0);
}

TEST(SlidingWindowCounter, NonPositiveAmountsChangeNothing) {
  FakeClock clock(1000.025);
  BandwidthCounter counter(CounterWindow::oneSecond(), clock);
  counter.add(0);
  counter.add(-5);
  EXPECT_EQ(counter.bytesPerSecond(), 0.0);
  counter.add(10);
  counter.add(-5);
  EXPECT_NEAR(counter.bytesPerSecond(), 10.0 / 0.975, 1e-9);
}

TEST(SlidingWindowCounter, BurstInTheFirstBucketCountsNineteenBucketsPlusTheElapsedPart) {
  FakeClock clock(1000.01);  // 10 ms into a 50 ms bucket
  FPSCounter counter(CounterWindow::oneSecond(), clock);
  for (int i = 0; i < 100; ++i) counter.tick();
  EXPECT_NEAR(counter.fps(), 100.0 / 0.96, 1e-9);
  EXPECT_GT(counter.fps(), 100.0);
  EXPECT_LT(counter.fps(), 105.3);
}

TEST(SlidingWindowCounter, SteadyFeedReadsItsRateAlsoAcrossNegativeBucketNumbers) {
  // Times sit mid-bucket so that rounding of the 50 ms bucket length cannot move a feed.
  for (double start : {500.025, -1.275}) {
    FakeClock clock(start);
    BandwidthCounter counter(CounterWindow::oneSecond(), clock);
    // 50 bytes in each 50 ms bucket for two windows: 1,000 bytes per second.
    for (int i = 0; i < 40; ++i) {
      clock.set(start + 0.05 * i);
      counter.add(50);
    }
    clock.set(start + 0.05 * 39 + 0.024);  // 49 ms into the last fed bucket
    EXPECT_NEAR(counter.bytesPerSecond(), 1000.0 / 0.999, 1e-6) << start;
    EXPECT_NEAR(counter.megabitsPerSecond(), 0.008 / 0.999, 1e-9) << start;
  }
}

TEST(SlidingWindowCounter, OldBucketsLeaveTheWindowAndAreOverwritten) {
  FakeClock clock(2000.025);  // mid-bucket
  FPSCounter counter(CounterWindow::oneSecond(), clock);
  for (int i = 0; i < 30; ++i) counter.tick();
  clock.set(2000.995);  // the 19th bucket after the fed one: still counted
  EXPECT_NEAR(counter.fps(), 30.0 / 0.995, 1e-9);
  clock.set(2001.005);  // 20 buckets later: gone
  EXPECT_EQ(counter.fps(), 0.0);

  // After a pause longer than the window the fed slot is reused (7 s is 140 buckets, a
  // multiple of 20): its old count must not leak into the new bucket.
  clock.set(2007.025);
  counter.tick();
  EXPECT_NEAR(counter.fps(), 1.0 / 0.975, 1e-9);
}

TEST(SlidingWindowCounter, ResetReadsZeroAtOnce) {
  FakeClock clock(42.0);
  BandwidthCounter bytes(CounterWindow::oneSecond(), clock);
  FPSCounter frames(CounterWindow::oneSecond(), clock);
  bytes.add(1'000'000);
  frames.tick();
  bytes.reset();
  frames.reset();
  EXPECT_EQ(bytes.bytesPerSecond(), 0.0);
  EXPECT_EQ(frames.fps(), 0.0);
}

TEST(SlidingWindowCounter, ConcurrentFeedersLoseNothing) {
  FakeClock clock(77.025);
  BandwidthCounter counter(CounterWindow::oneSecond(), clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counter.add(3);
    });
  for (auto& t : threads) t.join();
  EXPECT_NEAR(counter.bytesPerSecond(), 24'000.0 / 0.975, 1e-6);
}

TEST(SlidingWindowCounter, CustomWindowScalesTheBuckets) {
  FakeClock clock(100.05);
  auto window = CounterWindow::make(2.0);
  ASSERT_TRUE(window);
  FPSCounter counter(*window, clock);  // 100 ms buckets
  for (int i = 0; i < 19; ++i) counter.tick();
  EXPECT_NEAR(counter.fps(), 19.0 / 1.95, 1e-9);
}

}  // namespace
}  // namespace tavrel
