#pragma once

#include <atomic>
#include <concepts>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/cancellation_token.h"
#include "base/executor.h"

// Coroutines for code that waits (a capture start, a handshake step, a deadline) while other
// work goes on in between.
//
//   Task<bool> handshake(std::weak_ptr<Session> weak) {
//     const bool elapsed = co_await sleep(0.5);
//     if (!elapsed) co_return false;                    // the task was cancelled
//     auto self = weak.lock();
//     if (!self) co_return false;                       // the owner is gone: end silently
//     FirstAnswer<bool> acked(false);
//     self->sendHello(acked.producer());
//     acked.settleAfter(self->queue(), 10.0, false);
//     co_return co_await acked;
//   }
//   TaskHandle handle = spawn(mainActor, handshake(session));   ... handle.cancel();
//
// Rules:
// - A Task is lazy: nothing runs until it is started (start()/spawn()) or awaited.
// - A started task runs on its executor, and always resumes there, whatever thread completed
//   the thing it awaited. It never runs inline in start()/spawn().
// - `co_await otherTask()` runs the other task on the awaiting task's executor, with the same
//   cancellation, and yields its result.
// - Cancellation never interrupts code; it ends a pending sleep at once (sleep yields false)
//   and is visible through `co_await currentCancelled()`. Check it after each await, and check
//   that the owner still exists (lock a weak_ptr) after each await.
// - A suspended task is owned by whatever will wake it (its timer, its FirstAnswer). If that
//   goes away, for instance because the executor is destroyed, the task's frame is destroyed
//   without resuming it (its locals' destructors run on the thread that dropped it), so
//   nothing leaks.
// - Coroutine lambdas must not capture: captures die with the lambda object while the frame
//   lives on. Pass state as parameters, or use spawn(executor, callable), which keeps the
//   callable alive inside the task.
// - Exceptions must not escape a task (std::terminate); return std::expected instead.
// - Never write `co_await` inside an if or switch condition: g++ 12 miscompiles the whole
//   coroutine (it silently never runs). Await into a named local first:
//     const bool elapsed = co_await sleep(1.0);
//     if (!elapsed) co_return;
//   A test scans the sources for it, and such a task aborts with a message when it runs.
// - Inside a Task, await only what this runtime provides (tasks, sleep, FirstAnswer, the
//   current* queries). A task that suspends on anything else could never be woken; it aborts
//   with a message.

namespace tavrel {

template <class T = void>
class Task;

namespace detail {

template <class T>
struct DoneCallback {
  using type = std::move_only_function<void(T)>;
};
template <>
struct DoneCallback<void> {
  using type = std::move_only_function<void()>;
};

// The shared state of one started task and the chain of tasks it awaits: executor,
// cancellation, and the innermost suspended coroutine. It owns the top coroutine frame, and
// is itself owned by whatever will wake the task next.
class TaskRoot : public std::enable_shared_from_this<TaskRoot> {
 public:
  TaskRoot(Executor& executor, const CancellationToken& parent);
  virtual ~TaskRoot();
  TaskRoot(const TaskRoot&) = delete;
  TaskRoot& operator=(const TaskRoot&) = delete;

  Executor& executor() const { return *executor_; }
  const CancellationSource& cancellation() const { return source_; }
  bool isFinished() const { return finished_.load(); }

  void suspendAt(std::coroutine_handle<> handle) { current_ = handle; }
  // Resumes the suspended coroutine now; only on the executor.
  void resumeHere();
  // Resumes it from the executor's queue; from any thread. Drops the task if the executor
  // is gone.
  static void resumeLater(std::shared_ptr<TaskRoot> root);

 protected:
  // The top coroutine reached its end: deliver its result and destroy `frame_`.
  virtual void finish() = 0;
  std::coroutine_handle<> frame_;

 private:
  Executor* executor_;
  WeakExecutor weakExecutor_;
  CancellationSource source_;
  CancellationRegistration parentLink_;
  std::coroutine_handle<> current_;
  std::atomic<bool> finished_{false};
};

// Wakes a suspended task once; the first of fire()'s callers wins, later ones do nothing.
// Holds the task strongly until it fires.
class OneShotWake {
 public:
  explicit OneShotWake(std::shared_ptr<TaskRoot> root) : root_(std::move(root)) {}

  // `record` runs only for the winner, before the task resumes, while its frame is alive.
  template <class Record>
  void fire(bool onExecutor, Record&& record) {
    if (fired_.exchange(true)) return;
    record();
    auto root = std::move(root_);
    if (onExecutor) {
      root->resumeHere();
    } else {
      TaskRoot::resumeLater(std::move(root));
    }
  }

 private:
  std::atomic<bool> fired_{false};
  std::shared_ptr<TaskRoot> root_;
};

struct PromiseBase {
  TaskRoot* root = nullptr;
  std::coroutine_handle<> continuation;  // the awaiting task, when this one was awaited

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) const noexcept {
      if (auto next = self.promise().continuation) return next;
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() const noexcept { std::terminate(); }
};

template <class T>
struct TaskPromise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U = T>
  void return_value(U&& result) {
    value.emplace(std::forward<U>(result));
  }
};

template <>
struct TaskPromise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
};

template <class T>
class TypedTaskRoot final : public TaskRoot {
 public:
  TypedTaskRoot(Executor& executor, std::coroutine_handle<TaskPromise<T>> handle,
                typename DoneCallback<T>::type onDone, const CancellationToken& parent)
      : TaskRoot(executor, parent), onDone_(std::move(onDone)) {
    frame_ = handle;
    handle.promise().root = this;
    suspendAt(handle);
  }

