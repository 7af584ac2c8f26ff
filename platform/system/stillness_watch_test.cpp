#include "platform/system/stillness_watch.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(StillnessWatch, HoldsTheCoresForPiecesThatFollowStillnessOnly) {
  auto cores = std::make_shared<WakefulCores>();
  StillnessWatch watch(cores, hours(1));
  auto first = watch.handedOver();
  EXPECT_TRUE(first) << "nothing came before the first piece";
  EXPECT_FALSE(watch.handedOver()) << "handed over while the first is pending";
  first.reset();
  watch.finished();
  watch.finished();
  EXPECT_FALSE(watch.handedOver()) << "the last piece ended within the stillness";
  watch.finished();
  EXPECT_EQ(cores->holdsTaken(), 1u);

  StillnessWatch eager(cores, milliseconds(0));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(eager.handedOver()) << "with no stillness asked, every piece after the last ended";
    eager.finished();
  }
  EXPECT_EQ(cores->holdsTaken(), 4u);
}

TEST(StillnessWatch, WithoutCoresOrStillnessNothingIsHeld) {
  StillnessWatch noCores(nullptr, milliseconds(0));
  StillnessWatch noStillness(std::make_shared<WakefulCores>(), std::nullopt);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(noCores.handedOver());
    noCores.finished();
    EXPECT_FALSE(noStillness.handedOver());
    noStillness.finished();
  }
}

}  // namespace
}  // namespace tavrel
