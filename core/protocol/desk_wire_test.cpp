#include "core/protocol/desk_wire.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(MacDisplayEntry, KindAndFlagsReadLeniently) {
  MacDisplayEntry entry{7, "Studio", 0, 0, 2560, 1440, 5120, 2880, 7, 3, 0x1D};
  EXPECT_EQ(entry.kind(), MacDisplayEntry::Kind::otherDevice);
  EXPECT_FALSE(MacDisplayEntry::kindFromRaw(7));
  EXPECT_EQ(MacDisplayEntry::kindFromRaw(1), MacDisplayEntry::Kind::thisDevice);
  EXPECT_TRUE(entry.isMain());
  EXPECT_FALSE(entry.isUseAsDisplay());
  EXPECT_TRUE(entry.isShownByDevice());
  EXPECT_TRUE(entry.isBuiltIn());
  EXPECT_TRUE(entry.isStandIn());

  entry.flags = 0xE0;
  EXPECT_FALSE(entry.isMain() || entry.isUseAsDisplay() || entry.isShownByDevice() || entry.isBuiltIn() ||
               entry.isStandIn());
}

TEST(MacDisplayEntry, NamesAndCopies) {
  EXPECT_EQ(MacDisplayEntry::addedDisplayName(3), "Tavrel Display 3");
  EXPECT_EQ(MacDisplayEntry::addedDisplayName(0), "Tavrel Display 0");

  const MacDisplayEntry entry{7, "Old", 1, 2, 3, 4, 5, 6, 1, 9, 0x03};
  const MacDisplayEntry renamed = entry.named("New");
  EXPECT_EQ(renamed.name, "New");
  EXPECT_EQ(renamed.flags, 0x03);
  EXPECT_EQ(renamed.kindRaw, 1);
  EXPECT_EQ(renamed.number, 9);
  MacDisplayEntry otherFlags = entry;
  otherFlags.flags = 0x01;
  EXPECT_NE(entry, otherFlags);
}

}  // namespace
}  // namespace tavrel
