#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "base/executor.h"

namespace tavrel {

// The one shape watch of a cursor source: reports changes on the watcher's executor, at most
// one waiting at a time (changes that come while one waits are told by that one). Safe from any
// thread.
class CursorChangeRelay {
 public:
  void start(Executor& executor, std::function<void()> onChange);
  void stop();
  bool active() const;
  // Posts a report unless one already waits.
  void changed();

 private:
  struct Watch {
    WeakExecutor executor;
    std::function<void()> onChange;
    std::atomic<bool> live{true};
    std::atomic<bool> pending{false};
  };
  mutable std::mutex lock_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace tavrel
