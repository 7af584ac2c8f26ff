#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/presence/screen_lock_watch.h"

namespace tavrel {

// A lock state a test sets: report() posts it to the started handler, as the system's
// announcements would come.
class SimScreenLockWatch final : public ScreenLockWatch {
 public:
  bool start(Executor& executor, Handler handler) override;
  void stop() override;

  // Sets the state; reports it when started.
  void report(bool locked);
  bool isStarted() const;

 private:
  mutable std::mutex mutex_;
  bool locked_ = false;
  WeakExecutor executor_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<std::atomic<bool>> live_;
};

}  // namespace tavrel
