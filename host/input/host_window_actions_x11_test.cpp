#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "host/input/host_window_actions.h"
#include "platform/accessibility/linux/x11_accessibility.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/workspace/linux/x11_workspace.h"
#include "tests/support/log_capture.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/x11_client_window.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::X11ClientWindow;
using testing::XvfbServer;

// Window actions on a private X server without a window manager, its 1280 x 800 screen seen as
// two displays side by side.
class WindowActionsX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start();
    if (!server_) TAVREL_MISSING_PART() << "Xvfb is not available";
    auto desktop = X11Desktop::open(server_->displayName());
    ASSERT_TRUE(desktop);
    workspace_ = std::make_shared<X11Workspace>(desktop);
    ax_ = std::make_shared<X11Accessibility>(desktop);
    displays_ = std::make_shared<SimDisplayRegistry>(std::vector<DisplayRecord>{
        SimDisplayRegistry::makeRecord(1, "Left", {0, 0, 640, 800}),
        SimDisplayRegistry::makeRecord(2, "Right", {640, 0, 640, 800})});
    service_ = HostWindowActions::make({main_, main_, workspace_, ax_, displays_});
    service_->report = [this](HostClientID, const std::string&, const std::string& title, const std::string& message) {
      reports_.push_back(title + ": " + message);
    };
    editor_ = X11ClientWindow::make(server_->displayName(), {7001, "Editor", 40, 60, 400, 300});
    ASSERT_TRUE(editor_);
    editor_->makeActive();
  }
  void TearDown() override {
    service_.reset();
    main_.runUntilIdle();
  }

  void perform(MacWindowAction action, std::uint32_t display = 0) {
    main_.post([&] { service_->perform(msg::WindowAction{rawValue(action), "Editor", display}, client_); });
    main_.runUntilIdle();
  }

  ManualScheduler main_;
  std::optional<XvfbServer> server_;
  std::shared_ptr<X11Workspace> workspace_;
  std::shared_ptr<X11Accessibility> ax_;
  std::shared_ptr<SimDisplayRegistry> displays_;
  std::shared_ptr<HostWindowActions> service_;
  std::unique_ptr<X11ClientWindow> editor_;
  HostClientID client_{Uuid::random()};
  std::vector<std::string> reports_;
  testing::LogCapture log_;
};

TEST_F(WindowActionsX11Test, MoveToTheOtherMonitorAndFindTheFrontWindowsDisplay) {
  EXPECT_EQ(HostWindowActions::displayContainingFrontWindow(7001, *ax_, *displays_), 1u);
  perform(MacWindowAction::moveToDisplay, 2);
  main_.advance(0.1);
  EXPECT_THAT(reports_, IsEmpty());
  EXPECT_TRUE(log_.contains("TavrelMac:window moveToDisplay 2 id=Editor ok peer="));
  // Its place kept: 40 / (640 - 400) of the room across, 60 / (800 - 300) down.
  EXPECT_EQ(workspace_->activeWindow()->frame, (DisplayRect{680, 60, 400, 300}));
  EXPECT_EQ(HostWindowActions::displayContainingFrontWindow(7001, *ax_, *displays_), 2u);
}

TEST_F(WindowActionsX11Test, MinimizeIconifiesTheFrontWindow) {
  perform(MacWindowAction::minimize);
  main_.advance(0.1);
  EXPECT_FALSE(editor_->isMapped());
  EXPECT_TRUE(log_.contains("TavrelMac:window minimize id=Editor ok peer="));
  EXPECT_THAT(reports_, IsEmpty());
}

// Without a menu bar the arrangements the window manager can make are made on the window;
// the others say what is missing.
TEST_F(WindowActionsX11Test, ArrangementsWithoutAMenuItemGoToTheWindowManager) {
  perform(MacWindowAction::bottomRight);
  main_.advance(0.1);
  EXPECT_EQ(workspace_->activeWindow()->frame, (DisplayRect{320, 400, 320, 400}));
  perform(MacWindowAction::fill);
  main_.advance(0.1);
  EXPECT_EQ(workspace_->activeWindow()->frame, (DisplayRect{0, 0, 640, 800}));
  EXPECT_TRUE(log_.contains("TavrelMac:window fill id=Editor ok peer="));

  perform(MacWindowAction::leftAndRight);
  perform(MacWindowAction::restore);
  perform(MacWindowAction::zoom);
  perform(MacWindowAction::toggleFullScreen);
  main_.advance(0.1);
  EXPECT_THAT(reports_, ElementsAre("Left & Right: Editor has no Left & Right in its Window menu.",
                                    "Return to Previous Size: Editor has no Return to Previous Size in its Window menu.",
                                    "Zoom: This window can't be zoomed.",
                                    "Full Screen: This window can't go full screen."));
}

TEST_F(WindowActionsX11Test, CloseAndQuitAskTheWindowToGo) {
  perform(MacWindowAction::close);
  ASSERT_TRUE(testing::waitUntil([&] {
    editor_->pump();
    return editor_->isDestroyed();
  }));
  main_.advance(0.1);
  EXPECT_TRUE(log_.contains("TavrelMac:window close id=Editor ok peer="));

  auto other = X11ClientWindow::make(server_->displayName(), {7002, "Other", 700, 100, 300, 200});
  other->makeActive();
  main_.post([&] { service_->perform(msg::WindowAction{rawValue(MacWindowAction::quitApp), "other", 0}, client_); });
  main_.runUntilIdle();
  ASSERT_TRUE(testing::waitUntil([&] {
    other->pump();
    return other->isDestroyed();
  }));
  EXPECT_TRUE(log_.contains("TavrelMac:window quitApp id=Other asked=1 peer="));
  EXPECT_THAT(reports_, IsEmpty());
}

}  // namespace
}  // namespace tavrel
