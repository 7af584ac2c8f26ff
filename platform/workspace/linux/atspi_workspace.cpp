#include "platform/workspace/linux/atspi_workspace.h"

#include <algorithm>

#include "platform/system/process_facts.h"

namespace tavrel {

namespace {

constexpr double kWorkspaceTimeout = 0.5;

}  // namespace

AtspiWorkspace::AtspiWorkspace(std::shared_ptr<AtspiDesktop> desktop) : desktop_(std::move(desktop)) {
  listener_ = desktop_->addListener([this](const AtspiEvent& event) { heard(event); });
}

AtspiWorkspace::~AtspiWorkspace() {
  desktop_->removeListener(listener_);
  subscribers_.close();
}

std::uint64_t AtspiWorkspace::windowNumber(const AtspiRef& window) {
  // FNV-1a over the connection and the path.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&](const std::string& text) {
    for (const unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ULL;
    hash = (hash ^ 0) * 0x100000001b3ULL;
  };
  mix(window.bus);
  mix(window.path);
  return hash;
}

std::optional<RunningApplication> AtspiWorkspace::describe(const AtspiApplication& app) {
  const auto windows = desktop_->windows(app, kWorkspaceTimeout);
  if (windows.empty()) return std::nullopt;
  const bool regular = std::ranges::any_of(windows, &AtspiWindow::normal);
  return RunningApplication{app.pid, app.name, app.name,
                            regular ? ActivationPolicy::regular : ActivationPolicy::accessory};
}

std::optional<RunningApplication> AtspiWorkspace::frontmostApplication() {
  const auto active = desktop_->activeWindow();
  if (!active || active->pid <= 0) return std::nullopt;
  return application(active->pid);
}

std::vector<RunningApplication> AtspiWorkspace::runningApplications() {
  std::vector<RunningApplication> apps;
  for (const auto& app : desktop_->applications(kWorkspaceTimeout)) {
    if (std::ranges::any_of(apps, [&](const RunningApplication& known) { return known.pid == app.pid; })) continue;
    if (auto described = describe(app)) apps.push_back(std::move(*described));
  }
  return apps;
}

std::optional<RunningApplication> AtspiWorkspace::application(ProcessID pid) {
  const auto app = desktop_->application(pid, kWorkspaceTimeout);
  if (!app) return std::nullopt;
  return describe(*app);
}

std::optional<ActiveWindow> AtspiWorkspace::activeWindow() {
  const auto active = desktop_->activeWindow();
  if (!active) return std::nullopt;
  std::optional<ProcessID> pid;
  if (active->pid > 0) pid = active->pid;
  return ActiveWindow{windowNumber(active->ref), pid, std::nullopt};
}

std::vector<ListedWindow> AtspiWorkspace::windowList() {
  std::vector<ListedWindow> listed;
  for (const auto& app : desktop_->applications(kWorkspaceTimeout)) {
    for (const auto& window : desktop_->windows(app, kWorkspaceTimeout)) {
      if (!window.showing || window.iconified) continue;
      const auto box = desktop_->bus()->extents(window.ref, kWorkspaceTimeout);
      if (!box) continue;  // gone since the list was read
      const DisplayRect size{0, 0, static_cast<double>((*box)[2]), static_cast<double>((*box)[3])};
      listed.push_back({windowNumber(window.ref), app.name, size, window.normal, false});
    }
  }
  return listed;
}

ProcessID AtspiWorkspace::currentProcessID() { return ProcessFacts::processId(); }

WorkspaceSubscription AtspiWorkspace::onActivate(Executor& executor,
                                                 std::function<void(const RunningApplication&)> handler) {
  return subscribers_.subscribe(executor, std::move(handler));
}

void AtspiWorkspace::heard(const AtspiEvent& event) {
  if (event.kind != AtspiEvent::Kind::windowActivated) return;
  const auto app = frontmostApplication();
  if (!app) return;
  {
    // Another window of the same application is no activation.
    const std::lock_guard lock(mutex_);
    if (lastActivated_ == app->pid) return;
    lastActivated_ = app->pid;
  }
  subscribers_.notify(*app);
}

}  // namespace tavrel
