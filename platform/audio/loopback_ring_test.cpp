#include "platform/audio/loopback_ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

namespace tavrel {
namespace {

std::vector<float> ringRamp(std::size_t count, float from) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), from);
  return values;
}

std::vector<float> ringReadBack(const LoopbackRing& ring, std::uint64_t start, std::size_t count) {
  std::vector<float> out(count, -1.0f);
  ring.read(start, out);
  return out;
}

class LoopbackRingTest : public ::testing::Test {
 protected:
  // 64 KiB: on the heap.
  std::unique_ptr<LoopbackRing> ring = std::make_unique<LoopbackRing>();
};

TEST_F(LoopbackRingTest, ReadsBackWhatWasWrittenForTheSameTimeAndSilenceOtherwise) {
  const auto block = ringRamp(512, 1.0f);
  ring->write(1000, block);
  EXPECT_EQ(ringReadBack(*ring, 1000, 512), block);
  EXPECT_EQ(ringReadBack(*ring, 1512, 512), std::vector<float>(512, 0.0f));  // not yet written
  EXPECT_EQ(ringReadBack(*ring, 1000, 512), block);                          // reading does not consume
}

TEST_F(LoopbackRingTest, SamplesMoreThanARingBehindTheNewestReadAsSilence) {
  for (std::uint64_t t = 0; t < 40'000; t += 500) ring->write(t, ringRamp(500, static_cast<float>(t)));
  EXPECT_EQ(ringReadBack(*ring, 20'000, 4), std::vector<float>(4, 0.0f));
  EXPECT_EQ(ringReadBack(*ring, 30'000, 4), ringRamp(4, 30'000.0f));
}

TEST_F(LoopbackRingTest, AWriteAcrossTheEndWrapsAndTheCursorOnlyGrows) {
  ring->write(16'380, ringRamp(8, 1.0f));
  EXPECT_EQ(ring->writtenThrough(), 16'388u);
  EXPECT_EQ(ringReadBack(*ring, 16'384, 4), ringRamp(4, 5.0f));
  ring->write(20'000, ringRamp(512, 0.0f));
  ring->write(19'000, ringRamp(512, 0.0f));  // an earlier block never lowers the cursor
  EXPECT_EQ(ring->writtenThrough(), 20'512u);
  ring->clear();
  EXPECT_EQ(ring->writtenThrough(), 0u);
  EXPECT_EQ(ringReadBack(*ring, 20'000, 4), std::vector<float>(4, 0.0f));
}

TEST_F(LoopbackRingTest, ABlockLongerThanTheRingKeepsItsLastRing) {
  const auto block = ringRamp(LoopbackRing::length + 100, 0.0f);
  ring->write(0, block);
  EXPECT_EQ(ringReadBack(*ring, 96, 4), std::vector<float>(4, 0.0f));  // more than a ring behind the newest
  EXPECT_EQ(ringReadBack(*ring, LoopbackRing::length + 96, 4), ringRamp(4, LoopbackRing::length + 96.0f));
}

}  // namespace
}  // namespace tavrel
