#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/clock.h"

namespace tavrel {

// A unit of work. Move-only, so tasks may own what they capture (buffers, promises,
// producers of a FirstAnswer).
using Closure = std::move_only_function<void()>;

class Executor;

namespace detail {

// State of one task posted with a delay. It runs at most once; once cancel() has returned,
// it never starts. Shared by the executor (which fires or drops it) and every TimerHandle.
class DelayedTask {
 public:
  explicit DelayedTask(Closure fn) : fn_(std::move(fn)) {}

  // Executor side: runs the closure unless it was cancelled, already ran or was dropped.
  void run();
  // Executor side: the executor will never run it (it is shutting down); frees the closure.
  void drop();
  // Lets the executor stop waiting early (e.g. cancel an OS timer) when the task is cancelled.
  // Called at most once, on the cancelling thread, outside every lock.
  void setCancelHook(Closure hook);

  bool cancel();
  bool isPending() const;

 private:
  enum class State { pending, running, done };
  mutable std::mutex mutex_;
  State state_ = State::pending;
  Closure fn_;
  Closure hook_;
};

// What an executor posts for a delayed task: runs it when called, drops it when destroyed
// unrun. Dropping matters: a suspended coroutine waiting on the timer is freed that way when
// its executor goes away before the deadline.
class FireDelayed {
 public:
  explicit FireDelayed(std::shared_ptr<DelayedTask> task) : task_(std::move(task)) {}
  FireDelayed(FireDelayed&&) noexcept = default;
  FireDelayed& operator=(FireDelayed&&) noexcept = default;
  ~FireDelayed() {
    if (task_) task_->drop();
  }
  void operator()() {
    auto task = std::move(task_);
    task->run();
  }

 private:
  std::shared_ptr<DelayedTask> task_;
};

// Marks `executor` as held by the calling thread for the scope's life: isCurrent() is true
// for every executor in the chain of scopes on this thread. Used by executor implementations
// around each task they run and around a sync() block.
class RunScope {
 public:
  explicit RunScope(const Executor* executor);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  friend class FreshThreadScope;
  friend bool isHeldByThisThread(const Executor* executor);
  const Executor* executor_;
  RunScope* previous_;
};

// Hides the scopes already on this thread, as if the code inside ran on another thread.
// ManualScheduler uses it to run a queue's tasks while a caller is blocked in sync().
class FreshThreadScope {
 public:
  FreshThreadScope();
  ~FreshThreadScope();
  FreshThreadScope(const FreshThreadScope&) = delete;
  FreshThreadScope& operator=(const FreshThreadScope&) = delete;

 private:
  RunScope* saved_;
};

bool isHeldByThisThread(const Executor* executor);

// Lets posts reach an executor only while it exists.
struct ExecutorLifeline {
  std::shared_mutex mutex;
  Executor* target = nullptr;
};

// Clamps a delay to what timers accept: NaN and negatives mean now, and nothing waits
// longer than about 31 years (keeps clock arithmetic far from overflow).
double clampDelay(double seconds);

}  // namespace detail

// A handle to a task posted with postAfter. Copies share the task. Destroying a handle does
// NOT cancel the task.
//
// cancel() is safe from any thread, idempotent, and safe from inside the task's own closure
// (then it does nothing). When cancel() returns true the task will never run and its closure
// has been destroyed; when it returns false the task already ran, is running right now (on
// the executor's thread), was cancelled before, or was dropped by its executor.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<detail::DelayedTask> task) : task_(std::move(task)) {}

  bool cancel() const { return task_ && task_->cancel(); }
  // True until the task starts running, is cancelled or dropped.
  bool isPending() const { return task_ && task_->isPending(); }

 private:
  std::shared_ptr<detail::DelayedTask> task_;
};

class WeakExecutor;

