#include "core/models/mac_cursor_shape.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavrel {
namespace {

TEST(MacCursorShape, SaneGeometry) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Point hotSpot;
    Size size;
    std::uint8_t scale;
    bool sane;
  };
  const Case cases[] = {
      {"largest", {0, 0}, {256, 256}, 2, true},
      {"hot spot outside the image", {-5, 300}, {32, 32}, 1, true},
      {"too wide", {0, 0}, {256.5, 32}, 2, false},
      {"no height", {0, 0}, {32, 0}, 2, false},
      {"negative width", {0, 0}, {-1, 32}, 2, false},
      {"no pixel scale", {0, 0}, {32, 32}, 0, false},
      {"NaN hot spot", {nan, 0}, {32, 32}, 2, false},
      {"infinite hot spot", {0, inf}, {32, 32}, 2, false},
      {"NaN size", {0, 0}, {nan, 32}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((MacCursorShape{1, c.hotSpot, c.size, c.scale, {}}.hasSaneGeometry()), c.sane);
  }
}

TEST(MacCursorShape, ReferenceDropsOnlyTheImage) {
  const MacCursorShape shape{7, {1, 2}, {16, 24}, 2, {0x89, 0x50}};
  const MacCursorShape reference = shape.reference();
  EXPECT_EQ(reference, (MacCursorShape{7, {1, 2}, {16, 24}, 2, {}}));
  EXPECT_NE(reference, shape);
  const MacCursorShape imageless{7, {1, 2}, {16, 24}, 2, {}};
  EXPECT_EQ(imageless.reference(), imageless);
}

}  // namespace
}  // namespace tavrel