 private:
  void finish() override {
    auto handle = std::coroutine_handle<TaskPromise<T>>::from_address(std::exchange(frame_, {}).address());
    auto onDone = std::move(onDone_);
    if constexpr (std::is_void_v<T>) {
      handle.destroy();
      if (onDone) onDone();
    } else {
      T result = std::move(*handle.promise().value);
      handle.destroy();
      if (onDone) onDone(std::move(result));
    }
  }

  typename DoneCallback<T>::type onDone_;
};

// An awaitable that reads the running task's state without suspending.
template <class F>
class InspectTask {
 public:
  explicit InspectTask(F read) : read_(std::move(read)) {}
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> self) {
    result_.emplace(read_(*self.promise().root));
    return false;
  }
  auto await_resume() { return std::move(*result_); }

 private:
  F read_;
  std::optional<std::invoke_result_t<F&, TaskRoot&>> result_;
};

class SleepAwaiter {
 public:
  explicit SleepAwaiter(double seconds) : seconds_(seconds) {}
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> self) {
    return suspend(*self.promise().root, self);
  }
  bool await_resume() {
    timer_.cancel();
    cancelled_.reset();
    return elapsed_;
  }

 private:
  bool suspend(TaskRoot& root, std::coroutine_handle<> self);

  double seconds_;
  bool elapsed_ = false;
  TimerHandle timer_;
  CancellationRegistration cancelled_;
};

}  // namespace detail

// Watches a started task: cancel it, ask whether it still runs. Copyable; safe from any
// thread. Dropping the handle does not stop the task.
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(std::weak_ptr<detail::TaskRoot> root, CancellationSource source)
      : root_(std::move(root)), source_(std::move(source)) {}

  // Idempotent; any thread. A pending sleep of the task ends at once.
  void cancel() const {
    if (source_) source_->cancel();
  }
  bool isCancelled() const { return source_ && source_->isCancelled(); }
  // False once the task ran to its end or was dropped with its executor.
  bool isRunning() const {
    auto root = root_.lock();
    return root && !root->isFinished();
  }
  // Cancelled together with the task; pass it to what the task starts elsewhere.
  CancellationToken token() const { return source_ ? source_->token() : CancellationToken(); }

 private:
  std::weak_ptr<detail::TaskRoot> root_;
  std::optional<CancellationSource> source_;
};

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;
  using DoneCallback = typename detail::DoneCallback<T>::type;

  Task() = default;
  explicit Task(Handle handle) : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() { reset(); }

  bool isValid() const { return static_cast<bool>(handle_); }

  // Starts the task on `executor` (the first step is posted, never run inline). `onDone`, if
  // given, gets the result on the executor when the task ends; it is not called if the task
  // is dropped with its executor. Cancelling `parent` cancels this task too.
  TaskHandle start(Executor& executor, CancellationToken parent = {}) && {
    return std::move(*this).start(executor, DoneCallback(), parent);
  }
  TaskHandle start(Executor& executor, DoneCallback onDone, CancellationToken parent = {}) && {
    auto root = std::make_shared<detail::TypedTaskRoot<T>>(executor, std::exchange(handle_, {}),
                                                           std::move(onDone), parent);
    TaskHandle handle(root, root->cancellation());
    detail::TaskRoot::resumeLater(std::move(root));
    return handle;
  }

  class Awaiter {
   public:
    explicit Awaiter(Handle child) : child_(child) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (child_) child_.destroy();
    }
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      child_.promise().root = parent.promise().root;
      child_.promise().continuation = parent;
      return child_;
    }
    T await_resume() {
      if constexpr (!std::is_void_v<T>) return std::move(*child_.promise().value);
    }

   private:
    Handle child_;
  };

  // Runs this task inside the awaiting one (same executor, same cancellation).
  Awaiter operator co_await() && noexcept { return Awaiter(std::exchange(handle_, {})); }

 private:
  void reset() {
    if (handle_) std::exchange(handle_, {}).destroy();
  }
  Handle handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

// Starts `task` on `executor` and lets it run on its own; see Task::start.
template <class T>
TaskHandle spawn(Executor& executor, Task<T> task, CancellationToken parent = {}) {
  return std::move(task).start(executor, std::move(parent));
}

// Starts the task that `makeTask()` returns, keeping `makeTask` (a lambda and its captures)
// alive until the task ends, so a capturing coroutine lambda is safe here.
template <class F>
  requires std::invocable<F&> && requires(F& f) { f().isValid(); }
TaskHandle spawn(Executor& executor, F makeTask, CancellationToken parent = {}) {
  return spawn(executor, [](F keep) -> Task<void> { co_await keep(); }(std::move(makeTask)),
               std::move(parent));
}

// `co_await sleep(s)`: resumes after `s` seconds of the executor's clock (monotonic time).
// Yields true when the time elapsed, false when the task was cancelled (at once, without
// waiting; also when it was already cancelled before the sleep).
inline detail::SleepAwaiter sleep(double seconds) { return detail::SleepAwaiter(seconds); }

// `co_await currentCancelled()`: whether the running task has been cancelled.
inline auto currentCancelled() {
  return detail::InspectTask([](detail::TaskRoot& root) { return root.cancellation().isCancelled(); });
}

// `co_await currentToken()`: the running task's cancellation token, to hand to other work.
inline auto currentToken() {
  return detail::InspectTask([](detail::TaskRoot& root) { return root.cancellation().token(); });
}

// `co_await currentExecutor()`: the executor the running task runs on.
inline auto currentExecutor() {
  return detail::InspectTask([](detail::TaskRoot& root) { return std::ref(root.executor()); });
}

}  // namespace tavrel
