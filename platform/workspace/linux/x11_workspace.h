#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/workspace/activation_subscribers.h"
#include "platform/accessibility/linux/x11_desktop.h"
#include "platform/workspace/workspace.h"

typedef struct _XDisplay Display;

namespace tavrel {

// The running applications of an X session: the windows that name their process
// (_NET_WM_PID), grouped by it, with WM_CLASS's class as the application's identifier and
// name. The frontmost application owns the active window; an activation is a change of the
// root window's _NET_ACTIVE_WINDOW, watched on a thread of its own with its own connection.
// Hiding iconifies an application's windows; quitting asks each of them to close; bringing it
// forward activates its topmost window, showing its windows activates each from the bottom up.
class X11Workspace final : public Workspace {
 public:
  explicit X11Workspace(std::shared_ptr<X11Desktop> desktop);
  ~X11Workspace() override;

  std::optional<RunningApplication> frontmostApplication() override;
  std::vector<RunningApplication> runningApplications() override;
  std::optional<RunningApplication> application(ProcessID pid) override;
  std::optional<ActiveWindow> activeWindow() override;
  std::vector<ListedWindow> windowList() override;
  std::optional<int> desktopCount() override;
  ProcessID currentProcessID() override;
  bool hide(ProcessID pid) override;
  bool terminate(ProcessID pid) override;
  bool bringForward(ProcessID pid) override;
  bool showWindows(ProcessID pid) override;
  WorkspaceSubscription onActivate(Executor& executor,
                                   std::function<void(const RunningApplication&)> handler) override;

 private:
  std::optional<RunningApplication> describe(X11Window window);
  std::vector<X11Window> windowsOf(ProcessID pid);
  // The windows people switch to (all of them when none is such), bottom first.
  std::vector<X11Window> shownWindowsOf(ProcessID pid);
  void watch();
  void notifyActivated(const RunningApplication& app);

  std::shared_ptr<X11Desktop> desktop_;
  ActivationSubscribers subscribers_;
  std::atomic<bool> stopping_{false};
  _XDisplay* watchDisplay_ = nullptr;
  int wakePipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace tavrel
