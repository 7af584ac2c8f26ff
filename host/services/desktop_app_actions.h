#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "host/ports/desktop_services.h"
#include "platform/workspace/workspace.h"

namespace tavrel {

// A client's request to act on one application of this desktop, named by its identifier (on
// X, its windows' WM_CLASS class): hide it (its windows minimised), quit it (each of its windows
// asked to close), or bring it forward and show all its windows. Refuses everything while the
// screen is locked, anything aimed at this program, and quitting the Finder (by its identifier);
// tells the client why through `report` and logs every outcome.
//
// Main actor only; an appWindows request waits on the main actor (2 s at most, every 50 ms)
// for the application to come forward, holding the actions weakly.
class DesktopAppActions final : public HostAppActions, public std::enable_shared_from_this<DesktopAppActions> {
 public:
  static constexpr double kFrontLimit = 2.0;
  static constexpr double kFrontPoll = 0.05;

  static std::shared_ptr<DesktopAppActions> make(Executor& main, std::shared_ptr<Workspace> workspace);

  void perform(std::uint8_t rawAction, const std::string& bundleID, HostClientID client) override;

 private:
  struct FrontWait {
    HostClientID client;
    std::string bundleID;
    std::string name;
    ProcessID pid = 0;
    bool wasFront = false;
    double startedAt = 0;
  };

  DesktopAppActions(Executor& main, std::shared_ptr<Workspace> workspace)
      : main_(main), workspace_(std::move(workspace)) {}
  std::optional<RunningApplication> runningApplication(const std::string& bundleID) const;
  bool isFront(ProcessID pid) const;
  void showWindows(const RunningApplication& app, const std::string& name, HostClientID client);
  void checkFront(FrontWait wait);
  void finishFront(const FrontWait& wait, bool cameForward);
  double now() const { return main_.clock().monotonicNow(); }

  Executor& main_;
  std::shared_ptr<Workspace> workspace_;
};

}  // namespace tavrel
