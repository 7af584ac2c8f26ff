// The menu reader, the menu-bar service, the window actions, the context menus and the text
// focus against a real GTK 3 application on a private desktop with its accessibility bus.
#include <gtest/gtest.h>

#include <chrono>

#include "host/app/desktop_accessibility_fixture.h"
#include "host/input/host_window_actions.h"
#include "host/input/text_input_focus_service.h"
#include "host/services/accessibility_context_menus.h"
#include "host/services/accessibility_menu_bar_service.h"
#include "host/services/host_menu_bar_reader.h"
#include "platform/accessibility/linux/atspi_accessibility.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/workspace/linux/x11_workspace.h"
#include "tests/support/accessibility_desktop.h"
#include "tests/support/log_capture.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

using testing::AccessibilityDesktop;

class AtspiMenusTest : public testing::DesktopAccessibilityTest {
 protected:
  static void SetUpTestSuite() { suite_.start(); }
  static void TearDownTestSuite() { suite_.stop(); }

  void SetUp() override {
    if (suite_.skipReason()) TAVREL_MISSING_PART() << *suite_.skipReason();
    desktop_ = suite_.desktop();
    auto x11 = X11Desktop::open(desktop_->displayName());
    auto bus = AtspiBus::connect(desktop_->busAddress());
    ASSERT_TRUE(x11 && bus);
    ax_ = std::make_shared<AtspiAccessibility>(x11, bus);
    workspace_ = std::make_shared<X11Workspace>(x11);
  }

  static inline testing::SuiteAccessibilityDesktop suite_;
  AccessibilityDesktop* desktop_ = nullptr;
  std::shared_ptr<AtspiAccessibility> ax_;
  std::shared_ptr<X11Workspace> workspace_;
};

TEST_F(AtspiMenusTest, ReaderMirrorsTheApplicationsMenusAndPressesByPath) {
  const auto reading = HostMenuBarReader::readMenus(*ax_, Clock::system(), desktop_->appPid(), "", "Menu Test");
  const auto& menus = reading.menuBar.menus;
  ASSERT_EQ(titles(menus), (std::vector<std::string>{"File", "Edit", "Window"}));
  EXPECT_EQ(menus[0].axIndex, 1);
  const auto& file = menus[0].children;
  ASSERT_EQ(titles(file), (std::vector<std::string>{"New Note", "Disabled Thing", "---", "Open Recent", "Close All"}));
  EXPECT_EQ(file[0].shortcutKey, "N");
  EXPECT_EQ(file[0].modifiers, HostMenuModifiers::command);
  EXPECT_FALSE(file[1].isEnabled);
  EXPECT_FALSE(file[1].isSectionHeader) << "a disabled item just before a separator stays an item";
  EXPECT_EQ(titles(file[3].children), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(file[4].modifiers, HostMenuModifiers::command | HostMenuModifiers::shift);
  const auto& edit = menus[1].children;
  ASSERT_EQ(titles(edit), (std::vector<std::string>{"Word Wrap", "Find"}));
  EXPECT_EQ(edit[0].mark, "✓");
  EXPECT_EQ(edit[1].shortcutKey, "F3");
  EXPECT_TRUE(edit[1].modifiers.isEmpty());
  EXPECT_FALSE(reading.truncated);

  using Outcome = HostMenuBarReader::PressOutcome;
  EXPECT_EQ(HostMenuBarReader::pressMenuBarItem(*ax_, desktop_->appPid(), {1, 3, 1}, {"File", "Open Recent", "Beta"}),
            Outcome::of(Outcome::Kind::pressed));
  EXPECT_TRUE(desktop_->awaitLine("pressed Beta"));
  EXPECT_EQ(HostMenuBarReader::pressMenuBarItem(*ax_, desktop_->appPid(), {1, 1}, {"File", "Disabled Thing"}),
            Outcome::of(Outcome::Kind::disabled));
  EXPECT_EQ(HostMenuBarReader::pressMenuBarItem(*ax_, desktop_->appPid(), {2, 1}, {"Edit", "Find"}),
            Outcome::of(Outcome::Kind::pressed));
  EXPECT_TRUE(desktop_->awaitLine("pressed Find"));
}

TEST_F(AtspiMenusTest, ServiceAnswersAClientWithTheFrontApplicationsMenus) {
  desktop_->command("focus entry");
  ASSERT_TRUE(desktop_->awaitLine("focused entry"));
  auto service = AccessibilityMenuBarService::make({scheduler_, scheduler_, workspace_, ax_, nullptr, {}});
  service->send = [this](const TavrelMessage& message, HostClientID) { sent_.push_back(message); };
  onMain([&] { service->readMenuBar("", client_); });
  ASSERT_TRUE(runUntil([&] { return !sent_.empty(); }, 0.05));
  const auto* answer = sent_[0].getIf<msg::HostMenuBar>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->menuBar.bundleID, "");
  EXPECT_EQ(answer->menuBar.reason, "");
  EXPECT_EQ(titles(answer->menuBar.menus), (std::vector<std::string>{"File", "Edit", "Window"}));
  onMain([&] { service->pressItem("", {1, 0}, {"File", "New Note"}, client_); });
  EXPECT_TRUE(desktop_->awaitLine("pressed New Note"));
  scheduler_.runUntilIdle();
  EXPECT_EQ(sent_.size(), 1u) << "a press that went through answers nothing";
  onMain([&] { service.reset(); });
}

