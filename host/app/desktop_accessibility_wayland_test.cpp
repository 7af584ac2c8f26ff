// The desktop's applications, windows, menus, context menus and text focus on a GNOME Wayland
// session of the test's own (headless mutter with its accessibility bus), where no X client
// sees the windows: everything comes from the bus, read by the host's services as on X11, with
// the GTK 3 test application as a Wayland client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "host/app/desktop_accessibility_fixture.h"
#include "host/input/text_input_focus_service.h"
#include "host/services/accessibility_menu_bar_service.h"
#include "platform/accessibility/linux/atspi_accessibility.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/input/linux/mutter_event_poster.h"
#include "platform/workspace/linux/atspi_workspace.h"
#include "tests/support/accessibility_desktop.h"
#include "tests/support/pump.h"
#include "tests/support/wayland_seat_priming.h"

namespace tavrel {
namespace {

using testing::AccessibilityDesktop;

constexpr double kWidth = 1280;
constexpr double kHeight = 800;

class WaylandAccessibilityTest : public testing::DesktopAccessibilityTest {
 protected:
  static void SetUpTestSuite() {
    suite_.start(true);
    if (suite_.skipReason()) return;
    // A headless compositor gives the seat its pointer and keyboard with a remote-desktop
    // session's; the window is the active one once a click of it arrived.
    displays_ = std::make_shared<SimDisplayRegistry>(std::vector<DisplayRecord>{
        SimDisplayRegistry::makeRecord(1, "Meta-0", DisplayRect{0, 0, kWidth, kHeight})});
    poster_ = MutterEventPoster::open(*displays_, suite_.desktop()->mutter()->busAddress());
    primed_ = poster_ &&
              testing::primeAccessibilityApp(*poster_, *suite_.desktop(), InputPoint{kWidth / 2, kHeight * 3 / 4});
    // The registry is started by the bus when first asked, and on a loaded machine may take
    // longer than one open's wait to answer.
    testing::waitUntil([] { return (bus_ = AtspiDesktop::open(suite_.desktop()->busAddress())) != nullptr; });
    // The toolkit puts the window on the bus a while after it is shown.
    registered_ = bus_ && testing::waitUntil([] {
      const auto app = bus_->application(suite_.desktop()->appPid(), 0.5);
      return app && !bus_->windows(*app, 0.5).empty();
    });
  }
  static void TearDownTestSuite() {
    bus_.reset();
    poster_.reset();
    suite_.stop();
  }

  void SetUp() override {
    if (suite_.skipReason()) {
      if (testing::runningUnderContinuousIntegration()) FAIL() << *suite_.skipReason();
      GTEST_SKIP() << *suite_.skipReason();
    }
    desktop_ = suite_.desktop();
    ASSERT_TRUE(primed_) << "the window never heard the session's click\n" << desktop_->output();
    ASSERT_TRUE(bus_) << "the accessibility bus did not answer";
    ASSERT_TRUE(registered_) << "the application's window never reached the bus";
    ax_ = std::make_shared<AtspiAccessibility>(bus_);
    workspace_ = std::make_shared<AtspiWorkspace>(bus_);
  }

  static inline testing::SuiteAccessibilityDesktop suite_;
  static inline std::shared_ptr<SimDisplayRegistry> displays_;
  static inline std::unique_ptr<MutterEventPoster> poster_;
  static inline bool primed_ = false;
  static inline std::shared_ptr<AtspiDesktop> bus_;
  static inline bool registered_ = false;
  AccessibilityDesktop* desktop_ = nullptr;
  std::shared_ptr<AtspiAccessibility> ax_;
  std::shared_ptr<AtspiWorkspace> workspace_;
};

TEST_F(WaylandAccessibilityTest, TheApplicationsAndTheirWindowsComeFromTheBus) {
  const auto apps = workspace_->runningApplications();
  const auto app = std::ranges::find(apps, desktop_->appPid(), &RunningApplication::pid);
  ASSERT_NE(app, apps.end());
  EXPECT_EQ(*app, (RunningApplication{desktop_->appPid(), "MenuTest", "MenuTest", ActivationPolicy::regular}));
  const auto front = workspace_->frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->pid, desktop_->appPid());
  const auto active = workspace_->activeWindow();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->pid, desktop_->appPid());
  EXPECT_FALSE(active->frame) << "a Wayland window does not know where it is";

