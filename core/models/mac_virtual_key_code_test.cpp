#include "core/models/mac_virtual_key_code.h"

#include <gtest/gtest.h>

#include <set>

namespace tavrel {
namespace {

TEST(MacVirtualKeyCode, MapsKeyboardUsagesToMacKeyCodes) {
  struct Case {
    const char* key;
    std::uint32_t usage;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"A", 0x04, 0},          {"Z", 0x1D, 6},           {"1", 0x1E, 18},         {"0", 0x27, 29},
      {"Return", 0x28, 36},    {"Escape", 0x29, 53},     {"Backspace", 0x2A, 51}, {"Space", 0x2C, 49},
      {"Caps Lock", 0x39, 57}, {"F1", 0x3A, 122},        {"F12", 0x45, 111},      {"Insert", 0x49, 114},
      {"Down", 0x51, 125},     {"Num Lock", 0x53, 71},   {"keypad .", 0x63, 65},  {"left Control", 0xE0, 59},
      {"left Command", 0xE3, 55}, {"right Command", 0xE7, 54},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MacVirtualKeyCode::fromHIDUsage(c.usage), c.code) << c.key;
  }
}

TEST(MacVirtualKeyCode, HasOneHundredDistinctCodesAndNothingElse) {
  std::set<std::uint16_t> codes;
  int mapped = 0;
  for (std::uint32_t usage = 0; usage <= 0xFFFF; ++usage) {
    if (auto code = MacVirtualKeyCode::fromHIDUsage(usage)) {
      ++mapped;
      codes.insert(*code);
    }
  }
  EXPECT_EQ(mapped, 100);
  EXPECT_EQ(codes.size(), 100u);

  for (std::uint32_t usage : {0x00u, 0x03u, 0x32u, 0x46u, 0x47u, 0x48u, 0x64u, 0xDFu, 0xE8u, 0x70004u,
                              0xFFFFFFFFu}) {
    EXPECT_FALSE(MacVirtualKeyCode::fromHIDUsage(usage)) << std::hex << usage;
  }
}

}  // namespace
}  // namespace tavrel
