#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/accessibility/linux/atspi_desktop.h"
#include "platform/workspace/activation_subscribers.h"
#include "platform/workspace/workspace.h"

namespace tavrel {

// The running applications of a desktop that only the accessibility bus shows (a Wayland
// session): the applications registered there that have a top-level window, named by their
// toolkit name (for GTK its program name, which is also its X window class), regular when one
// of them is a frame or dialog. The frontmost application owns the active window; an
// activation is a window activation from another process than the last one. The windows listed
// have their size, not their place on the screen. Nothing can hide, quit or raise an
// application through the bus: those requests are refused.
class AtspiWorkspace final : public Workspace {
 public:
  explicit AtspiWorkspace(std::shared_ptr<AtspiDesktop> desktop);
  ~AtspiWorkspace() override;

  std::optional<RunningApplication> frontmostApplication() override;
  std::vector<RunningApplication> runningApplications() override;
  std::optional<RunningApplication> application(ProcessID pid) override;
  std::optional<ActiveWindow> activeWindow() override;
  std::vector<ListedWindow> windowList() override;
  ProcessID currentProcessID() override;
  bool hide(ProcessID) override { return false; }
  bool terminate(ProcessID) override { return false; }
  WorkspaceSubscription onActivate(Executor& executor,
                                   std::function<void(const RunningApplication&)> handler) override;

  // The number a window goes by: the same for one window of one application while it lives.
  static std::uint64_t windowNumber(const AtspiRef& window);

 private:
  std::optional<RunningApplication> describe(const AtspiApplication& app);
  void heard(const AtspiEvent& event);

  std::shared_ptr<AtspiDesktop> desktop_;
  ActivationSubscribers subscribers_;
  std::uint64_t listener_ = 0;
  std::mutex mutex_;
  // The process of the last activation announced.
  std::optional<ProcessID> lastActivated_;
};

}  // namespace tavrel
