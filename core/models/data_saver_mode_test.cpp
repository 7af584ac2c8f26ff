#include "core/models/data_saver_mode.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(DataSaverMode, ReadsLenientlyFromTheWireAndStrictlyFromRawValues) {
  EXPECT_EQ(fromWire<DataSaverMode>(0), DataSaverMode::standard);
  EXPECT_EQ(fromWire<DataSaverMode>(2), DataSaverMode::reduced);
  EXPECT_EQ(fromRawValue<DataSaverMode>(1), DataSaverMode::reduced);
  EXPECT_FALSE(fromRawValue<DataSaverMode>(2));
}

TEST(DataSaverMode, LimitsOfEachMode) {
  EXPECT_EQ(frameRate(DataSaverMode::standard), 60);
  EXPECT_EQ(frameRate(DataSaverMode::reduced), 15);
  EXPECT_EQ(minEncodeInterval(DataSaverMode::standard), 0.0);
  EXPECT_EQ(minEncodeInterval(DataSaverMode::reduced), 0.06);
  EXPECT_FALSE(bitrateCeilingBps(DataSaverMode::standard).has_value());
  EXPECT_EQ(bitrateCeilingBps(DataSaverMode::reduced), 2'000'000);
  EXPECT_EQ(clipboardMaxUTF8Bytes(DataSaverMode::standard), 262'144);
  EXPECT_EQ(clipboardMaxUTF8Bytes(DataSaverMode::reduced), 4096);
  EXPECT_EQ(navigatingOverscanScale(DataSaverMode::standard), 1.5);
  EXPECT_EQ(navigatingOverscanScale(DataSaverMode::reduced), 1.0);
  EXPECT_EQ(backdropMaxEdgePixels(DataSaverMode::standard), 2560);
  EXPECT_EQ(backdropMaxEdgePixels(DataSaverMode::reduced), 1280);
  EXPECT_EQ(backdropStillQuality(DataSaverMode::standard), 0.7);
  EXPECT_EQ(backdropStillQuality(DataSaverMode::reduced), 0.55);
  EXPECT_EQ(backdropNavigateMinRefreshInterval(DataSaverMode::standard), 2.0);
  EXPECT_EQ(backdropNavigateMinRefreshInterval(DataSaverMode::reduced), 6.0);
  EXPECT_EQ(backdropReuseProbeInterval(DataSaverMode::standard), 2.0);
  EXPECT_EQ(backdropReuseProbeInterval(DataSaverMode::reduced), 2.0);
  EXPECT_FALSE(suppressesNavigatingEncodes(DataSaverMode::standard));
  EXPECT_TRUE(suppressesNavigatingEncodes(DataSaverMode::reduced));
  EXPECT_EQ(logToken(DataSaverMode::standard), "");
  EXPECT_EQ(logToken(DataSaverMode::reduced), "-saver");
}

TEST(DataSaverMode, EncodeScaleKeepsReducedPicturesNearTheirPixelBudget) {
  EXPECT_EQ(encodeScale(DataSaverMode::reduced, 2'500'000), 1.0);
  EXPECT_LT(encodeScale(DataSaverMode::reduced, 2'500'001), 1.0);
  EXPECT_GT(encodeScale(DataSaverMode::reduced, 2'500'001), 0.9999);
  EXPECT_EQ(encodeScale(DataSaverMode::reduced, 10'000'000), 0.5);
  EXPECT_EQ(encodeScale(DataSaverMode::standard, 10'000'000), 1.0);
  EXPECT_EQ(encodeScale(DataSaverMode::standard, 100'000'000'000), 1.0);
}

}  // namespace
}  // namespace tavrel
