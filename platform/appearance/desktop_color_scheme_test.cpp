#include "platform/appearance/desktop_color_scheme.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <optional>

#include "tests/support/bus_stand_in.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using testing::BusStandIn;

// A stand-in desktop portal on a session bus of the test's own answers the appearance setting
// as the portals do: a variant, which some wrap in a second variant.
TEST(DesktopColorScheme, ReadsThePortalsAppearanceSettingInEitherWrapping) {
  testing::TempDir folder;
  auto bus = testing::PrivateSessionBus::start(folder.path());
  if (!bus) GTEST_SKIP() << bus.error();
  EXPECT_EQ(readDesktopColorScheme(bus->address()), std::nullopt) << "no portal answers";

  auto portal = BusStandIn::connect(bus->address());
  ASSERT_TRUE(portal);
  ASSERT_TRUE(portal->own("org.freedesktop.portal.Desktop"));
  std::atomic<std::uint32_t> scheme = 1;
  std::atomic<bool> doubleWrapped = false;
  portal->addMethod("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "Read",
                    [&](sd_bus_message* call) {
                      const char* space = nullptr;
                      const char* key = nullptr;
                      if (sd_bus_message_read(call, "ss", &space, &key) < 0 ||
                          std::string(space) != "org.freedesktop.appearance" || std::string(key) != "color-scheme") {
                        return sd_bus_reply_method_errorf(call, "org.freedesktop.portal.Error.NotFound", "no such key");
                      }
                      return doubleWrapped ? sd_bus_reply_method_return(call, "v", "v", "u", scheme.load())
                                           : sd_bus_reply_method_return(call, "v", "u", scheme.load());
                    });
  const struct {
    std::uint32_t value;
    bool wrapped;
    DesktopColorScheme expected;
  } cases[] = {{1, false, DesktopColorScheme::dark},
               {2, false, DesktopColorScheme::light},
               {0, false, DesktopColorScheme::noPreference},
               {1, true, DesktopColorScheme::dark},
               {2, true, DesktopColorScheme::light}};
  for (const auto& c : cases) {
    scheme = c.value;
    doubleWrapped = c.wrapped;
    EXPECT_EQ(readDesktopColorScheme(bus->address()), c.expected) << c.value << (c.wrapped ? " wrapped" : "");
  }
}

}  // namespace
}  // namespace tavrel
