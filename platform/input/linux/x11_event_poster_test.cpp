#include "platform/input/linux/x11_event_poster.h"

#include <gtest/gtest.h>

#include "platform/input/linux/x11_key_codes.h"

namespace tavrel {
namespace {

TEST(X11EventPoster, WithoutAServerNothingIsPostedAndTheSourceIsUnavailable) {
  X11EventPoster poster(":9999");
  EXPECT_EQ(poster.source().error(), InputPostError::sourceUnavailable);
  MouseEvent move;
  EXPECT_EQ(poster.post(move).error(), InputPostError::sourceUnavailable);
  EXPECT_FALSE(poster.cursorLocation().has_value());
}

struct KeyCase {
  std::uint16_t mac;
  std::optional<std::uint8_t> x;
};

TEST(X11KeyCodes, WireKeyCodesMapToEvdevKeycodes) {
  const KeyCase cases[] = {
      {0, 38},    // A
      {36, 36},   // Return
      {49, 65},   // Space
      {55, 37},   // Command acts as Control
      {59, 37},   // Control
      {58, 64},   // Option is Alt
      {123, 113}, // Left Arrow
      {63, std::nullopt},   // Function has no key here
      {200, std::nullopt},  // outside the table
  };
  for (const auto& c : cases) EXPECT_EQ(X11KeyCodes::fromMacKeyCode(c.mac), c.x) << "mac key " << c.mac;
  EXPECT_TRUE(X11KeyCodes::mediaKeysym(0).has_value());
  EXPECT_FALSE(X11KeyCodes::mediaKeysym(99).has_value());
}

}  // namespace
}  // namespace tavrel
