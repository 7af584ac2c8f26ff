#include "host/services/workspace_app_monitor.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "platform/workspace/sim/sim_application_catalog.h"
#include "platform/workspace/sim/sim_workspace.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

std::vector<std::string> ids(const std::vector<HostAppEntry>& apps) {
  std::vector<std::string> out;
  for (const auto& app : apps) out.push_back(app.bundleID);
  return out;
}

class WorkspaceAppMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor = WorkspaceAppMonitor::make(scheduler, scheduler, workspace, catalog);
    workspace->add({101, "org.example.Editor", "Editor", ActivationPolicy::regular});
    workspace->add({102, "org.example.Mail", "Mail", ActivationPolicy::regular});
    workspace->add({103, "org.example.Tray", "Tray", ActivationPolicy::accessory});
    workspace->add({104, "bad id; rm", "Odd", ActivationPolicy::regular});
    workspace->add({4242, "org.example.Host", "Host", ActivationPolicy::regular});  // this process
    workspace->activate(102);
  }
  template <class F>
  void onMain(F&& body) {
    scheduler.post(std::forward<F>(body));
    scheduler.runUntilIdle();
  }

  ManualScheduler scheduler;
  std::shared_ptr<SimWorkspace> workspace = std::make_shared<SimWorkspace>();
  std::shared_ptr<SimApplicationCatalog> catalog = std::make_shared<SimApplicationCatalog>();
  std::shared_ptr<WorkspaceAppMonitor> monitor;
};

TEST_F(WorkspaceAppMonitorTest, RunningAppsAreTheRegularOnesWithTheFrontOneFirst) {
  EXPECT_EQ(ids(monitor->runningApps()), (std::vector<std::string>{"org.example.Mail", "org.example.Editor"}));
  EXPECT_EQ(monitor->appList(), monitor->runningApps());
  EXPECT_TRUE(monitor->dockApps().empty());
  EXPECT_EQ(monitor->frontmostBundleID(), "org.example.Mail");
  EXPECT_EQ(monitor->frontmostAppName(), "Mail");
  workspace->activate(std::nullopt);
  EXPECT_EQ(monitor->frontmostAppName(), std::nullopt);
}

TEST_F(WorkspaceAppMonitorTest, InstalledAppsAreSortedByNameAndOnlyUsableIdentifiersGoOut) {
  catalog->setApplications({{"org.example.zed", "zed", {"zed"}},
                            {"org.example.Atlas", "Atlas", {"atlas"}},
                            {"odd id with spaces", "Odd", {"odd"}},
                            {"org.example.bob", "bob", {"bob"}}});
  testing::LogCapture log;
  EXPECT_EQ(ids(monitor->installedApps()),
            (std::vector<std::string>{"org.example.Atlas", "org.example.bob", "org.example.zed"}));
  EXPECT_EQ(log.count("TavrelMac:apps installed n=3 bundles=4 ms="), 1u);
}

TEST_F(WorkspaceAppMonitorTest, ActivateLaunchesOnlyWhatIsNotRunningAndOnlyWhenAllowed) {
  catalog->setApplications({{"org.example.Atlas", "Atlas", {"atlas"}}, {"org.example.Editor", "Editor", {"ed"}}});
  onMain([&] {
    monitor->activate("org.example.Atlas", false);
    monitor->activate("org.example.Editor", true);  // running already
  });
  EXPECT_TRUE(catalog->launches().empty());
  onMain([&] { monitor->activate("org.example.Atlas", true); });
  EXPECT_EQ(catalog->launches(), std::vector<std::string>{"org.example.Atlas"});
}

TEST_F(WorkspaceAppMonitorTest, ARunningApplicationIsBroughtForward) {
  testing::LogCapture log;
  onMain([&] { monitor->activate("org.example.Editor", false); });
  EXPECT_EQ(workspace->bringForwardRequests(), std::vector<ProcessID>{101});
  EXPECT_EQ(monitor->frontmostBundleID(), "org.example.Editor");
  EXPECT_EQ(log.count("TavrelMac:apps activate org.example.Editor pid=101 asked=1"), 1u);

  // Of two instances, the one people switch to.
  workspace->add({105, "org.example.Mail", "Mail", ActivationPolicy::accessory});
  workspace->add({106, "org.example.Tray", "Tray", ActivationPolicy::regular});
  onMain([&] { monitor->activate("org.example.Tray", false); });
  EXPECT_EQ(workspace->bringForwardRequests().back(), 106);
  EXPECT_TRUE(catalog->launches().empty());
}

TEST_F(WorkspaceAppMonitorTest, ActivationsAreReportedWhileStarted) {
  std::vector<std::string> fronts;
  monitor->onChange = [&](const std::vector<HostAppEntry>&, const std::string& front) { fronts.push_back(front); };
  onMain([&] { monitor->start(); });
  workspace->activate(101);
  scheduler.runUntilIdle();
  onMain([&] { monitor->stop(); });
  workspace->activate(102);
  scheduler.runUntilIdle();
  EXPECT_EQ(fronts, std::vector<std::string>{"org.example.Editor"});
}

}  // namespace
}  // namespace tavrel
