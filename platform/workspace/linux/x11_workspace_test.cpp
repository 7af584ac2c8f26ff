#include "platform/workspace/linux/x11_workspace.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "platform/accessibility/linux/x11_accessibility.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/x11_client_window.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using ::testing::ElementsAre;
using testing::X11ClientWindow;
using testing::XvfbServer;

// A private X server without a window manager; the test plays one by setting the root's
// _NET_ACTIVE_WINDOW.
class X11WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start();
    if (!server_) TAVREL_MISSING_PART() << "Xvfb is not available";
    desktop_ = X11Desktop::open(server_->displayName());
    ASSERT_TRUE(desktop_);
    workspace_ = std::make_shared<X11Workspace>(desktop_);
  }

  std::unique_ptr<X11ClientWindow> window(std::int32_t pid, const std::string& windowClass, int x = 100, int y = 120) {
    auto w = X11ClientWindow::make(server_->displayName(), {pid, windowClass, x, y, 400, 300});
    EXPECT_TRUE(w);
    return w;
  }

  ManualScheduler main_;
  std::optional<XvfbServer> server_;
  std::shared_ptr<X11Desktop> desktop_;
  std::shared_ptr<X11Workspace> workspace_;
};

TEST_F(X11WorkspaceTest, TheFrontmostApplicationOwnsTheActiveWindowAndActivationsAreNoticed) {
  auto editor = window(7001, "Editor");
  auto other = window(7002, "Other", 500, 50);
  std::vector<ProcessID> activated;
  auto subscription = workspace_->onActivate(main_, [&](const RunningApplication& app) { activated.push_back(app.pid); });

  editor->makeActive();
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return activated.size() == 1; }));
  EXPECT_EQ(workspace_->frontmostApplication(),
            (RunningApplication{7001, "Editor", "Editor", ActivationPolicy::regular}));
  EXPECT_EQ(workspace_->activeWindow(), (ActiveWindow{editor->id(), 7001, DisplayRect{100, 120, 400, 300}}));

  other->makeActive();
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return activated.size() == 2; }));
  EXPECT_THAT(activated, ElementsAre(7001, 7002));
  EXPECT_THAT(workspace_->runningApplications(),
              ElementsAre(RunningApplication{7001, "Editor", "Editor", ActivationPolicy::regular},
                          RunningApplication{7002, "Other", "Other", ActivationPolicy::regular}));

  // An ended subscription hears nothing more; the notice that shows it reaches a live one.
  subscription.reset();
  std::vector<ProcessID> heardLater;
  auto later = workspace_->onActivate(main_, [&](const RunningApplication& app) { heardLater.push_back(app.pid); });
  editor->makeActive();
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return heardLater.size() == 1; }));
  EXPECT_THAT(heardLater, ElementsAre(7001));
  EXPECT_THAT(activated, ElementsAre(7001, 7002));
}

TEST_F(X11WorkspaceTest, HideIconifiesEveryWindowOfTheApplicationAndQuitAsksThemToClose) {
  auto first = window(7001, "Editor");
  auto second = window(7001, "Editor", 600, 100);
  auto other = window(7002, "Other", 300, 400);

  EXPECT_TRUE(workspace_->hide(7001));
  EXPECT_FALSE(first->isMapped());
  EXPECT_FALSE(second->isMapped());
  EXPECT_TRUE(other->isMapped());
  EXPECT_TRUE(desktop_->isMinimized(first->id()));
  EXPECT_FALSE(desktop_->isMinimized(other->id()));

  EXPECT_TRUE(workspace_->terminate(7002));
  EXPECT_TRUE(testing::waitUntil([&] {
    other->pump();
    return other->isDestroyed();
  }));
  EXPECT_FALSE(workspace_->application(7002).has_value());
  EXPECT_FALSE(workspace_->terminate(7999));
  EXPECT_FALSE(workspace_->hide(7999));
}

TEST_F(X11WorkspaceTest, TheWindowListNamesEachShownWindowWithItsFrameAndLeavesMinimisedOnesOut) {
  auto editor = window(7001, "Editor", 10, 20);
  auto hidden = window(7001, "Editor", 600, 100);
  auto other = window(7002, "Other", 300, 400);
  ASSERT_TRUE(desktop_->iconify(hidden->id()));
  ASSERT_TRUE(testing::waitUntil([&] { return desktop_->isMinimized(hidden->id()); }));

  EXPECT_THAT(workspace_->windowList(),
              ElementsAre(ListedWindow{editor->id(), "Editor", DisplayRect{10, 20, 400, 300}, true},
                          ListedWindow{other->id(), "Other", DisplayRect{300, 400, 400, 300}, true}));
}

