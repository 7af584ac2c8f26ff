#pragma once

#include <memory>

#include "host/ports/capture_management.h"
#include "platform/accessibility/accessibility.h"
#include "platform/display/display_registry.h"
#include "platform/workspace/workspace.h"

namespace tavrel {

// Answers the capture manager's front-window questions from the desktop's workspace and
// accessibility backends: the running instances of an application and the display holding the
// largest part of a process's front window.
class WorkspaceFrontWindowLocator final : public FrontWindowLocator {
 public:
  WorkspaceFrontWindowLocator(std::shared_ptr<Workspace> workspace, std::shared_ptr<Accessibility> accessibility,
                              std::shared_ptr<DisplayRegistry> displays);

  std::vector<RunningApp> runningApplications(const std::string& bundleID) override;
  std::optional<std::uint32_t> frontWindowDisplay(std::int32_t pid) override;

 private:
  std::shared_ptr<Workspace> workspace_;
  std::shared_ptr<Accessibility> accessibility_;
  std::shared_ptr<DisplayRegistry> displays_;
};

}  // namespace tavrel
