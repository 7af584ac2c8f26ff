#include "host/app/workspace_front_window_locator.h"

#include "host/input/host_window_actions.h"

namespace tavrel {

WorkspaceFrontWindowLocator::WorkspaceFrontWindowLocator(std::shared_ptr<Workspace> workspace,
                                                         std::shared_ptr<Accessibility> accessibility,
                                                         std::shared_ptr<DisplayRegistry> displays)
    : workspace_(std::move(workspace)), accessibility_(std::move(accessibility)), displays_(std::move(displays)) {}

std::vector<WorkspaceFrontWindowLocator::RunningApp> WorkspaceFrontWindowLocator::runningApplications(
    const std::string& bundleID) {
  std::vector<RunningApp> found;
  // The identifier is compared, never used to build a path or a command.
  if (bundleID.empty()) return found;
  const auto frontmost = workspace_->frontmostApplication();
  for (const auto& app : workspace_->runningApplications()) {
    if (app.bundleIdentifier != bundleID) continue;
    found.push_back({.pid = app.pid, .isActive = frontmost && frontmost->pid == app.pid});
  }
  return found;
}

std::optional<std::uint32_t> WorkspaceFrontWindowLocator::frontWindowDisplay(std::int32_t pid) {
  const auto display = HostWindowActions::displayContainingFrontWindow(pid, *accessibility_, *displays_);
  if (!display) return std::nullopt;
  return static_cast<std::uint32_t>(*display);
}

}  // namespace tavrel