// Where tasks run. Every executor in this system is serial: two tasks of one executor never
// run at the same time, and tasks posted from one thread run in the order they were posted.
// (Delayed tasks join that order when their deadline passes.)
//
// Implementations: MainActor (the main thread), SerialQueue (a labelled queue on a
// ThreadPool), ManualScheduler and its queues (one thread, virtual time, for tests).
//
// post() and postAfter() are safe from any thread, including from a task of the same
// executor; they never run the task inline. A task must not throw: an exception escaping a
// task terminates the process.
class Executor {
 public:
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  virtual ~Executor();

  virtual void post(Closure task) = 0;

  // Runs `task` once `seconds` have passed on clock().monotonicNow(). Negative or NaN delays
  // mean "as soon as possible". The task goes through the executor like a post, so it never
  // runs concurrently with the executor's other tasks.
  virtual TimerHandle postAfter(double seconds, Closure task) = 0;

  // The clock whose monotonic time drives postAfter. Safe from any thread.
  virtual const Clock& clock() const = 0;

  // True when the calling thread holds this executor: inside one of its tasks, or inside a
  // sync() block onto it (including code that the task called, and a sync() from one of its
  // tasks onto another queue).
  bool isCurrent() const { return detail::isHeldByThisThread(this); }

  // The queue's label as the system names it, e.g. "quolm.tavrel.network".
  std::string_view label() const { return label_; }

  // A reference that does not keep this executor alive; posts through it after the executor
  // is destroyed are dropped (their closures destroyed on the posting thread).
  WeakExecutor weak() const;

 protected:
  explicit Executor(std::string label);

  // Implementations call this first thing in their destructor, so that weak posts stop
  // reaching them before their state is torn down. Idempotent.
  void retire();

 private:
  std::string label_;
  std::shared_ptr<detail::ExecutorLifeline> lifeline_;
};

// See Executor::weak(). Copyable; safe from any thread.
class WeakExecutor {
 public:
  WeakExecutor() = default;

  // Returns false (and destroys the task) when the executor is gone.
  bool post(Closure task) const;
  // Returns an empty handle (and destroys the task) when the executor is gone.
  TimerHandle postAfter(double seconds, Closure task) const;
  bool isAlive() const;

 private:
  friend class Executor;
  explicit WeakExecutor(std::shared_ptr<detail::ExecutorLifeline> lifeline)
      : lifeline_(std::move(lifeline)) {}
  std::shared_ptr<detail::ExecutorLifeline> lifeline_;
};

// An executor that other threads may also enter synchronously.
//
// sync(fn) waits until every task posted to the queue before it has run and the queue is
// idle, then runs fn ON THE CALLING THREAD while holding the queue (no task of the queue runs
// meanwhile, and isCurrent() is true inside fn), and returns fn's result. It does not occupy
// a pool thread while it waits.
//
// When the calling thread already holds the queue (a task of the queue, or a sync block onto
// it further up the stack) fn runs inline at once: re-entering never deadlocks.
//
// Allowed from the main actor onto a queue. The main actor itself is not a SerialExecutor:
// nothing can wait synchronously on it, so the hop the other way cannot even be written.
// Two queues that sync onto each other from their tasks deadlock, as they would anywhere.
class SerialExecutor : public Executor {
 public:
  template <class F>
  std::invoke_result_t<F&> sync(F&& fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      syncRun(&call<std::remove_reference_t<F>>, &fn);
    } else {
      std::optional<R> result;
      auto store = [&] { result.emplace(fn()); };
      syncRun(&call<decltype(store)>, &store);
      return std::move(*result);
    }
  }

 protected:
  using Executor::Executor;
  virtual void syncRun(void (*body)(void*), void* context) = 0;

 private:
  template <class F>
  static void call(void* context) {
    (*static_cast<F*>(context))();
  }
};

// Makes serial queues: the ThreadPool in the program, the ManualScheduler in tests. Services
// that need per-client queues take one of these.
class QueueFactory {
 public:
  virtual ~QueueFactory() = default;
  virtual std::unique_ptr<SerialExecutor> makeQueue(std::string label) = 0;
};

}  // namespace tavrel
