#include "platform/video/hevc_nal_units.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(HevcNalUnitsTest, SplitsOnlySamplesWhoseEveryLengthFits) {
  const Bytes idr = {hevc::kIdrWRadl << 1, 0x01, 0xaf, 0x00};
  const Bytes sei = {hevc::kPrefixSei << 1, 0x01, 0x05};
  Bytes good;
  hevc::appendLengthPrefixed(good, sei);
  hevc::appendLengthPrefixed(good, idr);

  auto units = hevc::splitLengthPrefixed(good);
  ASSERT_TRUE(units.has_value());
  ASSERT_EQ(units->size(), 2u);
  EXPECT_EQ(Bytes((*units)[0].begin(), (*units)[0].end()), sei);
  EXPECT_EQ(Bytes((*units)[1].begin(), (*units)[1].end()), idr);
  EXPECT_TRUE(hevc::containsIrap(good));

  struct Case {
    const char* name;
    Bytes bytes;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", {}},
           {"prefix only", {0, 0, 0, 4}},
           {"length past the end", {0, 0, 0, 5, 0x02, 0x01, 0xaa, 0xbb}},
           {"length near 4 GiB", {0xff, 0xff, 0xff, 0xfc, 0x02, 0x01}},
           {"three bytes after a unit", {0, 0, 0, 2, 0x02, 0x01, 0, 0, 0}},
           {"zero length", {0, 0, 0, 0}},
           {"headerless unit", {0, 0, 0, 1, 0x02}},
           {"forbidden bit", {0, 0, 0, 2, 0x82, 0x01}},
       }) {
    const auto result = hevc::splitLengthPrefixed(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), VideoStatus::badData) << c.name;
    EXPECT_FALSE(hevc::containsIrap(c.bytes)) << c.name;
  }
}

TEST(HevcNalUnitsTest, AnnexBSwapsEachLengthForAStartCode) {
  Bytes sample;
  hevc::appendLengthPrefixed(sample, Bytes{0x02, 0x01, 0x11});
  hevc::appendLengthPrefixed(sample, Bytes{0x02, 0x01});
  EXPECT_EQ(sample, (Bytes{0, 0, 0, 3, 0x02, 0x01, 0x11, 0, 0, 0, 2, 0x02, 0x01}));
  EXPECT_EQ(hevc::lengthPrefixedToAnnexB(sample).value(), (Bytes{0, 0, 0, 1, 0x02, 0x01, 0x11, 0, 0, 0, 1, 0x02, 0x01}));
  EXPECT_FALSE(hevc::containsIrap(sample));
}

TEST(HevcNalUnitsTest, ReadsTheTypeFromTheHeader) {
  EXPECT_EQ(hevc::nalType(Bytes{0x40, 0x01}), hevc::kVps);
  EXPECT_EQ(hevc::nalType(Bytes{0x42, 0x01}), hevc::kSps);
  EXPECT_EQ(hevc::nalType(Bytes{0x44, 0x01}), hevc::kPps);
  EXPECT_EQ(hevc::nalType(Bytes{0x2a, 0x01}), hevc::kCraNut);
  EXPECT_EQ(hevc::nalType(Bytes{0x40}), -1);
  EXPECT_EQ(hevc::nalType(Bytes{0xc0, 0x01}), -1);
  EXPECT_TRUE(hevc::isIrap(hevc::kBlaWLp));
  EXPECT_TRUE(hevc::isIrap(hevc::kCraNut));
  EXPECT_FALSE(hevc::isIrap(hevc::kTrailR));
  EXPECT_FALSE(hevc::isIrap(22));
}

}  // namespace
}  // namespace tavrel
