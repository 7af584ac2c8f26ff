#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/presence/local_input_watch.h"

namespace tavrel {

// A watch that a test feeds: deliver() posts a batch to the started handler, as the real
// watch does from its reader thread. refuse() makes the next start fail; lose() ends the
// source as a display server going away would.
class SimLocalInputWatch final : public LocalInputWatch {
 public:
  std::expected<void, std::string> start(Executor& executor, Handler handler) override;
  void stop() override;
  bool isAlive() const override;

  // False when not started.
  bool deliver(std::vector<LocalInputEvent> events);
  void refuse(std::string reason);
  void lose();
  bool isStarted() const;
  int startCount() const;

 private:
  mutable std::mutex mutex_;
  WeakExecutor executor_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<std::atomic<bool>> live_;
  std::string refusal_;
  bool alive_ = false;
  int starts_ = 0;
};

}  // namespace tavrel
