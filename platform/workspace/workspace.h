#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "platform/accessibility/accessibility.h"
#include "platform/display/display_registry.h"

namespace tavrel {

// How an application takes part in the desktop: a regular one has windows people switch to;
// an accessory one only panels or a tray item; a background one nothing to show.
enum class ActivationPolicy : std::uint8_t { regular, accessory, prohibited };

struct RunningApplication {
  ProcessID pid = 0;
  std::string bundleIdentifier;  // empty when it has none
  std::string localizedName;     // empty when it has none
  ActivationPolicy activationPolicy = ActivationPolicy::regular;
  bool operator==(const RunningApplication&) const = default;
};

// The window that has the desktop's focus, as the window manager names it.
struct ActiveWindow {
  std::uint64_t window = 0;
  std::optional<ProcessID> pid;
  std::optional<DisplayRect> frame;  // in the global space, origin top left
  bool operator==(const ActiveWindow&) const = default;
};

// A top-level window shown on screen.
struct ListedWindow {
  std::uint64_t window = 0;
  std::string owner;   // the application's name; empty when unknown
  DisplayRect frame;   // in the global space, origin top left
  bool normal = true;  // one people switch to, not a panel, menu or dock
  // False where only the window's size is known (a Wayland window is not told where it is):
  // the frame's origin is then 0, 0 and says nothing.
  bool placed = true;
  bool operator==(const ListedWindow&) const = default;
};

// Ends an activation subscription when destroyed.
class WorkspaceSubscription {
 public:
  WorkspaceSubscription() = default;
  explicit WorkspaceSubscription(std::function<void()> end) : end_(std::move(end)) {}
  WorkspaceSubscription(WorkspaceSubscription&& other) noexcept : end_(std::move(other.end_)) { other.end_ = nullptr; }
  WorkspaceSubscription& operator=(WorkspaceSubscription&& other) noexcept {
    if (this != &other) {
      reset();
      end_ = std::move(other.end_);
      other.end_ = nullptr;
    }
    return *this;
  }
  WorkspaceSubscription(const WorkspaceSubscription&) = delete;
  WorkspaceSubscription& operator=(const WorkspaceSubscription&) = delete;
  ~WorkspaceSubscription() { reset(); }
  void reset() {
    if (end_) std::exchange(end_, nullptr)();
  }

 private:
  std::function<void()> end_;
};

// The running applications of the desktop and the workspace-level actions on them. Safe
// from any thread; answers the state as of the call.
class Workspace {
 public:
  virtual ~Workspace() = default;

  virtual std::optional<RunningApplication> frontmostApplication() = 0;
  virtual std::vector<RunningApplication> runningApplications() = 0;
  virtual std::optional<RunningApplication> application(ProcessID pid) = 0;
  virtual std::optional<ActiveWindow> activeWindow() = 0;
  // This process's identifier.
  virtual ProcessID currentProcessID() = 0;

  // Requests; true when the request was accepted (not that it has taken effect).
  virtual bool hide(ProcessID pid) = 0;
  // The polite request to quit: the application may refuse or ask its user.
  virtual bool terminate(ProcessID pid) = 0;

  // `handler` runs on `executor` each time another application becomes frontmost, never after
  // the subscription ended. It should hold its owner weakly.
  virtual WorkspaceSubscription onActivate(Executor& executor,
                                           std::function<void(const RunningApplication&)> handler) = 0;
  // Brings the application forward: its topmost window shown (un-minimised), raised and given
  // the keyboard. False when it has no window to bring.
  virtual bool bringForward(ProcessID /*pid*/) { return false; }
  // Shows every window of the application: each un-minimised and raised, the one on top last,
  // so that it keeps the keyboard. False when it has no window to show.
  virtual bool showWindows(ProcessID /*pid*/) { return false; }
  // The windows shown on screen (minimised ones left out), bottom first; empty where the
  // desktop does not list them.
  virtual std::vector<ListedWindow> windowList() { return {}; }
  // How many desktops (workspaces) the window manager keeps; every display shows the same set.
  // None where no window manager says.
  virtual std::optional<int> desktopCount() { return std::nullopt; }
};

}  // namespace tavrel