// Window commands go through the application's own Window menu where it has the item, and
// to the window manager where it has none.
TEST_F(AtspiMenusTest, WindowCommandsUseTheApplicationsOwnMenuAndElseTheWindowManager) {
  desktop_->command("focus entry");
  ASSERT_TRUE(desktop_->awaitLine("focused entry"));
  const DisplayRect screen{0, 0, 1024, 768};
  auto displays = std::make_shared<SimDisplayRegistry>(
      std::vector<DisplayRecord>{SimDisplayRegistry::makeRecord(1, "Screen", screen)});
  auto actions = HostWindowActions::make({scheduler_, scheduler_, workspace_, ax_, displays});
  std::vector<std::string> reports;
  actions->report = [&](HostClientID, const std::string&, const std::string& title, const std::string& message) {
    reports.push_back(title + ": " + message);
  };
  testing::LogCapture log;
  const auto perform = [&](MacWindowAction action) {
    onMain([&] { actions->perform(msg::WindowAction{rawValue(action), "", 0}, client_); });
  };
  const auto finished = [&](const std::string& line) {
    return runUntil([&] { return log.contains(line); }, 0.05);
  };

  perform(MacWindowAction::left);
  EXPECT_TRUE(desktop_->awaitLine("pressed Left"));
  EXPECT_TRUE(finished("TavrelMac:window left id="));
  perform(MacWindowAction::minimize);
  EXPECT_TRUE(desktop_->awaitLine("pressed Minimize")) << "the application's own item, not the window manager";
  EXPECT_TRUE(finished("TavrelMac:window minimize id="));
  perform(MacWindowAction::right);
  EXPECT_TRUE(finished("TavrelMac:window right id="));
  EXPECT_EQ(reports, (std::vector<std::string>{"Right: Right is not available for this window."}));

  // No Center item: the window is centred on its display.
  perform(MacWindowAction::center);
  ASSERT_TRUE(finished("TavrelMac:window center id="));
  const auto window = workspace_->activeWindow();
  ASSERT_TRUE(window && window->frame);
  EXPECT_NEAR(window->frame->x + window->frame->width / 2, 512, 1);
  EXPECT_NEAR(window->frame->y + window->frame->height / 2, 384, 1);
  EXPECT_EQ(reports.size(), 1u) << reports.back();
  onMain([&] { actions.reset(); });
}

TEST_F(AtspiMenusTest, TextFocusFollowsAnEditableFieldForReal) {
  auto focus = TextInputFocusService::make({scheduler_, scheduler_, workspace_, ax_});
  std::vector<bool> published;
  focus->onTextInputFocusChange = [&](bool focused) { published.push_back(focused); };
  desktop_->command("focus button");
  ASSERT_TRUE(desktop_->awaitLine("focused button"));
  onMain([&] { focus->start(); });
  desktop_->command("focus entry");
  EXPECT_TRUE(runUntil([&] { return !published.empty() && published.back(); }, 0.4));
  desktop_->command("focus button");
  EXPECT_TRUE(runUntil([&] { return !published.empty() && !published.back(); }, 0.4));
  onMain([&] {
    focus->stop();
    focus.reset();
  });
}

TEST_F(AtspiMenusTest, ARightClickedMenuIsMirroredPressedAndClosed) {
  desktop_->command("focus entry");
  ASSERT_TRUE(desktop_->awaitLine("focused entry"));
  expectAContextMenuMirroredPressedAndClosed(*desktop_, workspace_, ax_);
}

}  // namespace
}  // namespace tavrel
