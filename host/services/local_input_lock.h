#pragma once

#include <memory>

#include "base/executor.h"
#include "host/ports/presence_services.h"
#include "platform/presence/local_input_hold.h"

namespace tavrel {

// Holds back this computer's own keyboard and mouse while a client drives it behind the
// curtain; the host's injected input and the curtain's escape chord still pass (the hold
// decides which). Engaging twice or releasing a free lock does nothing. Made at start, it
// first gives back what a run that ended while holding left out of play. Main actor.
class LocalInputLock final : public HostLocalInputLock {
 public:
  LocalInputLock(Executor& main, std::shared_ptr<LocalInputHold> hold);

  void engage() override;
  void release() override;
  bool isEngaged() const override;

 private:
  Executor& main_;
  std::shared_ptr<LocalInputHold> hold_;
  bool engaged_ = false;
};

}  // namespace tavrel