  const auto windows = workspace_->windowList();
  const auto listed = std::ranges::find(windows, "MenuTest", &ListedWindow::owner);
  ASSERT_NE(listed, windows.end());
  EXPECT_EQ(listed->window, active->window);
  EXPECT_TRUE(listed->normal);
  EXPECT_FALSE(listed->placed);
  EXPECT_EQ(listed->frame, (DisplayRect{0, 0, kWidth, kHeight})) << "the maximised window's size";

  // The accessibility tree answers the same windows, by their titles.
  const AXElement element = ax_->application(desktop_->appPid());
  const auto axWindows = axChildren(*ax_, element, "AXWindows");
  ASSERT_EQ(axWindows.size(), 1u);
  EXPECT_EQ(axString(*ax_, axWindows[0], "AXTitle"), "Menu Test");
  EXPECT_EQ(axString(*ax_, axElement(*ax_, element, "AXFocusedWindow"), "AXTitle"), "Menu Test");
  EXPECT_EQ(axSize(*ax_, axWindows[0], "AXSize"), (AXSize{kWidth, kHeight}));
  EXPECT_FALSE(axPoint(*ax_, axWindows[0], "AXPosition")) << "no position in the window's own coordinates";
  EXPECT_FALSE(ax_->elementAtPosition(ax_->systemWide(), 100, 100)) << "nothing tells which window is at a point";
}

TEST_F(WaylandAccessibilityTest, TheClientGetsTheFrontApplicationsMenusAndPressesAnItem) {
  auto service = AccessibilityMenuBarService::make({scheduler_, scheduler_, workspace_, ax_, nullptr, {}});
  service->send = [this](const TavrelMessage& message, HostClientID) { sent_.push_back(message); };
  onMain([&] { service->readMenuBar("", client_); });
  ASSERT_TRUE(runUntil([&] { return !sent_.empty(); }, 0.05));
  const auto* answer = sent_[0].getIf<msg::HostMenuBar>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->menuBar.reason, "");
  EXPECT_EQ(answer->menuBar.appName, "MenuTest");
  EXPECT_EQ(titles(answer->menuBar.menus), (std::vector<std::string>{"File", "Edit", "Window"}));
  // The Window menu lists the application's window.
  const auto windows = answer->menuBar.windowList();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].title(), "Menu Test");
  onMain([&] { service->pressItem("", {1, 0}, {"File", "New Note"}, client_); });
  EXPECT_TRUE(desktop_->awaitLine("pressed New Note"));
  scheduler_.runUntilIdle();
  EXPECT_EQ(sent_.size(), 1u) << "a press that went through answers nothing";
  onMain([&] { service.reset(); });
}

// The toolkit's focus events reach an observer, and the text focus follows the entry.
TEST_F(WaylandAccessibilityTest, TextFocusFollowsTheEntryFromTheToolkitsEvents) {
  desktop_->command("focus button");
  ASSERT_TRUE(desktop_->awaitLine("focused button"));
  std::vector<std::string> heard;
  auto observer = ax_->createObserver(desktop_->appPid(), [&](const AXElement& element, const std::string& name) {
    heard.push_back(name + " " + axString(*ax_, element, "AXRole").value_or("?"));
  });
  ASSERT_TRUE(observer);
  EXPECT_EQ((*observer)->addNotification(ax_->application(desktop_->appPid()), "AXFocusedUIElementChanged"),
            AXError::success);
  (*observer)->schedule(scheduler_);

  auto focus = TextInputFocusService::make({scheduler_, scheduler_, workspace_, ax_});
  std::vector<bool> published;
  focus->onTextInputFocusChange = [&](bool focused) { published.push_back(focused); };
  onMain([&] { focus->start(); });
  desktop_->command("focus entry");
  EXPECT_TRUE(runUntil([&] { return !published.empty() && published.back(); }, 0.4));
  EXPECT_TRUE(testing::pumpUntil(scheduler_, [&] {
    return std::ranges::find(heard, "AXFocusedUIElementChanged AXTextField") != heard.end();
  })) << ::testing::PrintToString(heard);
  desktop_->command("focus button");
  EXPECT_TRUE(runUntil([&] { return !published.empty() && !published.back(); }, 0.4));
  (*observer)->unschedule();
  onMain([&] {
    focus->stop();
    focus.reset();
  });
}

// The pop-up window takes the keyboard from the frame while it is open; its application stays
// the front one, whose menu the client is sent.
TEST_F(WaylandAccessibilityTest, ARightClickedMenuIsMirroredPressedAndClosed) {
  expectAContextMenuMirroredPressedAndClosed(*desktop_, workspace_, ax_);
}

}  // namespace
}  // namespace tavrel
