#include "core/models/host_features.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(HostFeatures, AnnouncedSets) {
  EXPECT_EQ(HostFeatures::announced(false, false).rawValue, 0x1EBFu);
  EXPECT_EQ(HostFeatures::announced(true, false).rawValue, 0x1EFFu);
  EXPECT_EQ(HostFeatures::announced(false, true).rawValue, 0x1FBFu);
  EXPECT_EQ(HostFeatures::announced(true, true).rawValue, 0x1FFFu);
}

TEST(HostFeatures, KeepsUnknownBits) {
  HostFeatures received(0x8000'0000'0000'0201);
  EXPECT_TRUE(received.contains(HostFeatures::desks | HostFeatures::windowActions));
  EXPECT_FALSE(received.contains(HostFeatures::quitApp));
  received.remove(HostFeatures::desks);
  EXPECT_EQ(received.rawValue, 0x8000'0000'0000'0001u);
  EXPECT_EQ((received & HostFeatures::windowActions), HostFeatures::windowActions);
}

}  // namespace
}  // namespace tavrel
