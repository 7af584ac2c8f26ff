#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "host/ports/client_services.h"
#include "host/services/app_icon_provider.h"
#include "platform/workspace/application_catalog.h"
#include "platform/workspace/workspace.h"

namespace tavrel {

// The applications of this desktop for the clients: the running ones (the front one first)
// from the workspace, the installed ones from the catalog. This desktop has no dock, so the
// dock list is empty. Either source may be missing; its lists are then empty. Icons are the
// installed applications' own, drawn off the main actor by an AppIconProvider.
//
// Main actor, but for installedApps(), which reads files. A running application is brought
// forward by the workspace; launches run on the monitor's own queue ("quolm.tavrel.apps"), from
// the catalog's command, never through a shell.
class WorkspaceAppMonitor final : public HostFrontmostAppMonitor,
                                  public std::enable_shared_from_this<WorkspaceAppMonitor> {
 public:
  static std::shared_ptr<WorkspaceAppMonitor> make(Executor& main, QueueFactory& queues,
                                                   std::shared_ptr<Workspace> workspace,
                                                   std::shared_ptr<ApplicationCatalog> catalog,
                                                   std::shared_ptr<IconRenderer> icons = nullptr);

  std::string frontmostBundleID() const override;
  std::optional<std::string> frontmostAppName() const override;
  std::vector<HostAppEntry> appList() const override { return runningApps(); }
  std::vector<HostAppEntry> runningApps() const override;
  void start() override;
  void stop() override;
  void activate(const std::string& bundleID, bool launch) override;
  FirstAnswer<Bytes> iconPNG(const std::string& bundleID) override;
  bool isRunning(const std::string& bundleID) const override;
  std::vector<HostAppEntry> installedApps() override;

 private:
  WorkspaceAppMonitor(Executor& main, std::unique_ptr<SerialExecutor> queue, std::shared_ptr<Workspace> workspace,
                      std::shared_ptr<ApplicationCatalog> catalog, std::shared_ptr<AppIconProvider> icons)
      : main_(main),
        queue_(std::move(queue)),
        workspace_(std::move(workspace)),
        catalog_(std::move(catalog)),
        icons_(std::move(icons)) {}
  std::optional<RunningApplication> front() const;

  Executor& main_;
  std::unique_ptr<SerialExecutor> queue_;
  std::shared_ptr<Workspace> workspace_;
  std::shared_ptr<ApplicationCatalog> catalog_;
  std::shared_ptr<AppIconProvider> icons_;  // null: no app has an icon
  WorkspaceSubscription activations_;
};

}  // namespace tavrel
