#include "base/executor.h"

#include <cmath>

namespace tavrel {
namespace detail {
namespace {

thread_local RunScope* tlsTopScope = nullptr;

}  // namespace

void DelayedTask::run() {
  Closure fn;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::pending) return;
    state_ = State::running;
    fn = std::move(fn_);
    hook_ = nullptr;
  }
  fn();
  fn = nullptr;  // captures die before the task counts as done
  std::lock_guard lock(mutex_);
  state_ = State::done;
}

void DelayedTask::drop() {
  Closure fn;
  Closure hook;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::pending) return;
    state_ = State::done;
    fn = std::move(fn_);
    hook = std::move(hook_);
  }
  // Destroyed here, outside the lock: a closure may own a coroutine whose teardown cancels
  // this very task through a TimerHandle.
}

void DelayedTask::setCancelHook(Closure hook) {
  std::lock_guard lock(mutex_);
  if (state_ == State::pending) hook_ = std::move(hook);
}

bool DelayedTask::cancel() {
  Closure fn;
  Closure hook;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::pending) return false;
    state_ = State::done;
    fn = std::move(fn_);
    hook = std::move(hook_);
  }
  fn = nullptr;
  if (hook) hook();
  return true;
}

bool DelayedTask::isPending() const {
  std::lock_guard lock(mutex_);
  return state_ == State::pending;
}

RunScope::RunScope(const Executor* executor) : executor_(executor), previous_(tlsTopScope) {
  tlsTopScope = this;
}

RunScope::~RunScope() { tlsTopScope = previous_; }

FreshThreadScope::FreshThreadScope() : saved_(tlsTopScope) { tlsTopScope = nullptr; }

FreshThreadScope::~FreshThreadScope() { tlsTopScope = saved_; }

bool isHeldByThisThread(const Executor* executor) {
  for (const RunScope* scope = tlsTopScope; scope != nullptr; scope = scope->previous_) {
    if (scope->executor_ == executor) return true;
  }
  return false;
}

double clampDelay(double seconds) {
  constexpr double kLongest = 1e9;
  if (std::isnan(seconds) || seconds < 0) return 0;
  return seconds > kLongest ? kLongest : seconds;
}

}  // namespace detail

Executor::Executor(std::string label)
    : label_(std::move(label)), lifeline_(std::make_shared<detail::ExecutorLifeline>()) {
  lifeline_->target = this;
}

Executor::~Executor() { retire(); }

void Executor::retire() {
  std::unique_lock lock(lifeline_->mutex);
  lifeline_->target = nullptr;
}

WeakExecutor Executor::weak() const { return WeakExecutor(lifeline_); }

bool WeakExecutor::post(Closure task) const {
  if (lifeline_) {
    std::shared_lock lock(lifeline_->mutex);
    if (lifeline_->target != nullptr) {
      lifeline_->target->post(std::move(task));
      return true;
    }
  }
  // `task` dies here, after the lock is released: its teardown may post through this
  // lifeline again.
  return false;
}

TimerHandle WeakExecutor::postAfter(double seconds, Closure task) const {
  if (lifeline_) {
    std::shared_lock lock(lifeline_->mutex);
    if (lifeline_->target != nullptr) return lifeline_->target->postAfter(seconds, std::move(task));
  }
  return {};
}

bool WeakExecutor::isAlive() const {
  if (!lifeline_) return false;
  std::shared_lock lock(lifeline_->mutex);
  return lifeline_->target != nullptr;
}

}  // namespace tavrel