// The desktops a window manager keeps, as it announces them on the root window: none before it
// says, and nonsense counts are no count.
TEST_F(X11WorkspaceTest, TheDesktopCountIsTheWindowManagersNumberOfDesktops) {
  EXPECT_EQ(workspace_->desktopCount(), std::nullopt);
  Display* display = XOpenDisplay(server_->displayName().c_str());
  ASSERT_NE(display, nullptr);
  auto announce = [&](unsigned long count) {
    XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_NUMBER_OF_DESKTOPS", False),
                    XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&count), 1);
    XSync(display, False);
  };
  announce(4);
  EXPECT_EQ(workspace_->desktopCount(), 4);
  announce(0);
  EXPECT_EQ(workspace_->desktopCount(), std::nullopt);
  announce(1u << 20);
  EXPECT_EQ(workspace_->desktopCount(), std::nullopt);
  XCloseDisplay(display);
}

// Without a window manager the workspace does what one would: the window is mapped on top,
// takes the focus and is named the active one.
TEST_F(X11WorkspaceTest, BringingForwardActivatesTheTopWindowAndShowingWindowsMapsThemAll) {
  auto first = window(7001, "Editor");
  auto second = window(7001, "Editor", 600, 100);
  auto other = window(7002, "Other", 300, 400);
  other->makeActive();

  EXPECT_TRUE(workspace_->bringForward(7001));
  EXPECT_EQ(workspace_->frontmostApplication()->pid, 7001);
  EXPECT_EQ(desktop_->activeWindow(), second->id()) << "the topmost of its windows";

  ASSERT_TRUE(workspace_->hide(7001));
  other->makeActive();
  EXPECT_TRUE(workspace_->showWindows(7001));
  EXPECT_TRUE(first->isMapped());
  EXPECT_TRUE(second->isMapped());
  EXPECT_EQ(workspace_->frontmostApplication()->pid, 7001);
  EXPECT_FALSE(desktop_->isMinimized(first->id()));

  EXPECT_FALSE(workspace_->bringForward(7999));
  EXPECT_FALSE(workspace_->showWindows(7999));
}

TEST_F(X11WorkspaceTest, WindowsAnswerThroughAccessibility) {
  auto editor = window(7001, "Editor", 40, 60);
  editor->makeActive();
  X11Accessibility ax(desktop_);
  const auto app = ax.application(7001);
  const auto focused = axElement(ax, app, "AXFocusedWindow");
  ASSERT_TRUE(focused);
  EXPECT_EQ(axPoint(ax, focused, "AXPosition"), (AXPoint{40, 60}));
  EXPECT_EQ(axSize(ax, focused, "AXSize"), (AXSize{400, 300}));
  EXPECT_EQ(axString(ax, focused, "AXRole"), "AXWindow");
  EXPECT_EQ(ax.processID(focused), 7001);
  // No menu bar, and without a window manager no zoom and no full screen.
  EXPECT_EQ(axElement(ax, app, "AXMenuBar"), nullptr);
  EXPECT_EQ(axBool(ax, axElement(ax, focused, "AXZoomButton"), "AXEnabled"), false);
  EXPECT_EQ(ax.isAttributeSettable(focused, "AXFullScreen"), false);
  EXPECT_EQ(ax.isAttributeSettable(focused, "AXPosition"), true);

  const auto hit = ax.elementAtPosition(ax.systemWide(), 50, 70);
  ASSERT_TRUE(hit);
  EXPECT_EQ(ax.processID(*hit), 7001);
  EXPECT_FALSE(ax.elementAtPosition(ax.systemWide(), 1000, 700).has_value());

  EXPECT_EQ(ax.setAttribute(focused, "AXPosition", AXPoint{200, 210}), AXError::success);
  EXPECT_EQ(axPoint(ax, focused, "AXPosition"), (AXPoint{200, 210}));
  EXPECT_EQ(ax.performAction(axElement(ax, focused, "AXCloseButton"), "AXPress"), AXError::success);
  ASSERT_TRUE(testing::waitUntil([&] {
    editor->pump();
    return editor->isDestroyed();
  }));
  EXPECT_FALSE(axString(ax, focused, "AXRole").has_value());
}

}  // namespace
}  // namespace tavrel
