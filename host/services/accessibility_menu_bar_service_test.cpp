#include "host/services/accessibility_menu_bar_service.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "core/protocol/tavrel_message.h"
#include "platform/accessibility/sim/sim_accessibility.h"
#include "platform/workspace/sim/sim_workspace.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

constexpr ProcessID kMenuEditor = 801;
constexpr ProcessID kMenuViewer = 802;

// An editor in front and a viewer behind it; the viewer has a File menu with one command and
// one disabled item.
class MenuBarServiceTest : public ::testing::Test {
 protected:
  MenuBarServiceTest() {
    workspace->add({kMenuEditor, "org.example.Editor", "Editor", ActivationPolicy::regular});
    workspace->add({kMenuViewer, "org.example.Viewer", "Viewer", ActivationPolicy::regular});
    workspace->activate(kMenuEditor);
    auto app = ax->makeElement(kMenuViewer, "AXApplication");
    ax->setApplication(kMenuViewer, app);
    auto bar = ax->makeElement(kMenuViewer, "AXMenuBar");
    ax->setValue(app, "AXMenuBar", bar);
    for (const char* title : {"", "File"}) {
      auto top = ax->makeElement(kMenuViewer, "AXMenuBarItem");
      ax->setValue(top, "AXTitle", std::string(title));
      ax->addChild(bar, top);
      menu = ax->makeElement(kMenuViewer, "AXMenu");
      ax->addChild(top, menu);
    }
    for (const auto& [title, enabled] : {std::pair{"Open", true}, std::pair{"Print", false}}) {
      auto item = ax->makeElement(kMenuViewer, "AXMenuItem");
      ax->setValue(item, "AXTitle", std::string(title));
      ax->setValue(item, "AXEnabled", enabled);
      ax->setAction(item, "AXPress", [this] {
        ++presses;
        return AXError::success;
      });
      ax->addChild(menu, item);
    }
    service = AccessibilityMenuBarService::make({scheduler, scheduler, workspace, ax, &scheduler, {}});
    service->send = [this](const TavrelMessage& message, HostClientID) { sent.push_back(message); };
    service->activate = [this](const std::string& bundleID, bool launch) {
      activated.push_back(bundleID + (launch ? " launch" : ""));
    };
  }
  ~MenuBarServiceTest() override { onMain([&] { service.reset(); }); }

  template <class F>
  void onMain(F&& body) {
    scheduler.post([&] { body(); });
    scheduler.runUntilIdle();
  }

  ManualScheduler scheduler;
  std::shared_ptr<SimWorkspace> workspace = std::make_shared<SimWorkspace>();
  std::shared_ptr<SimAccessibility> ax = std::make_shared<SimAccessibility>(scheduler);
  AXElement menu;
  std::shared_ptr<AccessibilityMenuBarService> service;
  std::vector<TavrelMessage> sent;
  std::vector<std::string> activated;
  int presses = 0;
  HostClientID client{Uuid::random()};
  testing::LogCapture log;
};

TEST_F(MenuBarServiceTest, ReadingsAreRefusedWithTheirReasons) {
  struct Case {
    std::function<void()> arrange;
    std::string bundleID;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {[&] { service->isScreenLocked = [] { return true; }; }, "org.example.Viewer",
       "Your computer is locked. Unlock it first, then open Menus again."},
      {[&] { ax->setTrusted(false); }, "org.example.Viewer",
       "Tavrel on the computer can’t reach the desktop’s accessibility bus (AT-SPI) to read menus. Install "
       "at-spi2-core there and log in again."},
      {[] {}, "org.example.Gone", "That app is no longer open on the computer."},
  };
  for (const auto& c : cases) {
    service->isScreenLocked = nullptr;
    ax->setTrusted(true);
    sent.clear();
    c.arrange();
    onMain([&] { service->readMenuBar(c.bundleID, client); });
    ASSERT_EQ(sent.size(), 1u) << c.reason;
    EXPECT_EQ(*sent[0].getIf<msg::HostMenuBar>(), (msg::HostMenuBar{HostMenuBar{c.bundleID, "", {}, c.reason}}));
  }
  EXPECT_EQ(log.count("TavrelMac:menus read id=org.example.Gone refused peer=" + client.shortID() +
                      " — That app is no longer open on the computer."),
            1u);
}

TEST_F(MenuBarServiceTest, ReadingNamesTheApplicationAndLogsWhatItRead) {
  onMain([&] { service->readMenuBar("org.example.Viewer", client); });
  ASSERT_EQ(sent.size(), 1u);
  const auto& bar = sent[0].getIf<msg::HostMenuBar>()->menuBar;
  EXPECT_EQ(bar.appName, "Viewer");
  ASSERT_EQ(bar.menus.size(), 1u);
  EXPECT_EQ(bar.menus[0].children.size(), 2u);
  EXPECT_EQ(log.count("TavrelMac:menus read id=org.example.Viewer menus=1 items=3 ms=0 truncated=0 front=0 peer=" +
                      client.shortID()),
            1u);
}

TEST_F(MenuBarServiceTest, ABackgroundApplicationIsBroughtForwardAndPressedAfterThePause) {
  onMain([&] { service->pressItem("org.example.Viewer", {1, 0}, {"File", "Open"}, client); });
  EXPECT_EQ(activated, (std::vector<std::string>{"org.example.Viewer"}));
  scheduler.advance(0.34);
  EXPECT_EQ(presses, 0);
  scheduler.advance(0.02);
  EXPECT_EQ(presses, 1);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(log.count("outcome=pressed ms=0 activated=1 peer=" + client.shortID()), 1u);
  EXPECT_EQ(log.count("path=1.0 item=File › Open"), 1u);
}

TEST_F(MenuBarServiceTest, PressesThatDoNotGoThroughAnswerWhy) {
  workspace->activate(kMenuViewer);
  struct Case {
    std::vector<std::uint16_t> path;
    std::vector<std::string> titles;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{1, 1}, {"File", "Print"}, "“Print” isn’t available in Viewer right now."},
      {{1}, {"File"}, "“File” isn’t a command Tavrel can choose."},
      {{1, 0}, {"File", "Gone"}, "Viewer’s menus have changed since they were read. Open Menus again to see them as they are now."},
      {{}, {}, "“” isn’t a command Tavrel can choose."},
  };
  for (const auto& c : cases) {
    sent.clear();
    onMain([&] { service->pressItem("org.example.Viewer", c.path, c.titles, client); });
    ASSERT_EQ(sent.size(), 1u) << c.reason;
    const auto& state = *sent[0].getIf<msg::MenuItemState>();
    EXPECT_EQ(state.reason, c.reason);
    EXPECT_EQ(state.title, c.titles.empty() ? "" : c.titles.back());
  }
  EXPECT_TRUE(activated.empty());
  EXPECT_EQ(presses, 0);
  EXPECT_EQ(AccessibilityMenuBarService::reason(HostMenuBarReader::PressOutcome::failedWith(AXError::cannotComplete),
                                                "Open", "Viewer"),
            "Viewer did not accept “Open”.");
}

}  // namespace
}  // namespace tavrel
