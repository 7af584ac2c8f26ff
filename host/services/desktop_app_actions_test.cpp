#include "host/services/desktop_app_actions.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/manual_scheduler.h"
#include "platform/workspace/sim/sim_workspace.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

struct Report {
  std::string bundleID;
  std::string title;
  std::string detail;
  bool operator==(const Report&) const = default;
};

class DesktopAppActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace->add({101, "Gedit", "Text Editor", ActivationPolicy::regular});
    workspace->add({102, "Firefox", "", ActivationPolicy::regular});
    workspace->add({4242, "Tavrel", "Tavrel", ActivationPolicy::regular});  // this process
    workspace->activate(102);
    actions->isScreenLocked = [this] { return locked; };
    actions->report = [this](HostClientID, const std::string& bundleID, const std::string& title,
                             const std::string& detail) { reports.push_back({bundleID, title, detail}); };
    actions->activate = [this](const std::string& bundleID, bool launch) {
      EXPECT_FALSE(launch);
      activations.push_back(bundleID);
      for (const auto& app : workspace->runningApplications()) {
        if (app.bundleIdentifier == bundleID) workspace->bringForward(app.pid);
      }
    };
  }

  void perform(std::uint8_t action, const std::string& bundleID) {
    scheduler.post([&] { actions->perform(action, bundleID, client); });
    scheduler.runUntilIdle();
  }

  ManualScheduler scheduler;
  std::shared_ptr<SimWorkspace> workspace = std::make_shared<SimWorkspace>();
  std::shared_ptr<DesktopAppActions> actions = DesktopAppActions::make(scheduler, workspace);
  HostClientID client{Uuid::random()};
  bool locked = false;
  std::vector<Report> reports;
  std::vector<std::string> activations;
  testing::LogCapture log;
};

TEST_F(DesktopAppActionsTest, AnUnknownActionIsOnlyLogged) {
  perform(0, "Gedit");
  perform(4, "Gedit");
  EXPECT_EQ(log.count("TavrelMac:app action=0 unknown id=Gedit peer=" + client.shortID() + " — ignored"), 1u);
  EXPECT_EQ(log.count("TavrelMac:app action=4 unknown id=Gedit"), 1u);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(workspace->hideRequests().empty());
}

TEST_F(DesktopAppActionsTest, HideMinimisesTheApplicationAndQuitAsksItToClose) {
  perform(1, "Gedit");
  EXPECT_EQ(workspace->hideRequests(), std::vector<ProcessID>{101});
  EXPECT_EQ(log.count("TavrelMac:app hide id=Gedit ok=1 peer="), 1u);
  perform(2, "Gedit");
  EXPECT_EQ(workspace->terminateRequests(), std::vector<ProcessID>{101});
  EXPECT_EQ(log.count("TavrelMac:app quit id=Gedit asked=1 peer="), 1u);
  EXPECT_TRUE(reports.empty());

  // An application that does not take the request is reported by its name, else its identifier.
  workspace->add({102, "Firefox", "", ActivationPolicy::regular}, {.terminate = false});
  perform(2, "Firefox");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports.back(), (Report{"Firefox", "Quit Firefox", "Firefox did not quit."}));
}

TEST_F(DesktopAppActionsTest, RefusalsAreToldAndLogged) {
  locked = true;
  perform(2, "Nothing.Running");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports.back(), (Report{"Nothing.Running", "Quit", "The computer is locked."}));
  EXPECT_EQ(log.count("TavrelMac:app quit id=Nothing.Running refused peer=" + client.shortID() + " — screen locked"), 1u);
  locked = false;

  perform(1, "Nothing.Running");
  EXPECT_EQ(log.count("TavrelMac:app hide miss id=Nothing.Running"), 1u);
  EXPECT_EQ(reports.size(), 1u);

  perform(1, "Tavrel");
  EXPECT_EQ(reports.back(), (Report{"Tavrel", "Hide Tavrel", "Tavrel can’t do that to itself."}));
  EXPECT_EQ(log.count("TavrelMac:app hide id=Tavrel refused peer=" + client.shortID() + " — Tavrel's own"), 1u);

  workspace->add({103, "com.apple.finder", "Finder", ActivationPolicy::regular});
  const auto lines = log.lines().size();
  perform(2, "com.apple.finder");
  EXPECT_EQ(reports.back(), (Report{"com.apple.finder", "Quit Finder", "The desktop's file manager can't be quit."}));
  EXPECT_EQ(log.lines().size(), lines) << "nothing is logged for the Finder";
  EXPECT_TRUE(workspace->terminateRequests().empty());
}

TEST_F(DesktopAppActionsTest, AppWindowsBringsTheApplicationForwardThenShowsItsWindows) {
  perform(3, "Gedit");
  EXPECT_EQ(activations, std::vector<std::string>{"Gedit"});
  EXPECT_EQ(workspace->showWindowsRequests(), std::vector<ProcessID>{101});
  EXPECT_EQ(log.count("TavrelMac:app appWindows id=Gedit ok wasFront=0 ms=0 peer="), 1u);

  // Already in front: not activated again.
  perform(3, "Gedit");
  EXPECT_EQ(activations.size(), 1u);
  EXPECT_EQ(log.count("TavrelMac:app appWindows id=Gedit ok wasFront=1"), 1u);
}

TEST_F(DesktopAppActionsTest, AnApplicationThatNeverComesForwardIsGivenUpAfterTwoSeconds) {
  workspace->add({101, "Gedit", "Text Editor", ActivationPolicy::regular}, {.comesForward = false});
  perform(3, "Gedit");
  EXPECT_TRUE(reports.empty());
  scheduler.advance(1.9);
  EXPECT_TRUE(reports.empty());
  scheduler.advance(0.2);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports.back(),
            (Report{"Gedit", "App Windows", "Text Editor didn’t come forward, so its windows weren’t shown."}));
  EXPECT_EQ(log.count("TavrelMac:app appWindows id=Gedit FAILED peer=" + client.shortID() + " — not in front after 20"),
            1u);
  EXPECT_TRUE(workspace->showWindowsRequests().empty());
}

TEST_F(DesktopAppActionsTest, TheScreenLockingWhileItComesForwardIsAQuietRefusal) {
  actions->activate = [this](const std::string&, bool) { locked = true; };
  perform(3, "Gedit");
  // Comes forward later, by itself.
  workspace->activate(101);
  scheduler.advance(0.1);
  EXPECT_EQ(log.count("TavrelMac:app appWindows id=Gedit refused peer=" + client.shortID() +
                      " — locked while it came forward"),
            1u);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(workspace->showWindowsRequests().empty());
}

TEST_F(DesktopAppActionsTest, OfSeveralInstancesTheRegularOneIsUsedElseTheFirst) {
  workspace->add({201, "Tool", "Tool A", ActivationPolicy::accessory});
  workspace->add({202, "Tool", "Tool B", ActivationPolicy::regular});
  perform(1, "Tool");
  EXPECT_EQ(workspace->hideRequests().back(), 202);
  workspace->add({301, "Agent", "Agent A", ActivationPolicy::accessory});
  workspace->add({302, "Agent", "Agent B", ActivationPolicy::prohibited});
  perform(1, "Agent");
  EXPECT_EQ(workspace->hideRequests().back(), 301);
}

}  // namespace
}  // namespace tavrel
