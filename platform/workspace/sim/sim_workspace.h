#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/workspace/activation_subscribers.h"
#include "platform/workspace/workspace.h"

namespace tavrel {

// How a simulated application answers the workspace's requests.
struct SimAppAnswers {
  bool hide = true;
  bool terminate = true;
  // Asked to come forward (or to show its windows), it becomes frontmost.
  bool comesForward = true;
};

// Running applications that tests add, activate, hide and quit. Requests are recorded; an
// application can be set to refuse them.
class SimWorkspace final : public Workspace {
 public:
  explicit SimWorkspace(ProcessID ownPid = 4242);
  ~SimWorkspace() override;

  using Answers = SimAppAnswers;
  // Appends, or replaces the application with the same pid.
  void add(const RunningApplication& app, Answers answers = {});
  void remove(ProcessID pid);
  // Makes `pid` frontmost and tells the subscribers; nullopt: nothing is frontmost.
  void activate(std::optional<ProcessID> pid);
  void setActiveWindow(std::optional<ActiveWindow> window);

  std::vector<ProcessID> hideRequests() const;
  std::vector<ProcessID> terminateRequests() const;
  std::vector<ProcessID> bringForwardRequests() const;
  std::vector<ProcessID> showWindowsRequests() const;

  // Workspace
  std::optional<RunningApplication> frontmostApplication() override;
  std::vector<RunningApplication> runningApplications() override;
  std::optional<RunningApplication> application(ProcessID pid) override;
  std::optional<ActiveWindow> activeWindow() override;
  ProcessID currentProcessID() override;
  bool hide(ProcessID pid) override;
  bool terminate(ProcessID pid) override;
  bool bringForward(ProcessID pid) override;
  bool showWindows(ProcessID pid) override;
  WorkspaceSubscription onActivate(Executor& executor,
                                   std::function<void(const RunningApplication&)> handler) override;

 private:
  const ProcessID ownPid_;
  mutable std::mutex mutex_;
  std::vector<std::pair<RunningApplication, Answers>> apps_;
  std::optional<ProcessID> frontmost_;
  std::optional<ActiveWindow> activeWindow_;
  std::vector<ProcessID> hides_;
  std::vector<ProcessID> terminates_;
  std::vector<ProcessID> forwards_;
  std::vector<ProcessID> shows_;
  ActivationSubscribers subscribers_;
};

}  // namespace tavrel
