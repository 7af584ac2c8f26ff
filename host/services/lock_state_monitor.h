#pragma once

#include <memory>

#include "base/executor.h"
#include "host/ports/presence_services.h"
#include "platform/presence/screen_lock_watch.h"

namespace tavrel {

// Follows whether this computer's screen is locked and reports each change, and only a
// change, through onChange. start() reads the state afresh; a second start does nothing;
// after stop() nothing more is reported until the next start. Main actor.
class LockStateMonitor final : public HostLockStateMonitor, public std::enable_shared_from_this<LockStateMonitor> {
 public:
  static std::shared_ptr<LockStateMonitor> make(Executor& main, std::shared_ptr<ScreenLockWatch> watch);

  bool isLocked() const override;
  void start() override;
  void stop() override;

 private:
  LockStateMonitor(Executor& main, std::shared_ptr<ScreenLockWatch> watch) : main_(main), watch_(std::move(watch)) {}
  void apply(bool locked);

  Executor& main_;
  std::shared_ptr<ScreenLockWatch> watch_;
  bool started_ = false;
  bool locked_ = false;
};

}  // namespace tavrel
