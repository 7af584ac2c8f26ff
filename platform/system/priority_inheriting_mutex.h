#pragma once

#include <memory>

namespace tavrel {

// A mutex whose holder runs at the priority of its most urgent waiter for as long as it holds
// it. A real-time thread (a sound server's cycle) that shares state with ordinary threads waits
// for the holder's short step, not for the holder's next turn on a loaded machine, which can be
// tens of milliseconds away: an audible gap. Lockable, for std::lock_guard and the like.
class PriorityInheritingMutex {
 public:
  PriorityInheritingMutex();
  ~PriorityInheritingMutex();
  PriorityInheritingMutex(const PriorityInheritingMutex&) = delete;
  PriorityInheritingMutex& operator=(const PriorityInheritingMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

}  // namespace tavrel
