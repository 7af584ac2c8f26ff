// The host program on a desktop of the test's own with its accessibility bus and the GTK test
// application in front: the reference client reads the application's menu bar, presses an
// item and the application sees it; a disabled item is answered with why nothing happened.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/program_runs.h"
#include "tests/support/accessibility_desktop.h"
#include "tests/support/missing_part.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {
namespace menus_e2e {

using testing::AccessibilityDesktop;
using testing::HostProgram;

class MenusProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AccessibilityDesktop::start(dir.path() / "desktop");
    if (!started) TAVREL_MISSING_PART() << started.error();
    desktop.emplace(std::move(*started));
    ASSERT_TRUE(desktop->startApp()) << desktop->output();
    desktop->command("focus entry");
    ASSERT_TRUE(desktop->awaitLine("focused entry")) << desktop->output();
    host.emplace(dir.path() / "home", dir.path(),
                 HostProgram::Options{.display = desktop->displayName(), .environment = desktop->environment()});
    port = host->port();
    ASSERT_TRUE(port) << host->log();
    testing::pairNearby(*host, *port, identity, dir.path() / "pair.out");
  }

  // A client that views the screen and then runs `script` (a file of input commands).
  testing::ClientProgram phone(const std::string& script) {
    const auto path = dir.path() / "menus.script";
    std::ofstream(path) << script;
    return testing::ClientProgram(dir.path() / "phone.out",
                                  {"127.0.0.1", std::to_string(*port), "--identity", identity.string(), "--name",
                                   "Test Phone", "--input", path.string(), "--seconds", "60"});
  }

  testing::TempDir dir;
  std::filesystem::path identity = dir.path() / "identity";
  std::optional<AccessibilityDesktop> desktop;
  std::optional<HostProgram> host;
  std::optional<std::uint16_t> port;
};

TEST_F(MenusProgram, TheClientReadsTheMenuBarAndPressesAnItemTheApplicationSees) {
  auto client = phone("menu-bar MenuTest\nmenu-press MenuTest 1.0 \"File\" \"New Note\"\n"
                      "menu-press MenuTest 1.1 \"File\" \"Disabled Thing\"\n");
  ASSERT_TRUE(client.shows("menu item 1.3.1 File > Open Recent > Beta")) << client.out() << host->log();
  EXPECT_TRUE(client.shows("menu bar app=")) << client.out();
  EXPECT_TRUE(client.shows("menu item 3.2 Window > Right (disabled)")) << client.out();
  EXPECT_TRUE(desktop->awaitLine("pressed New Note", 90)) << desktop->output() << host->log();
  EXPECT_TRUE(client.shows("title=Disabled Thing reason=")) << client.out() << host->log();
  EXPECT_EQ(desktop->output().find("pressed Disabled Thing"), std::string::npos);
  client.stop();
  EXPECT_EQ(client.exitCode(), std::optional<int>(0)) << client.out() << host->log();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

// A right click in the application opens its context menu; with mirroring on, the client is
// sent the menu (its items, with the token that names it), presses an item the application
// then sees, and hears that the menu closed.
TEST_F(MenusProgram, AContextMenuOpenedByTheClientsRightClickIsMirroredAndPressed) {
  // The application's lower area opens the menu; the window lies at the display's corner.
  auto client = phone("context-menus on\nmove 200 220\nclick right\nawait hostContextMenu 30\n"
                      "context-press 1 \"Open in New Tab\"\nawait contextMenuClosed 30\n");
  ASSERT_TRUE(client.shows("received hostContextMenu (sealed): context menu token=")) << client.out() << host->log();
  EXPECT_TRUE(client.shows("\ncontext item 0 Copy Link\ncontext item 1 Open in New Tab\n")) << client.out();
  EXPECT_TRUE(desktop->awaitLine("pressed Open in New Tab", 90)) << desktop->output() << host->log();
  EXPECT_TRUE(client.shows("received contextMenuClosed (sealed): context menu closed token=")) << client.out();
  EXPECT_TRUE(client.shows("input script finished")) << client.out();
  EXPECT_EQ(desktop->output().find("pressed Copy Link"), std::string::npos);
  client.stop();
  EXPECT_EQ(client.exitCode(), std::optional<int>(0)) << client.out() << host->log();
  EXPECT_EQ(host->terminate(), 0) << host->log();
}

}  // namespace menus_e2e
}  // namespace
}  // namespace tavrel
