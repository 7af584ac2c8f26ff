#include "host/services/workspace_app_monitor.h"

#include <algorithm>
#include <set>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/unicode_text.h"
#include "core/models/host_app_entry.h"
#include "core/protocol/tavrel_constants.h"

namespace tavrel {

std::shared_ptr<WorkspaceAppMonitor> WorkspaceAppMonitor::make(Executor& main, QueueFactory& queues,
                                                               std::shared_ptr<Workspace> workspace,
                                                               std::shared_ptr<ApplicationCatalog> catalog,
                                                               std::shared_ptr<IconRenderer> icons) {
  auto provider = catalog && icons ? AppIconProvider::make(queues, catalog, std::move(icons)) : nullptr;
  return std::shared_ptr<WorkspaceAppMonitor>(new WorkspaceAppMonitor(
      main, queues.makeQueue("quolm.tavrel.apps"), std::move(workspace), std::move(catalog), std::move(provider)));
}

FirstAnswer<Bytes> WorkspaceAppMonitor::iconPNG(const std::string& bundleID) {
  if (icons_) return icons_->iconPNG(bundleID, static_cast<int>(TavrelConstants::hostAppIconPixels));
  FirstAnswer<Bytes> none{Bytes{}};
  none.settle(Bytes{});
  return none;
}

std::optional<RunningApplication> WorkspaceAppMonitor::front() const {
  if (!workspace_) return std::nullopt;
  return workspace_->frontmostApplication();
}

std::string WorkspaceAppMonitor::frontmostBundleID() const {
  const auto app = front();
  return app ? app->bundleIdentifier : std::string();
}

std::optional<std::string> WorkspaceAppMonitor::frontmostAppName() const {
  const auto app = front();
  if (!app) return std::nullopt;
  if (!app->localizedName.empty()) return app->localizedName;
  if (!app->bundleIdentifier.empty()) return app->bundleIdentifier;
  return std::nullopt;
}

std::vector<HostAppEntry> WorkspaceAppMonitor::runningApps() const {
  std::vector<HostAppEntry> apps;
  if (!workspace_) return apps;
  const std::string frontID = frontmostBundleID();
  std::set<std::string> seen;
  const ProcessID self = workspace_->currentProcessID();
  for (const auto& app : workspace_->runningApplications()) {
    if (app.pid == self || app.activationPolicy != ActivationPolicy::regular) continue;
    // What goes out is what a client may send back as an identifier.
    if (!isAcceptableBundleID(app.bundleIdentifier) || !seen.insert(app.bundleIdentifier).second) continue;
    HostAppEntry entry{app.bundleIdentifier, app.localizedName.empty() ? app.bundleIdentifier : app.localizedName,
                       std::nullopt};
    if (app.bundleIdentifier == frontID) {
      apps.insert(apps.begin(), std::move(entry));
    } else {
      apps.push_back(std::move(entry));
    }
  }
  return apps;
}

bool WorkspaceAppMonitor::isRunning(const std::string& bundleID) const {
  if (!workspace_) return false;
  const auto apps = workspace_->runningApplications();
  return std::any_of(apps.begin(), apps.end(), [&](const auto& app) { return app.bundleIdentifier == bundleID; });
}

void WorkspaceAppMonitor::start() {
  requireOn(main_);
  TavrelLogSink::emit("TavrelMac:apps monitor start n=%d front=%@", static_cast<int>(runningApps().size()),
                      frontmostBundleID().empty() ? std::string("none") : frontmostBundleID());
  if (!workspace_) return;
  activations_ = workspace_->onActivate(main_, [weak = weak_from_this()](const RunningApplication& app) {
    auto self = weak.lock();
    if (!self) return;
    if (self->onChange) self->onChange(self->appList(), app.bundleIdentifier);
    if (self->onRunningChange) self->onRunningChange(self->runningApps());
  });
}

void WorkspaceAppMonitor::stop() {
  requireOn(main_);
  activations_.reset();
}

void WorkspaceAppMonitor::activate(const std::string& bundleID, bool launch) {
  requireOn(main_);
  if (workspace_) {
    // The first instance people switch to, else the first one.
    std::optional<RunningApplication> running;
    for (const auto& app : workspace_->runningApplications()) {
      if (app.bundleIdentifier != bundleID) continue;
      if (!running || (running->activationPolicy != ActivationPolicy::regular &&
                       app.activationPolicy == ActivationPolicy::regular)) {
        running = app;
      }
    }
    if (running) {
      const bool asked = workspace_->bringForward(running->pid);
      TavrelLogSink::emit("TavrelMac:apps activate %@ pid=%d asked=%d", bundleID, static_cast<std::int64_t>(running->pid),
                          asked);
      return;
    }
  }
  if (!launch || !catalog_) return;
  queue_->post([catalog = catalog_, bundleID] {
    const bool started = catalog->launch(bundleID);
    TavrelLogSink::emit("TavrelMac:apps launch %@ %@", bundleID, std::string(started ? "started" : "FAIL"));
  });
}

std::vector<HostAppEntry> WorkspaceAppMonitor::installedApps() {
  if (!catalog_) return {};
  const double started = main_.clock().monotonicNow();
  const auto installed = catalog_->installedApplications();
  // By name regardless of case, each name lower-cased once.
  std::vector<std::pair<std::string, HostAppEntry>> named;
  for (const auto& app : installed) {
    if (!isAcceptableBundleID(app.identifier)) continue;
    named.push_back({lowercased(app.name), {app.identifier, app.name, std::nullopt}});
  }
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<HostAppEntry> apps;
  apps.reserve(named.size());
  for (auto& [key, entry] : named) apps.push_back(std::move(entry));
  TavrelLogSink::emit("TavrelMac:apps installed n=%d bundles=%d ms=%.0f", static_cast<int>(apps.size()),
                      static_cast<int>(installed.size()), (main_.clock().monotonicNow() - started) * 1000.0);
  return apps;
}

}  // namespace tavrel
