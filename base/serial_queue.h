#pragma once

#include <memory>
#include <string>

#include "base/executor.h"

namespace tavrel {

class ThreadPool;

// A labelled serial queue on a ThreadPool ("quolm.tavrel.network", ...): its tasks run one at
// a time, in the order they were posted, on whichever pool thread is free. Posting is safe from
// any thread. Delayed tasks (postAfter) use the system clock's monotonic time.
//
// sync() follows SerialExecutor: it waits for the queue to become idle and runs the block on
// the calling thread without tying up a pool thread; re-entering from the queue itself runs
// the block inline.
//
// Destruction: tasks not yet started and pending timers are dropped (their closures destroyed
// on the destroying thread). If a task of the queue is running on another thread,
// the destructor waits for it to finish, so once the destructor returns nothing of the queue
// runs any more: members that its tasks use may be destroyed after it (declare the queue last).
// Destroying the queue from one of its own tasks (or a sync block onto it) is allowed; that
// task then finishes normally.
class SerialQueue final : public SerialExecutor {
 public:
  SerialQueue(ThreadPool& pool, std::string label);
  ~SerialQueue() override;

  void post(Closure task) override;
  TimerHandle postAfter(double seconds, Closure task) override;
  const Clock& clock() const override;

 protected:
  void syncRun(void (*body)(void*), void* context) override;

 private:
  struct Core;
  ThreadPool& pool_;
  std::shared_ptr<Core> core_;
};

}  // namespace tavrel
