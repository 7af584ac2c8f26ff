#pragma once

#include <mutex>
#include <string>

#include "platform/presence/local_input_hold.h"

namespace tavrel {

// A hold that records what it was asked: refuse() makes the next engage fail, leaveBehind()
// stands for a run that ended while holding `devices`.
class SimLocalInputHold final : public LocalInputHold {
 public:
  std::expected<void, std::string> engage() override;
  void release() override;
  bool isEngaged() const override;
  int giveBackLeftBehind() override;

  void refuse(std::string reason);
  void leaveBehind(int devices);
  int engageCount() const;
  int releaseCount() const;

 private:
  mutable std::mutex mutex_;
  bool engaged_ = false;
  std::string refusal_;
  int leftBehind_ = 0;
  int engages_ = 0;
  int releases_ = 0;
};

}  // namespace tavrel
