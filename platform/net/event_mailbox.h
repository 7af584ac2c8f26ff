#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/executor.h"

namespace tavrel {

// Hands a network object's events to its owner's executor, in the order they were raised
// and never after close(). The objects raise events on asio's threads, sometimes on two at
// once (a read and a write completing together); pushing under the object's lock fixes the
// order, and one pump task on the executor runs them. Posting happens inside push(), so a
// caller may hold its own lock: nothing user-supplied is run or destroyed there.
class EventMailbox : public std::enable_shared_from_this<EventMailbox> {
 public:
  // Events pushed before open() wait for it.
  void open(WeakExecutor executor);
  void push(Closure event);
  // Stops delivery. Returns the events not yet delivered, for the caller to destroy outside
  // its locks (they may own things whose destructors call back). An event already running
  // on the executor finishes; none starts afterwards.
  std::vector<Closure> close();
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }

 private:
  void scheduleLocked();
  void pump();

  mutable std::mutex mutex_;
  WeakExecutor executor_;
  bool opened_ = false;
  bool scheduled_ = false;
  std::vector<Closure> items_;
  std::atomic<bool> closed_{false};
};

}  // namespace tavrel
