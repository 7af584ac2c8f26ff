#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/executor.h"

namespace tavrel {

// A deterministic executor and clock with virtual time, for tests. Nothing runs until the
// test drives it from one thread (the "driving thread") with runUntilIdle() or advance(), and
// time moves only through advance(). In a test it plays the main actor, and makeQueue() gives
// serial queues that run on the same thread and the same timeline, so a test of many services
// is one thread, never sleeps, and runs the same way every time.
//
// Order: tasks run by deadline; tasks with the same deadline run in the order they were
// posted (across the scheduler and all of its queues). post() means "deadline now".
//
// Threads: post(), postAfter(), handle cancellation and the clock readers are safe from any
// thread (a test may let a real thread settle something); running happens only on the
// driving thread: advance() and runUntilIdle() outside tasks (they do not nest; calling them
// from a task aborts), and a queue's sync() only on that thread.
//
// Clocks: the wall clock starts at 2026-01-01 00:00 UTC (seconds since 2001), monotonic and
// continuous at 1000 s; advance() moves all three together. suspendMachine() moves wall and
// continuous time but not monotonic time, as a machine asleep does.
class ManualScheduler final : public Executor, public Clock, public QueueFactory {
 public:
  static constexpr double kWallStart = 788918400.0;  // 2026-01-01 00:00:00 UTC
  static constexpr double kMonotonicStart = 1000.0;

  explicit ManualScheduler(std::string label = "main");
  // Drops every pending task. Queues made by this scheduler must be destroyed first.
  ~ManualScheduler() override;

  // Executor
  void post(Closure task) override;
  TimerHandle postAfter(double seconds, Closure task) override;
  const Clock& clock() const override { return *this; }

  // Clock
  double wallNow() const override;
  double monotonicNow() const override;
  double continuousNow() const override;

  // The virtual monotonic time.
  double now() const { return monotonicNow(); }

  // Runs every task due up to now + seconds in deadline order, moving the clock to each
  // task's deadline before it runs; tasks posted meanwhile that fall due inside the window
  // run too. Time then stands at now + seconds. Returns how many tasks ran.
  std::size_t advance(double seconds);

  // Runs every task due now, including those they post for now; never moves time.
  std::size_t runUntilIdle();

  // Tasks not yet run and not cancelled, future timers included, queues' tasks included.
  std::size_t pendingCount() const;

  // Moves wall and continuous time by `seconds` without running anything.
  void suspendMachine(double seconds);

  // A serial queue on this scheduler. Its sync() runs on the calling thread: first the
  // queue's tasks due now (as if the queue ran them on its own thread meanwhile), then the
  // block. A sync that could only deadlock in the real system (onto a queue whose holder is
  // itself waiting in sync) aborts the test with a message.
  std::unique_ptr<SerialExecutor> makeQueue(std::string label) override;

 private:
  class Queue;
  struct Key {
    double deadline;
    std::uint64_t sequence;
    bool operator<(const Key& other) const {
      return deadline != other.deadline ? deadline < other.deadline : sequence < other.sequence;
    }
  };
  struct Entry {
    const Executor* owner;
    Closure task;
    std::shared_ptr<detail::DelayedTask> delayed;  // null for plain posts
    std::shared_ptr<int> held;                     // the owning queue's hold count
  };

  enum class Step { none, skipped, ran };

  void schedule(const Executor* owner, double deadline, Closure task,
                std::shared_ptr<detail::DelayedTask> delayed, std::shared_ptr<int> held);
  TimerHandle scheduleAfter(const Executor* owner, double seconds, Closure task,
                            std::shared_ptr<int> held);
  // Runs the earliest entry due by `limit` (only `owner`'s when given).
  Step runNext(double limit, const Executor* owner);
  void dropOwnedBy(const Executor* owner);

  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::uint64_t nextSequence_ = 0;
  std::atomic<double> monotonic_{kMonotonicStart};
  std::atomic<double> asleep_{0};
  std::atomic<int> liveQueues_{0};
  bool driving_ = false;
};

}  // namespace tavrel
