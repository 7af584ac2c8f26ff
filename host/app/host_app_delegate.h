#pragma once

#include <functional>
#include <memory>

#include "base/executor.h"
#include "host/ports/presence_services.h"

namespace tavrel {

class HostSessionService;

// The application's launch, activation and termination work that belongs to no window: the
// label's start-up task (hand over the session, re-read the approvals, start hosting, open
// Add a Device when an approval is missing), the fallback start 2.0 s after launch when the
// label never appeared, and the ordered stop at quit. Main actor only.
class HostAppDelegate {
 public:
  static constexpr double kFallbackStartSeconds = 2.0;
  static constexpr double kSetupWindowDelaySeconds = 0.05;

  struct Environment {
    Executor* mainActor = nullptr;
    std::shared_ptr<HostWindowPresenter> presenter;
    // The process's session service once made (HostSessionService::current()).
    std::function<std::shared_ptr<HostSessionService>()> currentSession;
    // The number of screens attached, for the fallback's log line.
    std::function<int()> screenCount;
    // Termination, after hosting stopped: the default input given back, then the keyboard
    // lanes drained for at most 0.5 s.
    std::function<void()> giveBackDefaultInput;
    std::function<void()> drainKeyboardLanes;
    // Whether the host relaunched itself to finish setting up the camera; read, not cleared
    // (the camera row clears it).
    std::function<bool()> resumeAfterRelaunch;
  };

  static std::shared_ptr<HostAppDelegate> make(Environment environment);

  // Launch: opens Settings at Sound and Camera after a camera relaunch; schedules the fallback
  // start.
  void applicationDidFinishLaunching();
  // The label's start-up task, each time the tray item appears anew.
  void labelAppeared(const std::shared_ptr<HostSessionService>& session);
  // The application came to the front: re-reads the approvals and reopens setup on a regression.
  void applicationDidBecomeActive();
  // Quit: the run log ends, hosting stops, the default input is given back, the lanes drain.
  // Nothing before the session was handed over.
  void applicationWillTerminate();

  bool hasSession() const { return !session_.expired(); }

 private:
  explicit HostAppDelegate(Environment environment) : env_(std::move(environment)) {}
  void startHostingIfLabelNeverAppeared();
  void refreshAndStart(HostSessionService& session);

  Environment env_;
  std::weak_ptr<HostSessionService> session_;
  std::weak_ptr<HostAppDelegate> self_;
  TimerHandle fallback_;
  TimerHandle setupWindow_;
};

}  // namespace tavrel
