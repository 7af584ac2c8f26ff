#include "core/models/capture_display_descriptor.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(CaptureDisplayDescriptor, MenuLabel) {
  struct Case {
    const char* name;
    double width, height;
    bool isPrimary;
    const char* label;
  };
  const Case cases[] = {
      {"Studio Display", 2560, 1440, true, "Studio Display (Primary) \u00B7 2560\u00D71440"},
      {"Built-in Retina Display", 1512, 982, true, "Built-in Retina Display \u00B7 1512\u00D7982"},
      {"BUILT-IN panel", 1512, 982, true, "BUILT-IN panel \u00B7 1512\u00D7982"},
      {"", 1920.4, 1080.5, true, "Display (Primary) \u00B7 1920\u00D71081"},
      {"Side", 1439.5, 900, false, "Side \u00B7 1440\u00D7900"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureDisplayDescriptor display{1, c.name, c.width, c.height, c.isPrimary, false};
    EXPECT_EQ(display.menuLabel(), c.label);
  }
}

}  // namespace
}  // namespace tavrel
