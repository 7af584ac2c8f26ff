#include "platform/workspace/sim/sim_workspace.h"

#include <algorithm>

namespace tavrel {

SimWorkspace::SimWorkspace(ProcessID ownPid) : ownPid_(ownPid) {}

SimWorkspace::~SimWorkspace() {
  subscribers_.close();
}

void SimWorkspace::add(const RunningApplication& app, Answers answers) {
  std::lock_guard lock(mutex_);
  for (auto& entry : apps_) {
    if (entry.first.pid == app.pid) {
      entry = {app, answers};
      return;
    }
  }
  apps_.emplace_back(app, answers);
}

void SimWorkspace::remove(ProcessID pid) {
  std::lock_guard lock(mutex_);
  std::erase_if(apps_, [pid](const auto& entry) { return entry.first.pid == pid; });
  if (frontmost_ == pid) frontmost_.reset();
}

void SimWorkspace::activate(std::optional<ProcessID> pid) {
  std::optional<RunningApplication> app;
  {
    std::lock_guard lock(mutex_);
    frontmost_ = pid;
    for (const auto& entry : apps_) {
      if (pid && entry.first.pid == *pid) app = entry.first;
    }
  }
  if (!app) return;
  subscribers_.notify(*app);
}

void SimWorkspace::setActiveWindow(std::optional<ActiveWindow> window) {
  std::lock_guard lock(mutex_);
  activeWindow_ = std::move(window);
}

std::vector<ProcessID> SimWorkspace::hideRequests() const {
  std::lock_guard lock(mutex_);
  return hides_;
}

std::vector<ProcessID> SimWorkspace::terminateRequests() const {
  std::lock_guard lock(mutex_);
  return terminates_;
}

std::optional<RunningApplication> SimWorkspace::frontmostApplication() {
  std::lock_guard lock(mutex_);
  if (!frontmost_) return std::nullopt;
  for (const auto& entry : apps_) {
    if (entry.first.pid == *frontmost_) return entry.first;
  }
  return std::nullopt;
}

std::vector<RunningApplication> SimWorkspace::runningApplications() {
  std::lock_guard lock(mutex_);
  std::vector<RunningApplication> list;
  for (const auto& entry : apps_) list.push_back(entry.first);
  return list;
}

std::optional<RunningApplication> SimWorkspace::application(ProcessID pid) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : apps_) {
    if (entry.first.pid == pid) return entry.first;
  }
  return std::nullopt;
}

std::optional<ActiveWindow> SimWorkspace::activeWindow() {
  std::lock_guard lock(mutex_);
  return activeWindow_;
}

ProcessID SimWorkspace::currentProcessID() { return ownPid_; }

bool SimWorkspace::hide(ProcessID pid) {
  std::lock_guard lock(mutex_);
  hides_.push_back(pid);
  for (const auto& entry : apps_) {
    if (entry.first.pid == pid) return entry.second.hide;
  }
  return false;
}

bool SimWorkspace::terminate(ProcessID pid) {
  std::lock_guard lock(mutex_);
  terminates_.push_back(pid);
  for (const auto& entry : apps_) {
    if (entry.first.pid == pid) return entry.second.terminate;
  }
  return false;
}

std::vector<ProcessID> SimWorkspace::bringForwardRequests() const {
  std::lock_guard lock(mutex_);
  return forwards_;
}

std::vector<ProcessID> SimWorkspace::showWindowsRequests() const {
  std::lock_guard lock(mutex_);
  return shows_;
}

bool SimWorkspace::bringForward(ProcessID pid) {
  bool comes = false;
  {
    std::lock_guard lock(mutex_);
    forwards_.push_back(pid);
    for (const auto& entry : apps_) {
      if (entry.first.pid == pid) comes = entry.second.comesForward;
    }
  }
  if (comes) activate(pid);
  return comes;
}

bool SimWorkspace::showWindows(ProcessID pid) {
  bool comes = false;
  {
    std::lock_guard lock(mutex_);
    shows_.push_back(pid);
    for (const auto& entry : apps_) {
      if (entry.first.pid == pid) comes = entry.second.comesForward;
    }
  }
  if (comes) activate(pid);
  return comes;
}

WorkspaceSubscription SimWorkspace::onActivate(Executor& executor,
                                               std::function<void(const RunningApplication&)> handler) {
  return subscribers_.subscribe(executor, std::move(handler));
}

}  // namespace tavrel
