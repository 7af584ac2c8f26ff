#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/cancellation_token.h"
#include "base/check.h"
#include "base/executor.h"
#include "base/task.h"

namespace tavrel {

// A one-shot answer, settled exactly once by the first of several racing sources.
//
//   FirstAnswer<bool> sent(false);                    // false if nobody answers
//   sent.settleAfter(queue, 30.0, false);             // the deadline
//   sent.settleOnCancel(token, false);                // or a cancel
//   connection.send(frame, [done = sent.producer()](bool ok) { done.settle(ok); });
//   bool ok = co_await sent;                          // or sent.onSettled(main, callback)
//
// Producers settle it from any thread; settle() returns true only for the call that won.
// When every Producer has been dropped unanswered it settles with the default named at
// construction (a send path that loses its callback still answers). Deadlines and cancel
// triggers are not producers: they answer if nothing else has, but do not keep it open.
// Note that with no Producer ever handed out, only settle(), a deadline or a cancel answers.
//
// The value goes to one consumer: a callback run on a chosen executor, or a task awaiting it
// (which resumes on its own executor). Copies of a FirstAnswer share the same answer. All
// members are safe from any thread.
template <class T>
class FirstAnswer {
  struct State;

 public:
  explicit FirstAnswer(T fallback) : state_(std::make_shared<State>(std::move(fallback))) {}

  // A source that may answer. Copyable; every copy counts until it is dropped.
  class Producer {
   public:
    Producer(const Producer& other) : state_(other.state_) { retain(); }
    Producer(Producer&& other) noexcept : state_(std::move(other.state_)) {}
    Producer& operator=(Producer other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Producer() {
      if (state_) state_->release();
    }

    bool settle(T value) const { return state_ && state_->settle(std::move(value)); }
    bool isSettled() const { return state_ && state_->isSettled(); }

   private:
    friend class FirstAnswer;
    explicit Producer(std::shared_ptr<State> state) : state_(std::move(state)) { retain(); }
    void retain() {
      if (state_) state_->retain();
    }
    std::shared_ptr<State> state_;
  };

  Producer producer() const { return Producer(state_); }

  // The owner may answer too (it is not counted as a producer).
  bool settle(T value) const { return state_->settle(std::move(value)); }
  bool isSettled() const { return state_->isSettled(); }

  // Settles with `value` after `seconds` on `executor`'s clock, unless answered before.
  void settleAfter(Executor& executor, double seconds, T value) const {
    auto deadline = executor.postAfter(
        seconds, [weak = std::weak_ptr<State>(state_), value = std::move(value)]() mutable {
          if (auto state = weak.lock()) state->settle(std::move(value));
        });
    state_->keep(std::move(deadline));
  }

  // Settles with `value` when `token` is cancelled, unless answered before.
  void settleOnCancel(const CancellationToken& token, T value) const {
    auto registration =
        token.onCancel([weak = std::weak_ptr<State>(state_), value = std::move(value)]() mutable {
          if (auto state = weak.lock()) state->settle(std::move(value));
        });
    state_->keep(std::move(registration));
  }

  // Delivers the answer to `callback` on `executor` (posted, even when already settled). At
  // most one consumer per answer. If the executor is gone by then, the callback is dropped.
  void onSettled(Executor& executor, std::move_only_function<void(T)> callback) const {
    std::move_only_function<void(T)> deliver =
        [weak = executor.weak(), callback = std::move(callback)](T value) mutable {
          weak.post([callback = std::move(callback), value = std::move(value)]() mutable {
            callback(std::move(value));
          });
        };
    if (auto ready = state_->install(deliver)) deliver(std::move(*ready));
  }

  // `co_await answer` inside a Task: yields the value, resuming on the task's executor.
  // Cancelling the task does not end this wait by itself; use settleOnCancel() for that.
  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> self) {
      detail::TaskRoot& root = *self.promise().root;
      std::move_only_function<void(T)> deliver = [this, root = root.shared_from_this()](T value) mutable {
        // The answer owns the task until it settles, so the frame is alive here.
        value_.emplace(std::move(value));
        detail::TaskRoot::resumeLater(std::move(root));
      };
      if (auto ready = state_->install(deliver)) {
        value_ = std::move(ready);
        return false;
      }
      // A settle racing in from another thread only posts the resumption, which cannot run
      // before this step of the task returns: the executor is serial.
      root.suspendAt(self);
      return true;
    }
    T await_resume() { return std::move(*value_); }

   private:
    std::shared_ptr<State> state_;
    std::optional<T> value_;
  };

  Awaiter operator co_await() const { return Awaiter(state_); }

 private:
  struct State {
    explicit State(T fallback) : fallback(std::move(fallback)) {}

    bool settle(T result) {
      std::move_only_function<void(T)> deliver;
      TimerHandle deadlineToCancel;
      CancellationRegistration registrationToDrop;
      {
        std::lock_guard lock(mutex);
        if (settled) return false;
        settled = true;
        deliver = std::move(consumer);
        deadlineToCancel = std::move(deadline);
        registrationToDrop = std::move(cancelRegistration);
        if (!deliver) value.emplace(std::move(result));
      }
      deadlineToCancel.cancel();
      if (deliver) deliver(std::move(result));
      return true;
    }

    bool isSettled() {
      std::lock_guard lock(mutex);
      return settled;
    }

    void retain() {
      std::lock_guard lock(mutex);
      ++producers;
    }
    void release() {
      std::optional<T> dropped;
      {
        std::lock_guard lock(mutex);
        if (--producers > 0 || settled) return;
        dropped.emplace(std::move(fallback));
      }
      settle(std::move(*dropped));
    }

    // Installs the consumer and returns nothing, or, when already settled, leaves `deliver`
    // untouched and returns the value.
    std::optional<T> install(std::move_only_function<void(T)>& deliver) {
      std::lock_guard lock(mutex);
      TAVREL_CHECK(!consumed, "a FirstAnswer has one consumer");
      consumed = true;
      if (!settled) {
        consumer = std::move(deliver);
        return std::nullopt;
      }
      return std::move(value);
    }

    void keep(TimerHandle handle) {
      std::unique_lock lock(mutex);
      if (settled) {
        lock.unlock();
        handle.cancel();
        return;
      }
      deadline.cancel();
      deadline = std::move(handle);
    }
    void keep(CancellationRegistration registration) {
      std::unique_lock lock(mutex);
      if (settled) return;  // `registration` is dropped after the lock is released
      std::swap(cancelRegistration, registration);
    }

    std::mutex mutex;
    bool settled = false;
    bool consumed = false;
    int producers = 0;
    T fallback;
    std::optional<T> value;
    std::move_only_function<void(T)> consumer;
    TimerHandle deadline;
    CancellationRegistration cancelRegistration;
  };

  std::shared_ptr<State> state_;
};

}  // namespace tavrel
