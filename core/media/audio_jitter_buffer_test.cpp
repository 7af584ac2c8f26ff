#include "core/media/audio_jitter_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tavrel {
namespace {

using Output = AudioJitterBuffer::Output;
using Insertion = AudioJitterBuffer::Insertion;
using Counters = AudioJitterBuffer::Counters;

AudioBundle bundle(std::uint32_t sequence) {
  return {sequence, std::uint64_t{sequence} * 20'000'000, {Bytes{std::uint8_t(sequence & 0xff), 1}, Bytes{2}}};
}

Output played(std::uint32_t sequence) { return Output::makeBundle(bundle(sequence)); }
// A bundle handed out right after the buffer trimmed `trimmed` bundles ahead of it.
Output playedAfterTrim(std::uint32_t sequence, std::int64_t trimmed) {
  return Output::makeBundle(bundle(sequence), trimmed);
}

TEST(AudioJitterBufferTest, SequenceOrderWrapsAroundHalfTheRange) {
  struct Case {
    std::uint32_t a, b;
    bool before;
  };
  const Case cases[] = {
      {1, 2, true},
      {2, 1, false},
      {5, 5, false},
      {4294967295u, 0, true},
      {0, 4294967295u, false},
      {0, 2147483646u, true},
      {0, 2147483647u, false},  // exactly half the range: not before either way
      {2147483647u, 0, false},
      {0, 2147483648u, false},
      {4294967290u, 3, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AudioJitterBuffer::isBefore(c.a, c.b), c.before) << c.a << " before " << c.b;
  }
}

TEST(AudioJitterBufferTest, DurationsAndDerivedSizes) {
  struct Case {
    double constructed;
    double bundleMillis;
    std::int64_t targetBundles;
    std::int64_t maxBundles;
  };
  const Case cases[] = {
      {20.0, 20.0, 3, 10},
      {30.0, 30.0, 2, 7},  // 60 / 30 is exactly 2; 200 / 30 = 6.67 rounds to 7
      {25.0, 25.0, 3, 8},
      {0.0, 20.0, 3, 10},  // unusable durations mean the default
      {-5.0, 20.0, 3, 10},
      {std::numeric_limits<double>::quiet_NaN(), 20.0, 3, 10},
      {100.0, 100.0, 1, 2},
      {80.0, 80.0, 1, 3},    // 200 / 80 = 2.5 rounds half away from zero to 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constructed);
    AudioJitterBuffer buffer(c.constructed);
    EXPECT_EQ(buffer.bundleMillis(), c.bundleMillis);
    EXPECT_EQ(buffer.targetMillis(), 60.0);
    EXPECT_EQ(buffer.maxMillis(), 200.0);
    EXPECT_EQ(buffer.targetBundleCount(), c.targetBundles);
    EXPECT_EQ(buffer.maxBundleCount(), c.maxBundles);
  }

  AudioJitterBuffer buffer(20.0);
  buffer.insert(bundle(1));
  buffer.insert(bundle(2));
  EXPECT_EQ(buffer.depthMillis(), 40.0);
  buffer.reset(0.0);  // an unusable duration keeps the old one, but the buffer still empties
  EXPECT_EQ(buffer.bundleMillis(), 20.0);
  EXPECT_EQ(buffer.bundleCount(), 0);
  buffer.reset(30.0);
  EXPECT_EQ(buffer.bundleMillis(), 30.0);
  EXPECT_EQ(buffer.targetBundleCount(), 2);
}

TEST(AudioJitterBufferTest, FillsPlaysInOrderAndRefillsWhenDry) {
  AudioJitterBuffer buffer(20.0);
  EXPECT_EQ(buffer.next(), Output::silence());
  EXPECT_EQ(buffer.insert(bundle(100)), Insertion::accepted);
  EXPECT_EQ(buffer.next(), Output::silence());  // 1 of 3
  EXPECT_EQ(buffer.insert(bundle(102)), Insertion::accepted);
  EXPECT_EQ(buffer.insert(bundle(101)), Insertion::accepted);  // out of order: put in place
  EXPECT_EQ(buffer.next(), played(100));
  EXPECT_EQ(buffer.next(), played(101));
  EXPECT_EQ(buffer.next(), played(102));
  EXPECT_EQ(buffer.counters(), Counters{});
  EXPECT_EQ(buffer.next(), Output::silence());
  EXPECT_EQ(buffer.counters().under, 1);
  // Filling again: one bundle is not enough to play.
  buffer.insert(bundle(103));
  EXPECT_EQ(buffer.next(), Output::silence());
  EXPECT_EQ(buffer.counters().under, 1);
}

TEST(AudioJitterBufferTest, LateDuplicateAndMissingBundles) {
  AudioJitterBuffer buffer(20.0);
  EXPECT_EQ(buffer.insert(bundle(5)), Insertion::accepted);  // the first bundle fixes the next sequence
  EXPECT_EQ(buffer.insert(bundle(4)), Insertion::late);
  EXPECT_EQ(buffer.insert(bundle(7)), Insertion::accepted);
  EXPECT_EQ(buffer.insert(bundle(7)), Insertion::duplicate);
  EXPECT_EQ(buffer.takeCounters(), (Counters{0, 1, 1, 0, 0, 0}));
  EXPECT_EQ(buffer.takeCounters(), Counters{});

  // Play 97..99, run dry, then refill with 101..103: 100 never came.
  AudioJitterBuffer gap(20.0);
  for (std::uint32_t s : {97u, 98u, 99u}) gap.insert(bundle(s));
  for (std::uint32_t s : {97u, 98u, 99u}) EXPECT_EQ(gap.next(), played(s));
  EXPECT_EQ(gap.next(), Output::silence());
  for (std::uint32_t s : {101u, 102u, 103u}) gap.insert(bundle(s));
  EXPECT_EQ(gap.next(), Output::conceal());
  EXPECT_EQ(gap.counters().lost, 1);
  EXPECT_EQ(gap.next(), played(101));
  EXPECT_EQ(gap.insert(bundle(100)), Insertion::late);  // too late now
  EXPECT_EQ(gap.next(), played(102));
}

TEST(AudioJitterBufferTest, SequencesPlayAcrossTheWrap) {
  AudioJitterBuffer buffer(20.0);
  for (std::uint32_t s : {4294967292u, 4294967293u, 4294967294u}) buffer.insert(bundle(s));
  for (std::uint32_t s : {4294967292u, 4294967293u, 4294967294u}) EXPECT_EQ(buffer.next(), played(s));
  EXPECT_EQ(buffer.next(), Output::silence());  // dry; next expected is 4294967295
  EXPECT_EQ(buffer.insert(bundle(1)), Insertion::accepted);
  EXPECT_EQ(buffer.insert(bundle(0)), Insertion::accepted);
  EXPECT_EQ(buffer.insert(bundle(4294967295u)), Insertion::accepted);
  EXPECT_EQ(buffer.insert(bundle(4294967294u)), Insertion::late);
  EXPECT_EQ(buffer.next(), played(4294967295u));
  EXPECT_EQ(buffer.next(), played(0));
  EXPECT_EQ(buffer.next(), played(1));
  EXPECT_EQ(buffer.counters().lost, 0);
}

TEST(AudioJitterBufferTest, TooDeepDropsTheOldest) {
  AudioJitterBuffer buffer(20.0);
  for (std::uint32_t s = 0; s < 10; ++s) buffer.insert(bundle(s));
  EXPECT_EQ(buffer.bundleCount(), 10);
  EXPECT_EQ(buffer.insert(bundle(10)), Insertion::accepted);
  EXPECT_EQ(buffer.bundleCount(), 10);
  EXPECT_EQ(buffer.counters().over, 1);
  // The next sequence moved to the new head, and the player learns that it follows a cut.
  EXPECT_EQ(buffer.next(), playedAfterTrim(1, 1));

  buffer.dropBacklog();  // down to the target of 3
  EXPECT_EQ(buffer.bundleCount(), 3);
  EXPECT_EQ(buffer.counters().over, 7);
  EXPECT_EQ(buffer.next(), playedAfterTrim(8, 6));
  EXPECT_EQ(buffer.next(), played(9));  // told once

  // A trim past a bundle that never came: no concealment, only the cut is told.
  AudioJitterBuffer gap(20.0);
  for (std::uint32_t s : {0u, 1u, 2u}) gap.insert(bundle(s));
  EXPECT_EQ(gap.next(), played(0));
  EXPECT_EQ(gap.next(), played(1));
  EXPECT_EQ(gap.next(), played(2));
  for (std::uint32_t s = 4; s < 15; ++s) gap.insert(bundle(s));  // 3 never comes; 4 is trimmed
  EXPECT_EQ(gap.next(), playedAfterTrim(5, 1));
  EXPECT_EQ(gap.counters().lost, 0);
}

TEST(AudioJitterBufferTest, SettleWindowsTrimAndRefill) {
  // Five or more bundles at every pull of a one-second window (target 3): one is dropped and
  // the pull plays the bundle after it.
  AudioJitterBuffer deep(20.0);
  for (std::uint32_t s = 0; s <= 5; ++s) deep.insert(bundle(s));
  for (std::uint32_t k = 0; k < 50; ++k) {
    deep.insert(bundle(6 + k));
    const Output out = deep.next();
    if (k < 49) {
      ASSERT_EQ(out, played(k)) << k;
    } else {
      EXPECT_EQ(out, playedAfterTrim(50, 1));
    }
  }
  EXPECT_EQ(deep.counters().over, 1);

  // At most one bundle pending at each pull: the first window saw the buffer fuller, the
  // second never does, and it ends by refilling.
  AudioJitterBuffer shallow(20.0);
  std::uint32_t sequence = 0;
  for (; sequence < 3; ++sequence) shallow.insert(bundle(sequence));
  EXPECT_EQ(shallow.next(), played(0));
  EXPECT_EQ(shallow.next(), played(1));
  for (int pull = 3; pull <= 100; ++pull) {
    const Output out = shallow.next();
    if (pull < 100) {
      ASSERT_EQ(out, played(sequence - 1)) << pull;
      shallow.insert(bundle(sequence++));
    } else {
      EXPECT_EQ(out, Output::silence());
    }
  }
  EXPECT_EQ(shallow.counters(), (Counters{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(shallow.next(), Output::silence());  // filling: 1 of 3
}

// Arrivals 20 ms apart, each at `base + 0.02 * i + jitter(i)`.
void arrive(AudioJitterBuffer& buffer, std::uint32_t from, std::uint32_t to, double base, double lateIndex = -1,
            double lateBy = 0) {
  for (std::uint32_t i = from; i < to; ++i) {
    const double jitter = static_cast<double>(i) == lateIndex ? lateBy : 0.0;
    buffer.insert(bundle(i), base + 0.02 * i + jitter);
  }
}

TEST(AudioJitterBufferTest, TargetFollowsTheArrivalSpread) {
  AudioJitterBuffer buffer(20.0);
  // Playing with 2 to 3 bundles pending while the 50 arrivals of the first estimate come in.
  for (std::uint32_t i = 0; i < 50; ++i) {
    buffer.insert(bundle(i), 100.0 + 0.02 * i + (i == 10 ? 0.1503 : 0.0));
    if (i >= 2 && i < 49) {
      ASSERT_EQ(buffer.next(), played(i - 2)) << i;
    }
  }
  EXPECT_NEAR(buffer.latenessMillis(), 150.3, 1e-6);
  EXPECT_EQ(buffer.targetMillis(), 170.0);
  EXPECT_EQ(buffer.targetBundleCount(), 9);
  EXPECT_EQ(buffer.counters().deepen, 1);  // 3 pending, 7 or fewer: back to filling
  EXPECT_EQ(buffer.next(), Output::silence());

  // A calm link lowers the target only on a full window of 500 arrivals without a pause (the
  // estimates at 250 to 450 arrivals already leave the one late arrival above the quantile).
  arrive(buffer, 50, 499, 100.0);
  EXPECT_EQ(buffer.targetMillis(), 170.0);
  arrive(buffer, 499, 500, 100.0);
  EXPECT_EQ(buffer.targetMillis(), 60.0);
  EXPECT_NEAR(buffer.latenessMillis(), 0.0, 1e-6);
}

TEST(AudioJitterBufferTest, APauseRestartsTheArrivalStatistics) {
  AudioJitterBuffer buffer(20.0);
  arrive(buffer, 0, 30, 100.0);
  // 1.5 s later: the 30 earlier arrivals no longer count, so 49 more are not enough.
  arrive(buffer, 30, 79, 101.5, 40, 0.2);
  EXPECT_EQ(buffer.targetMillis(), 60.0);
  EXPECT_EQ(buffer.latenessMillis(), 0.0);
  arrive(buffer, 79, 80, 101.5);
  EXPECT_NEAR(buffer.latenessMillis(), 200.0, 1e-6);
  EXPECT_EQ(buffer.targetMillis(), 220.0);

  // A spread beyond the ceiling is held at 300 ms; without arrival times nothing moves.
  arrive(buffer, 80, 130, 101.5, 100, 0.9);
  EXPECT_EQ(buffer.targetMillis(), 300.0);
  AudioJitterBuffer untimed(20.0);
  for (std::uint32_t i = 0; i < 600; ++i) untimed.insert(bundle(i));
  EXPECT_EQ(untimed.targetMillis(), 60.0);
}

}  // namespace
}  // namespace tavrel
