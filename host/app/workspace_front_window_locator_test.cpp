#include "host/app/workspace_front_window_locator.h"

#include <gtest/gtest.h>

#include "base/manual_scheduler.h"
#include "platform/accessibility/sim/sim_accessibility.h"
#include "platform/accessibility/sim/sim_windows.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/workspace/sim/sim_workspace.h"

namespace tavrel {
namespace {

// Two instances of one application (the second in front) and another application, on two
// side-by-side displays.
TEST(WorkspaceFrontWindowLocator, FindsAnApplicationsInstancesAndTheDisplayOfItsFrontWindow) {
  ManualScheduler scheduler;
  auto displays = std::make_shared<SimDisplayRegistry>(
      std::vector<DisplayRecord>{SimDisplayRegistry::makeRecord(1, "Left", {0, 0, 1920, 1080}),
                                 SimDisplayRegistry::makeRecord(2, "Right", {1920, 0, 1280, 800})});
  auto workspace = std::make_shared<SimWorkspace>();
  auto ax = std::make_shared<SimAccessibility>(scheduler);
  workspace->add({101, "org.example.Editor", "Editor", ActivationPolicy::regular});
  workspace->add({102, "org.example.Editor", "Editor", ActivationPolicy::regular});
  workspace->add({103, "org.example.Other", "Other", ActivationPolicy::regular});
  workspace->activate(102);
  const AXElement app = ax->makeElement(102, "AXApplication");
  ax->setApplication(102, app);
  addSimWindow(*ax, app, 102, {.position = {2000, 100}, .size = {400, 300}});

  WorkspaceFrontWindowLocator locator(workspace, ax, displays);
  using App = FrontWindowLocator::RunningApp;
  EXPECT_EQ(locator.runningApplications("org.example.Editor"),
            (std::vector<App>{{.pid = 101, .isActive = false}, {.pid = 102, .isActive = true}}));
  // What a client names is only compared: nothing matches an empty, unknown or path-like name.
  for (const char* name : {"", "org.example", "../org.example.Editor", "org.example.Editor; true"}) {
    EXPECT_TRUE(locator.runningApplications(name).empty()) << name;
  }
  EXPECT_EQ(locator.frontWindowDisplay(102), 2u);
  EXPECT_EQ(locator.frontWindowDisplay(103), std::nullopt);  // no window
}

}  // namespace
}  // namespace tavrel
